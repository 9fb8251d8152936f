// Agents' keys and passkeys through `zeq auth` against a real registry: the
// secret is printed once and only its SHA-256 (computed by Python's hashlib)
// is stored; public keys made by Python's cryptography package are stored
// byte for byte; private, padded and off-curve keys are refused with the
// registry untouched; revoking and restoring, invitations and their link,
// passkeys the server would have added, and a secret never shown when it
// could not be saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_runner.h"
#include "platform/file.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::run_zeq;

// A credential row copied out of the registry, so that a test can still compare it once the
// database handle is closed. The rows come through a C callback, and nothing here points back into
// the library's memory.
struct StoredCredential {
  int64_t user_id;
  std::string method;
  std::string material;
  std::string label;
  bool disabled;
};

// The commands are given the workspace directory and not this path, so the two must agree: a
// registry made elsewhere would not be the one `zeq auth` changes.
std::string registry_of(const std::string& ws) { return ws + "/.zeq/server.zeq"; }

// A registry with the root user ana and bob, made through the host
// interface so that these tests stand on the key commands alone.
std::string make_workspace(const std::string& name, int64_t* bob = nullptr) {
  // Each test passes its own name, so no test counts the credentials of another.
  const std::string ws = testing::fresh_dir(name);
  ::mkdir((ws + "/.zeq").c_str(), 0700);
  ZeqDb* db = zeq_create(registry_of(ws).c_str());
  EXPECT_NE(db, nullptr);
  // A function that returns a value cannot use ASSERT_NE, so the EXPECT records the failure and
  // this return keeps the null handle out of the calls below. In that case *bob keeps the value
  // the caller gave it.
  if (db == nullptr) return ws;
  EXPECT_GE(zeq_auth_add_user(db, "ana", 1), 0);
  // Adding a user gives its id, zero or more, and a negative number on failure. Only bob's id is
  // handed out; a test that needs ana's looks it up by name.
  const int64_t id = zeq_auth_add_user(db, "bob", 0);
  EXPECT_GE(id, 0);
  if (bob != nullptr) *bob = id;
  // The handle is closed before any command runs, so the command opens the finished file by
  // itself.
  zeq_close(db);
  return ws;
}

// Reads all credentials, disabled ones too, in the order the registry reports them. The tests
// index the result, so stored[0] must be the first credential added. When the registry cannot be
// opened the result is empty, but the failure is already recorded, so a test that expects no
// credentials does not pass by accident.
std::vector<StoredCredential> credentials(const std::string& ws) {
  std::vector<StoredCredential> out;
  ZeqDb* db = zeq_open_readonly(registry_of(ws).c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return out;
  EXPECT_EQ(zeq_auth_credentials(
                db,
                [](void* user, const ZeqAuthCredentialRow* row) -> int32_t {
                  // The lambda captures nothing, as it must to become a plain C function pointer;
                  // the vector travels through the user pointer instead. The material is built
                  // from pointer and length, so a zero byte would not cut it short, and a null
                  // label becomes an empty string.
                  static_cast<std::vector<StoredCredential>*>(user)->push_back(
                      {row->user_id, row->method,
                       std::string(reinterpret_cast<const char*>(row->material), row->material_length),
                       row->label != nullptr ? row->label : "", row->disabled != 0});
                  return 1;
                },
                &out),
            0);
  zeq_close(db);
  return out;
}

// Standard output of a Python program given on the command line's file.
std::string python(const std::string& dir, const std::string& program) {
  // The script is overwritten by each call for the same directory, so calls run one after another.
  // Standard error joins the output: a Python failure comes back as text, which then fails the
  // caller's comparison and is visible in its message.
  const std::string script = dir + "/script.py";
  testing::write_file(script, program);
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + script + " 2>&1").c_str(), "r");
  std::string out;
  // A line longer than the buffer arrives in several pieces, which are joined again because each
  // is appended as read.
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// Digests the characters of the secret as printed, not bytes decoded from them. The text is pasted
// into a Python literal in single quotes, so it must hold no quote or backslash; the secrets
// matched below use only letters, digits, '_' and '-'. The empty end keeps a newline out of the
// digest, which callers append straight to the expected material.
std::string sha256_hex(const std::string& dir, const std::string& text) {
  std::string out = python(dir, "import hashlib\nprint(hashlib.sha256(b'" + text + "').hexdigest(), end='')\n");
  return out;
}

// Splits at newlines without keeping them. A final newline adds no empty line, so "a\nb\n" and
// "a\nb" both give two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // An empty line in the middle is kept: in "a\n\nb" the second newline is found at start itself,
  // which pushes an empty string before "b".
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Used with regex_match, so it must cover the whole output and any extra line fails. Group 1 is
// the access, group 2 the client id, group 3 the secret. In unpadded base64url 22 characters hold
// 16 bytes and 43 hold 32: 43 times 6 is 258 bits, enough for 256.
const std::regex kSecretKeyOutput(
    "a key for bob, (reads only|reads and changes):\n"
    "  client_id:     (zeq-[A-Za-z0-9_-]{22})\n"
    "  client_secret: ([A-Za-z0-9_-]{43})\n"
    "  \\(shown this once: put it in the agent's secret store; only its hash is kept\\)\n");

// Adds two keys for one user, then compares three views of them: what the command printed, what
// the registry stores, and what the listing shows.
TEST(AuthKeys, TheSecretIsShownOnceAndOnlyItsDigestIsKept) {
  const std::string ws = make_workspace("auth_keys_secret");
  const ConsoleRun first = run_zeq({"auth", "key", "add", ws, "bob", "--label", "nightly build"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::smatch a;
  ASSERT_TRUE(std::regex_match(first.out, a, kSecretKeyOutput)) << first.out;
  EXPECT_EQ(a[1].str(), "reads only");
  // Copied out because a match result only holds iterators into first.out. That is also why the
  // output is kept in a named variable before matching.
  const std::string id = a[2].str(), secret = a[3].str();

  // The same user may hold several keys at once. This one leaves out --label and adds --write, so
  // it also covers the default label "agent" and the wider scope.
  const ConsoleRun second = run_zeq({"auth", "key", "add", ws, "bob", "--write"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  std::smatch b;
  ASSERT_TRUE(std::regex_match(second.out, b, kSecretKeyOutput)) << second.out;
  EXPECT_EQ(b[1].str(), "reads and changes");
  EXPECT_NE(b[2].str(), id);
  EXPECT_NE(b[3].str(), secret);

  const std::vector<StoredCredential> stored = credentials(ws);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].method, "api_key");
  EXPECT_EQ(stored[0].label, "nightly build");
  // The material is one line of text with fields set apart by '$'. The id is stored as printed,
  // while the secret appears only as a digest with the name of its hash in front. Several scopes
  // share one field, separated by a space, as in the second key.
  EXPECT_EQ(stored[0].material, "zeq-client$id=" + id + "$scope=zeq.read$secret=sha256:" + sha256_hex(ws, secret));
  EXPECT_EQ(stored[1].label, "agent");
  EXPECT_EQ(stored[1].material,
            "zeq-client$id=" + b[2].str() + "$scope=zeq.read zeq.write$secret=sha256:" + sha256_hex(ws, b[3].str()));
  // Neither secret is anywhere in the file, in any page.
  const std::string file = testing::read_file(registry_of(ws));
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_EQ(file.find(b[3].str()), std::string::npos);

  const ConsoleRun keys = run_zeq({"auth", "keys", ws});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  char line[256];
  // The listing is checked to the character, padding included. A client id is "zeq-" and 22
  // characters, 26 in all, so a column of 28 leaves two spaces before the separating one.
  std::snprintf(line, sizeof line, "  %-28s %-12s %-8s %-18s %s\n", id.c_str(), "bob", "secret", "zeq.read",
                "nightly build");
  std::string expected = line;
  std::snprintf(line, sizeof line, "  %-28s %-12s %-8s %-18s %s\n", b[2].str().c_str(), "bob", "secret",
                "zeq.read zeq.write", "agent");
  expected += line;
  EXPECT_EQ(keys.out, expected);
  EXPECT_EQ(run_zeq({"auth", "keys", ws, "bob"}).out, expected);
  // Having no keys is not an error: the exit code stays 0 and the message names the user asked
  // for.
  const ConsoleRun none = run_zeq({"auth", "keys", ws, "ana"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "no agent has a key of ana\n");
  // The user's name is compared exactly, as written.
  EXPECT_EQ(run_zeq({"auth", "keys", ws, "BOB"}).out, "no agent has a key of BOB\n");
}

// Adding a key needs a user that exists and fails without one, whereas listing by an unknown name
// merely finds nothing.
TEST(AuthKeys, NoKeyForAUserThatIsNotThere) {
  const std::string ws = make_workspace("auth_keys_nouser");
  const ConsoleRun run = run_zeq({"auth", "key", "add", ws, "carol"});
  EXPECT_EQ(run.exit_code, 1);
  // Nothing goes to standard output on a refusal, so a script that captures it cannot take an
  // error message for a key.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zeq auth: there is no user \"carol\" (zeq auth show lists them)\n");
  EXPECT_TRUE(credentials(ws).empty());
  EXPECT_EQ(run_zeq({"auth", "keys", ws}).out, "no agent has a key\n");
}

// Key pairs made by Python's cryptography package, written as JWK files:
// the public ones, the private Ed25519 one, and the P-256 one with y moved
// off the curve. Prints the public key bytes as the registry should keep
// them, base64url: the Ed25519 key, then 4 || x || y.
constexpr char kMakeKeys[] = R"(import base64, json, sys
try:
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    from cryptography.hazmat.primitives import serialization
except ImportError:
    print('no cryptography'); sys.exit(0)
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()
ed = ed25519.Ed25519PrivateKey.generate()
raw = ed.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
priv = ed.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
json.dump({'kty': 'OKP', 'crv': 'Ed25519', 'x': b64(raw)}, open(DIR + '/ed.jwk', 'w'))
json.dump({'kty': 'OKP', 'crv': 'Ed25519', 'x': b64(raw), 'd': b64(priv)}, open(DIR + '/ed_private.jwk', 'w'))
json.dump({'crv': 'Ed25519', 'x': b64(raw) + '=', 'kty': 'OKP'}, open(DIR + '/ed_padded.jwk', 'w'))
p = ec.generate_private_key(ec.SECP256R1())
n = p.public_key().public_numbers()
x, y = n.x.to_bytes(32, 'big'), n.y.to_bytes(32, 'big')
json.dump({'kty': 'EC', 'crv': 'P-256', 'x': b64(x), 'y': b64(y), 'use': 'sig'}, open(DIR + '/ec.jwk', 'w'), indent=2)
off = (n.y ^ 1).to_bytes(32, 'big')
json.dump({'kty': 'EC', 'crv': 'P-256', 'x': b64(x), 'y': b64(off)}, open(DIR + '/ec_off.jwk', 'w'))
print(b64(raw)); print(b64(b'\x04' + x + y))
)";

// Group 1 is the user, 2 the access, 3 the client id and 4 the signing algorithm. There is no
// secret line, because the agent already holds its private key; the full match would fail if one
// were printed.
const std::regex kPublicKeyOutput(
    "a key for (ana|bob), (reads only|reads and changes):\n"
    "  client_id:     (zeq-[A-Za-z0-9_-]{22})\n"
    "  the agent signs its JWT assertions \\((EdDSA|ES256)\\) with its private key: client_assertion_type "
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer\n");

// Using keys from an independent library means that a mistake shared by the command's own reading
// and writing of keys cannot hide here.
TEST(AuthKeys, PublicKeysMadeByAnotherLibraryAreStoredAsTheyAre) {
  const std::string ws = make_workspace("auth_keys_public");
  // DIR has to be defined ahead of the script, which writes its files there. After this, made[0]
  // is the Ed25519 key and made[1] the P-256 point.
  const std::vector<std::string> made = lines_of(python(ws, "DIR = '" + ws + "'\n" + kMakeKeys));
  if (made.size() == 1 && made[0] == "no cryptography")
    GTEST_SKIP() << "python3-cryptography is missing (Debian package python3-cryptography)";
  ASSERT_EQ(made.size(), 2u) << made[0];

  // The command is not told the kind of key; it has to take it from the JWK, and the printed
  // algorithm shows which kind it found.
  const ConsoleRun ed = run_zeq({"auth", "key", "add", ws, "bob", "--public-key", ws + "/ed.jwk", "--write"});
  ASSERT_EQ(ed.exit_code, 0) << ed.err;
  std::smatch e;
  ASSERT_TRUE(std::regex_match(ed.out, e, kPublicKeyOutput)) << ed.out;
  EXPECT_EQ(e[2].str(), "reads and changes");
  EXPECT_EQ(e[4].str(), "EdDSA");

  // This file is indented over several lines and carries a "use" member, so it also shows that
  // layout and an additional member do no harm.
  const ConsoleRun ec = run_zeq({"auth", "key", "add", ws, "ana", "--label", "robot", "--public-key", ws + "/ec.jwk"});
  ASSERT_EQ(ec.exit_code, 0) << ec.err;
  std::smatch p;
  ASSERT_TRUE(std::regex_match(ec.out, p, kPublicKeyOutput)) << ec.out;
  EXPECT_EQ(p[2].str(), "reads only");
  EXPECT_EQ(p[4].str(), "ES256");

  const std::vector<StoredCredential> stored = credentials(ws);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].method, "ed25519");
  EXPECT_EQ(stored[0].material, "zeq-client$id=" + e[3].str() + "$scope=zeq.read zeq.write$key=" + made[0]);
  EXPECT_EQ(stored[1].method, "es256");
  EXPECT_EQ(stored[1].label, "robot");
  // The P-256 key is stored as one encoding of 65 bytes, the byte 4 and then x and y, which makes
  // 87 characters. Joining the two 43-character texts of the JWK would not give the same string.
  // For Ed25519 the stored text equals the JWK's x.
  EXPECT_EQ(stored[1].material, "zeq-client$id=" + p[3].str() + "$scope=zeq.read$key=" + made[1]);

  const ConsoleRun keys = run_zeq({"auth", "keys", ws});
  char line[256];
  // Same columns as for secret keys, but the third names the kind of public key instead of
  // "secret".
  std::snprintf(line, sizeof line, "  %-28s %-12s %-8s %-18s %s\n", e[3].str().c_str(), "bob", "Ed25519",
                "zeq.read zeq.write", "agent");
  std::string expected = line;
  std::snprintf(line, sizeof line, "  %-28s %-12s %-8s %-18s %s\n", p[3].str().c_str(), "ana", "ES256", "zeq.read",
                "robot");
  expected += line;
  EXPECT_EQ(keys.out, expected);

  // Refused keys leave the registry's bytes as they were.
  const std::string before = testing::read_file(registry_of(ws));
  // The message is a std::string because the first one contains the workspace path, known only at
  // run time.
  const struct {
    const char* file;
    std::string message;
  } refused[] = {
      {"ed_private.jwk", "zeq auth: " + ws +
                             "/ed_private.jwk holds a PRIVATE key (\"d\"): give the public one; the private key "
                             "stays with the agent\n"},
      {"ed_padded.jwk", "zeq auth: the Ed25519 JWK's x is not 32 bytes of base64url\n"},
      {"ec_off.jwk", "zeq auth: the P-256 JWK's x and y are not a point of the curve\n"},
  };
  // Each file differs from a good key in one respect: a "d" member, a single '=' after x, or the
  // lowest bit of y flipped. A given x has only two y values on the curve, y and p - y, so the
  // flipped one misses it except by a vanishing chance.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.file);
    const ConsoleRun run = run_zeq({"auth", "key", "add", ws, "bob", "--public-key", ws + "/" + r.file});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, r.message);
  }
  // Comparing the bytes catches a write that leaves the number of credentials unchanged, which the
  // count below would miss.
  EXPECT_EQ(testing::read_file(registry_of(ws)), before);
  EXPECT_EQ(credentials(ws).size(), 2u);
}

// A key file a thousand times larger than any key is read no further than
// a key's size: refused, quickly, with nothing opened.
TEST(AuthKeys, AHugeKeyFileIsNoKey) {
  const std::string ws = make_workspace("auth_keys_huge");
  const std::string path = ws + "/huge.jwk";
  // The file is complete, well-formed JSON with 1,048,576 letters in x. The expected complaint is
  // that it is no JSON object, not that x has the wrong length, which tells that the reading
  // stopped before the closing brace.
  testing::write_file(path, "{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"" + std::string(1 << 20, 'E') + "\"}");
  const ConsoleRun run = run_zeq({"auth", "key", "add", ws, "bob", "--public-key", path});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "zeq auth: " + path + " is not a JWK (a JSON object)\n");
  EXPECT_TRUE(credentials(ws).empty());
}

// Takes one key through revoke and restore, with the listing made before the revocation as the
// yardstick for both.
TEST(AuthKeys, RevokeThenRestoreByTheExactClientId) {
  const std::string ws = make_workspace("auth_keys_revoke");
  const ConsoleRun added = run_zeq({"auth", "key", "add", ws, "bob"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added.out, m, kSecretKeyOutput)) << added.out << added.err;
  const std::string id = m[2].str();
  const std::string listed = run_zeq({"auth", "keys", ws}).out;
  ASSERT_EQ(listed.find("REVOKED"), std::string::npos) << listed;

  const ConsoleRun revoke = run_zeq({"auth", "key", "revoke", ws, id});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out,
            "the key " + id + " is revoked: it signs in no more, and its tokens are refused from the next request\n");
  // Revoking keeps the row and sets its disabled flag, which is what makes restoring possible.
  EXPECT_TRUE(credentials(ws)[0].disabled);
  // The mark goes before the line's end, so the last newline is cut off and put back after it.
  // This works because the registry holds a single key, whose line is the whole listing.
  EXPECT_EQ(run_zeq({"auth", "keys", ws}).out, listed.substr(0, listed.size() - 1) + "  REVOKED\n");

  const ConsoleRun restore = run_zeq({"auth", "key", "restore", ws, id});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(restore.out, "the key " + id + " signs in again\n");
  EXPECT_FALSE(credentials(ws)[0].disabled);
  EXPECT_EQ(run_zeq({"auth", "keys", ws}).out, listed);

  // The id has 26 characters. The three variants are its first 25, the id with one more letter,
  // and the id with its prefix in capitals, so matching by prefix, by a longer text or without
  // regard to case would each be caught.
  for (const std::string& other : {id.substr(0, 25), id + "x", std::string("ZEQ-") + id.substr(4)}) {
    SCOPED_TRACE(other);
    const ConsoleRun run = run_zeq({"auth", "key", "revoke", ws, other});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "zeq auth: there is no key " + other + " (zeq auth keys lists them)\n");
  }
  // A near miss must not only be reported but also leave the real key in force.
  EXPECT_FALSE(credentials(ws)[0].disabled);
}

TEST(AuthKeys, AnInvitationLinkAndItsStoredDigest) {
  const std::string ws = make_workspace("auth_keys_invite");
  // The clock is read on both sides of the command, since the moment it reads its own is unknown.
  // The stored expiry must then lie between before + 172800 and after + 172800 seconds, 48 hours
  // being 172800, however slowly the command runs.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const ConsoleRun run = run_zeq(
      {"auth", "passkey", "invite", ws, "bob", "--hours", "48", "--url", "https://zeq.example.org//"});
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::smatch m;
  // The URL was given with two slashes at its end, yet the link has just one before "passkey", so
  // trailing slashes are dropped before the path is added.
  ASSERT_TRUE(std::regex_match(run.out, m,
                               std::regex("give bob this link \\(once, within 48 hours\\) to add a passkey on their "
                                          "device:\n  https://zeq\\.example\\.org/passkey\\?invite=([A-Za-z0-9_-]{43})"
                                          "\n")))
      << run.out;
  const std::string secret = m[1].str();

  std::vector<StoredCredential> stored = credentials(ws);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].method, "invite");
  EXPECT_EQ(stored[0].label, "invitation (48 h)");
  std::smatch r;
  // Group 1 is the expiry in seconds since the epoch and group 2 the digest. The '$' signs are
  // escaped because a bare one would mean the end of the text. The match refers into stored[0], so
  // stored must stay alive and unchanged while it is used.
  ASSERT_TRUE(std::regex_match(stored[0].material, r, std::regex("zeq-invite\\$until=([0-9]+)\\$secret=sha256:(.*)")))
      << stored[0].material;
  const int64_t until = std::stoll(r[1].str());
  EXPECT_GE(until, before + 48 * 3600);
  EXPECT_LE(until, after + 48 * 3600);
  EXPECT_EQ(r[2].str(), sha256_hex(ws, secret));
  EXPECT_EQ(testing::read_file(registry_of(ws)).find(secret), std::string::npos);

  // Plain http on this machine, 24 hours when not told.
  const ConsoleRun local = run_zeq({"auth", "passkey", "invite", ws, "ana", "--url", "http://[::1]:8765"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  // Only the beginning is compared, by asking that it be found at position 0, because the secret
  // that follows differs on each run. The address in brackets and its port must come through
  // unchanged.
  EXPECT_EQ(local.out.find("give ana this link (once, within 24 hours) to add a passkey on their device:\n"
                           "  http://[::1]:8765/passkey?invite="),
            0u)
      << local.out;

  const ConsoleRun listed = run_zeq({"auth", "passkeys", ws});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Invitations are listed in the order they were made, so bob stands before ana, and each label
  // tells the hours granted.
  EXPECT_EQ(listed.out,
            "  bob          invitation (48 h)      an invitation, not used yet\n"
            "  ana          invitation (24 h)      an invitation, not used yet\n");
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws, "ana"}).out,
            "  ana          invitation (24 h)      an invitation, not used yet\n");

  // An invitation is no passkey: deleting it by its label is refused.
  const ConsoleRun gone = run_zeq({"auth", "passkey", "delete", ws, "bob", "invitation (48 h)"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "zeq auth: bob has no passkey named \"invitation (48 h)\" (zeq auth passkeys lists them)\n");
  EXPECT_EQ(credentials(ws).size(), 2u);

  // A refused URL is refused before the registry is opened.
  const std::string file = testing::read_file(registry_of(ws));
  // The host only begins with "localhost" and is a different machine, so the whole host name has
  // to be compared before plain http is accepted. Exit code 2 sets a bad argument apart from the 1
  // given when the registry holds no match.
  const ConsoleRun evil = run_zeq({"auth", "passkey", "invite", ws, "bob", "--url", "http://localhost.evil.com"});
  EXPECT_EQ(evil.exit_code, 2);
  EXPECT_EQ(evil.out, "");
  EXPECT_EQ(testing::read_file(registry_of(ws)), file);
}

// Passkeys as the server adds them when an invitation is used.
TEST(AuthKeys, PasskeysAreListedRevokedRestoredAndDeletedByDeviceName) {
  // Filled in by make_workspace; if that fails, the -1 remains and no user is mistaken for bob.
  int64_t bob = -1;
  const std::string ws = make_workspace("auth_keys_passkeys", &bob);
  {
    // The credentials are written straight through the host interface, in place of the server. The
    // handle is closed at the end of the block, before the first command opens the same file.
    ZeqDb* db = zeq_open(registry_of(ws).c_str());
    ASSERT_NE(db, nullptr);
    const int64_t ana = zeq_auth_find(db, 0, "ana");
    ASSERT_GE(ana, 0);
    // The four texts vary what a reader must cope with: phone has all its fields, laptop has them
    // in another order and no count, tablet has one more field, and broken has an empty id and an
    // algorithm that is not a number.
    const std::string phone = "zeq-passkey$id=AQID$alg=-7$key=BAUG$count=12";
    const std::string laptop = "zeq-passkey$alg=-8$id=BwgJ$key=CgsM";
    const std::string tablet = "zeq-passkey$id=DQ4P$alg=-257$key=EBES$e=AQAB$count=3";
    const std::string broken = "zeq-passkey$id=$alg=x";
    ASSERT_GE(zeq_auth_add_credential(db, bob, 5, phone.data(), static_cast<int32_t>(phone.size()), "phone"), 0);
    ASSERT_GE(zeq_auth_add_credential(db, bob, 5, laptop.data(), static_cast<int32_t>(laptop.size()), "laptop"), 0);
    ASSERT_GE(zeq_auth_add_credential(db, ana, 5, tablet.data(), static_cast<int32_t>(tablet.size()), "tablet"), 0);
    ASSERT_GE(zeq_auth_add_credential(db, bob, 5, broken.data(), static_cast<int32_t>(broken.size()), "old"), 0);
    zeq_close(db);
  }
  // The algorithm numbers are shown by name: -7 as ES256, -8 as EdDSA, -257 as RS256. A missing
  // count reads as 0. The passkey that cannot be read is still listed, with '?', so its owner can
  // see it.
  const std::string all =
      "  bob          phone                  ES256   signatures 12\n"
      "  bob          laptop                 EdDSA   signatures 0\n"
      "  ana          tablet                 RS256   signatures 3\n"
      "  bob          old                    ?       signatures 0\n";
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws}).out, all);

  const ConsoleRun revoke = run_zeq({"auth", "passkey", "revoke", ws, "bob", "phone"});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "bob's passkey \"phone\" is revoked: it signs in no more\n");
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws, "bob"}).out,
            "  bob          phone                  ES256   signatures 12  REVOKED\n"
            "  bob          laptop                 EdDSA   signatures 0\n"
            "  bob          old                    ?       signatures 0\n");
  const ConsoleRun restore = run_zeq({"auth", "passkey", "restore", ws, "bob", "phone"});
  EXPECT_EQ(restore.out, "bob's passkey \"phone\" is in force again\n");
  // Restoring brings back the earlier listing exactly, so the signature count of 12 has survived
  // the revocation.
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws}).out, all);

  // The device must be the user's own, named exactly.
  const struct {
    const char* user;
    const char* device;
    const char* err;
  } refused[] = {
      {"bob", "Phone", "zeq auth: bob has no passkey named \"Phone\" (zeq auth passkeys lists them)\n"},
      {"bob", "tablet", "zeq auth: bob has no passkey named \"tablet\" (zeq auth passkeys lists them)\n"},
      {"carol", "phone", "zeq auth: there is no user \"carol\" (zeq auth show lists them)\n"},
  };
  // The cases are a name in different case, a device that exists but belongs to ana, and an
  // unknown user. Deletion is the command tried because a wrong match would lose a passkey for
  // good, which the count of four afterwards would show.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.device);
    const ConsoleRun run = run_zeq({"auth", "passkey", "delete", ws, r.user, r.device});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, r.err);
  }
  EXPECT_EQ(credentials(ws).size(), 4u);

  // Unlike revoking, deleting removes the row: the listing below no longer has the laptop, and the
  // others keep their order.
  const ConsoleRun deleted = run_zeq({"auth", "passkey", "delete", ws, "bob", "laptop"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "bob's passkey \"laptop\" is deleted\n");
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws}).out,
            "  bob          phone                  ES256   signatures 12\n"
            "  ana          tablet                 RS256   signatures 3\n"
            "  bob          old                    ?       signatures 0\n");
  EXPECT_EQ(run_zeq({"auth", "passkeys", ws, "carol"}).out, "no passkey of carol\n");
  // Agents' keys are not passkeys, and passkeys are not agents' keys.
  EXPECT_EQ(run_zeq({"auth", "keys", ws}).out, "no agent has a key\n");
}

// A key or invitation whose commit cannot reach the disk: no secret is
// shown (the agent would hold one that signs in nowhere) and nothing is kept.
TEST(AuthKeys, NoSecretIsShownWhenItCouldNotBeSaved) {
  // In words, "@" stands for the workspace, which is only created inside the loop.
  const struct {
    std::vector<std::string> words;
    const char* err;
  } runs[] = {
      {{"key", "add", "@", "bob"}, "zeq auth: the key could not be saved: unknown"},
      {{"passkey", "invite", "@", "bob", "--url", "https://zeq.example.org"},
       "zeq auth: the invitation could not be saved: unknown"},
  };
  int number = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.err);
    // The number gives each run its own directory, so the credential saved by the first cannot be
    // counted in the second.
    const std::string ws = make_workspace("auth_keys_failed_commit" + std::to_string(++number));
    std::vector<std::string> words{"auth"};
    for (const std::string& w : r.words) words.push_back(w == "@" ? ws : w);
    bool tripped = false;
    const ConsoleRun failed = testing::run_auth_with_failing_syncs(words, &tripped);
    // Without this check, a run in which no sync was made to fail would say nothing about failed
    // commits.
    ASSERT_TRUE(tripped);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    // rfind from position 0 can only match at the very start, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(failed.err.rfind(r.err, 0), 0u) << failed.err;
    EXPECT_TRUE(credentials(ws).empty());
    // The same words in an ordinary run must succeed and leave exactly one credential: the failed
    // attempt neither spoiled the registry nor left a row that turns up later.
    const ConsoleRun again = run_zeq(words);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(credentials(ws).size(), 1u);
  }
}

}  // namespace
}  // namespace zeq
