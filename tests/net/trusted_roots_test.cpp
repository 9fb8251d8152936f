#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/x509.h"
#include "net/trusted_roots.h"
#include "support/python.h"

namespace zeq {
namespace {

using testing::command_output;
using testing::write_file;

struct Made {
  std::string pem;
  std::vector<uint8_t> der;
};

// Three self-signed certificates from the openssl command, as PEM and DER.
const std::vector<Made>& made_certificates() {
  static const std::vector<Made> made = [] {
    std::vector<Made> out;
    char dir_template[] = "/tmp/zeq-roots-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    for (const char* cn : {"root one", "root two", "root three"}) {
      const std::string pem = dir + "/c.pem", der = dir + "/c.der";
      std::string ignored;
      const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                               "/k.pem -subj '/CN=" + cn + "' -days 30 -out " + pem + " 2>&1 && openssl x509 -in " +
                               pem + " -outform DER -out " + der + " 2>&1";
      EXPECT_EQ(command_output(make, &ignored), 0) << ignored;
      Made m;
      command_output("cat " + pem, &m.pem);
      std::string der_bytes;
      command_output("cat " + der, &der_bytes);
      m.der.assign(der_bytes.begin(), der_bytes.end());
      out.push_back(m);
    }
    std::string ignored;
    command_output("rm -rf " + dir, &ignored);
    return out;
  }();
  return made;
}

// The Base64 body of a PEM certificate, between its two armour lines.
std::string body_of(const std::string& pem) {
  const size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find("-----END") - start);
}

std::string armoured(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
}

std::vector<uint8_t> entry(const TrustedRoots& r, int i) {
  return std::vector<uint8_t>(r.entries[i].bytes, r.entries[i].bytes + r.entries[i].length);
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zeq-roots-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::string ignored;
    command_output("rm -rf " + path, &ignored);
  }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path + "/" + name;
    write_file(p, content);
    return p;
  }
};

TEST(TrustedRoots, LoadsEveryCertificateOfAPemBundle) {
  const auto& c = made_certificates();
  ASSERT_EQ(c.size(), 3u);
  TempDir dir;
  // Text around and between the blocks, CR LF endings, indentation.
  std::string crlf;
  for (char ch : body_of(c[1].pem)) crlf += ch == '\n' ? std::string("\r\n\t  ") : std::string(1, ch);
  const std::string bundle = "# roots\nsubject=root one\n" + c[0].pem + "\nsome words\n" + armoured(crlf) + c[2].pem +
                             "trailing text\n";
  const std::string path = dir.file("bundle.pem", bundle);
  TrustedRoots r{};
  trusted_roots_load(&r, path.c_str(), "/nonexistent");
  ASSERT_EQ(r.count, 3) << r.error;
  EXPECT_STREQ(r.error, "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entry(r, i), c[i].der) << i;
    X509Certificate cert;
    EXPECT_TRUE(x509_parse(r.entries[i].length, r.entries[i].bytes, &cert)) << i;
  }
  roots_release(&r);
}

// Bundles that give fewer certificates, or none, and the message each leaves.
TEST(TrustedRoots, DamagedAndEmptyBundles) {
  const auto& c = made_certificates();
  TempDir dir;
  const std::string b0 = body_of(c[0].pem), b1 = body_of(c[1].pem);
  std::string broken = b1;
  broken[10] = '!';
  std::string form_feed = b1;
  form_feed.insert(20, "\f");
  struct Case {
    const char* name;
    std::string content;
    int count;
    std::vector<std::vector<uint8_t>> ders;
  } cases[] = {
      {"empty", "", 0, {}},
      {"garbage", "this is not a PEM file\n\x01\x02\x03 at all", 0, {}},
      {"only_a_key", "-----BEGIN PRIVATE KEY-----\n" + b0 + "-----END PRIVATE KEY-----\n", 0, {}},
      {"begin_without_end", c[0].pem + "-----BEGIN CERTIFICATE-----\n" + b1, 1, {c[0].der}},
      {"lone_begin", "-----BEGIN CERTIFICATE-----\n" + b0, 0, {}},
      {"broken_base64_passed_over", c[0].pem + armoured(broken) + c[2].pem, 2, {c[0].der, c[2].der}},
      {"form_feed_breaks_a_block", armoured(form_feed) + c[2].pem, 1, {c[2].der}},
      {"empty_block", armoured("") + c[1].pem, 1, {c[1].der}},
      {"only_broken", armoured(broken), 0, {}},
  };
  for (const Case& k : cases) {
    const std::string path = dir.file(k.name, k.content);
    TrustedRoots r{};
    trusted_roots_load(&r, path.c_str(), "/nonexistent");
    ASSERT_EQ(r.count, k.count) << k.name;
    for (int i = 0; i < k.count; ++i) EXPECT_EQ(entry(r, i), k.ders[i]) << k.name << " " << i;
    EXPECT_EQ(std::string(r.error), k.count ? "" : "ZEQ_CA_BUNDLE=" + path + " holds no certificate") << k.name;
    roots_release(&r);
  }
  for (const std::string& path : {dir.path + "/missing.pem", dir.path}) {
    TrustedRoots r{};
    trusted_roots_load(&r, path.c_str(), "/nonexistent");
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(std::string(r.error), "ZEQ_CA_BUNDLE=" + path + " holds no certificate");
  }
}

// 16 MiB is read, one byte more is refused unread; past 4096 certificates the
// rest are left.
TEST(TrustedRoots, SizeAndCountLimits) {
  const auto& c = made_certificates();
  TempDir dir;
  std::string at_limit = c[0].pem;
  at_limit.resize(16u << 20, '\n');
  const std::string fits = dir.file("fits.pem", at_limit);
  TrustedRoots r{};
  trusted_roots_load(&r, fits.c_str(), "/nonexistent");
  EXPECT_EQ(r.count, 1) << r.error;
  roots_release(&r);

  at_limit.push_back('\n');
  const std::string over = dir.file("over.pem", at_limit);
  trusted_roots_load(&r, over.c_str(), "/nonexistent");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(std::string(r.error), over + " is larger than 16 MiB: not read");

  std::string many;
  for (int i = 0; i < 5000; ++i) many += c[i % 3].pem;
  const std::string many_path = dir.file("many.pem", many);
  TrustedRoots m{};
  trusted_roots_load(&m, many_path.c_str(), "/nonexistent");
  ASSERT_EQ(m.count, 4096);
  EXPECT_EQ(entry(m, 4095), c[4095 % 3].der);
  roots_release(&m);
}

// An unset or empty variable means the system bundle; a set variable means
// the system bundle is never looked at, even when the named file is no good.
TEST(TrustedRoots, SystemBundleOnlyWithoutTheVariable) {
  const auto& c = made_certificates();
  TempDir dir;
  const std::string system = dir.file("system.pem", c[0].pem + c[1].pem);
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    TrustedRoots r{};
    trusted_roots_load(&r, unset, system.c_str());
    EXPECT_EQ(r.count, 2);
    roots_release(&r);
  }
  const std::string garbage = dir.file("garbage.pem", "nothing here");
  TrustedRoots r{};
  trusted_roots_load(&r, garbage.c_str(), system.c_str());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(std::string(r.error), "ZEQ_CA_BUNDLE=" + garbage + " holds no certificate");

  const std::string missing = dir.path + "/none.crt";
  trusted_roots_load(&r, "", missing.c_str());
  EXPECT_EQ(std::string(r.error), "no trusted root certificates: the system bundle " + missing +
                                      " cannot be opened (set ZEQ_CA_BUNDLE to a PEM file of roots)");
  r = TrustedRoots{};
  const std::string empty = dir.file("empty.crt", "");
  trusted_roots_load(&r, nullptr, empty.c_str());
  EXPECT_EQ(std::string(r.error), "no trusted root certificates: the system bundle " + empty +
                                      " is empty (set ZEQ_CA_BUNDLE to a PEM file of roots)");
}

TEST(TrustedRoots, TheMachinesOwnBundleLoads) {
  struct stat st {};
  if (stat(kSystemCaBundle, &st) != 0)
    GTEST_SKIP() << kSystemCaBundle << " is not installed (Debian package ca-certificates)";
  TrustedRoots r{};
  trusted_roots_load(&r, nullptr, kSystemCaBundle);
  ASSERT_GT(r.count, 0) << r.error;
  int parsed = 0;
  for (int i = 0; i < r.count; ++i) {
    X509Certificate cert;
    parsed += x509_parse(r.entries[i].length, r.entries[i].bytes, &cert);
  }
  EXPECT_GT(parsed, r.count / 2);
  roots_release(&r);
}

// The process-wide set, in a child process each since it is loaded once per
// process: the child's findings come back as text.
std::string in_child(const std::string& bundle, void (*body)(const std::string& bundle, std::string* findings)) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    setenv("ZEQ_CA_BUNDLE", bundle.c_str(), 1);
    std::string findings;
    body(bundle, &findings);
    (void)!write(pipe_fds[1], findings.data(), findings.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string findings;
  char chunk[512];
  ssize_t got;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) findings.append(chunk, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return findings;
}

void note(std::string* findings, bool ok, const std::string& what) {
  if (!ok) *findings += what + "\n";
}

TEST(TrustedRoots, LoadedOncePerProcessByOneThread) {
  const auto& c = made_certificates();
  TempDir dir;
  const std::string good = dir.file("good.pem", c[0].pem + c[1].pem);
  const std::string findings = in_child(good, [](const std::string& bundle, std::string* f) {
    const X509Slice* seen[8] = {};
    int32_t counts[8] = {};
    bool answers[8] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        char error[200];
        answers[t] = trusted_roots_get(&seen[t], &counts[t], sizeof error, error);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) {
      note(f, answers[t] && counts[t] == 2, "thread " + std::to_string(t) + " did not get two roots");
      note(f, seen[t] == seen[0], "threads saw different sets");
    }
    // Mending or spoiling the file later changes nothing.
    write_file(bundle, "spoiled");
    const X509Slice* again = nullptr;
    int32_t count = 0;
    char error[200];
    note(f, trusted_roots_get(&again, &count, sizeof error, error) && again == seen[0] && count == 2,
         "the set was loaded again");
  });
  EXPECT_EQ(findings, "");
}

TEST(TrustedRoots, AFailedLoadIsRememberedWithItsMessage) {
  made_certificates();  // made before the child mends the file with one
  TempDir dir;
  const std::string bad = dir.file("bad.pem", "garbage");
  const std::string findings = in_child(bad, [](const std::string& bundle, std::string* f) {
    const std::string expected = "ZEQ_CA_BUNDLE=" + bundle + " holds no certificate";
    const X509Slice* roots = reinterpret_cast<const X509Slice*>(1);
    int32_t count = 7;
    char error[200];
    note(f, !trusted_roots_get(&roots, &count, sizeof error, error), "garbage loaded");
    note(f, error == expected && roots == nullptr && count == 0, std::string("first answer: ") + error);
    write_file(bundle, made_certificates()[0].pem);
    std::memset(error, 'x', sizeof error);
    note(f, !trusted_roots_get(&roots, &count, sizeof error, error), "a mended file was read again");
    note(f, error == expected, std::string("second answer: ") + error);
    char small[10];
    trusted_roots_get(&roots, &count, sizeof small, small);
    note(f, std::string(small) == expected.substr(0, 9), std::string("cut answer: ") + small);
    char untouched = '#';
    trusted_roots_get(&roots, &count, 0, &untouched);
    note(f, untouched == '#', "a zero capacity was written to");
  });
  EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace zeq
