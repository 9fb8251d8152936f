// Certificate chain verifications per second: a P-256 leaf under an RSA-2048
// intermediate under an RSA-2048 root, made by the openssl command. Ours
// parses both received certificates and runs the path check for the host
// localhost; OpenSSL's X509_verify_cert does the same from DER with the root
// in a store built once. Without OpenSSL nothing runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/x509.h"
#include "net/tls_verify.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#if ZEQ_HAVE_OPENSSL
// Holds the three certificates as DER bytes. made is true only when all of them were read and none
// is empty; both benchmarks test it before they use the bytes.
struct Chain {
  Bytes root, inter, leaf;
  bool made = false;
};

// Returns an empty vector if the file cannot be opened, which chain() treats as a failure. c is an
// int so that the byte 0xFF stays distinct from EOF.
Bytes read_file(const std::string& path) {
  Bytes out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return out;
}

const Chain& chain() {
  // The lambda runs once, on the first call, so both benchmarks verify the same bytes and the slow
  // key generation stays out of the timed loops.
  static const Chain made = [] {
    Chain c;
    char dir_template[] = "/tmp/zeq-verify-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return c;
    const std::string dir = dir_template;
    // The && links stop the script at the first failing step. The intermediate needs ca.ext to be
    // allowed to sign the leaf, and leaf.ext gives the leaf the DNS name that the host check looks
    // for.
    const std::string script =
        "cd " + dir +
        " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > ca.ext"
        " && printf 'subjectAltName=DNS:localhost\\n' > leaf.ext"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=Root -days 30 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out root.pem"
        " && openssl req -newkey rsa:2048 -nodes -keyout inter.key -subj /CN=Inter -out inter.csr"
        " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ca.ext "
        "-out inter.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -subj /CN=localhost "
        "-out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -extfile leaf.ext "
        "-out leaf.pem"
        " && for n in root inter leaf; do openssl x509 -in $n.pem -outform DER -out $n.der; done";
    // The parentheses make the redirection cover every command in the script, not just the last.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0) {
      c.root = read_file(dir + "/root.der");
      c.inter = read_file(dir + "/inter.der");
      c.leaf = read_file(dir + "/leaf.der");
      // A shell for loop reports only the status of its last command, so a failed conversion of
      // root or inter has to be noticed here by its empty file.
      c.made = !c.root.empty() && !c.inter.empty() && !c.leaf.empty();
    }
    (void)!std::system(("rm -rf " + dir).c_str());
    return c;
  }();
  return made;
}

void BM_VerifyChain_Zeq(benchmark::State& state) {
  const Chain& c = chain();
  if (!c.made) return state.SkipWithError("the openssl command did not make the chain");
  // Points into the static chain's bytes without copying them, which works because the chain lives
  // until the program exits.
  const zeq::X509Slice root{c.root.size(), c.root.data()};
  const uint8_t host[] = "localhost";
  // Read once, so that every iteration checks the validity dates against the same moment and the
  // clock call is not timed.
  const int64_t now = zeq::tls_clock_now();
  for (auto _ : state) {
    zeq::X509Certificate certs[2];
    // The leaf must parse before the intermediate is tried, and both before the path check, since
    // || stops at the first failure. The host length is sizeof host - 1 = 9, without the
    // terminating zero.
    if (!zeq::x509_parse(c.leaf.size(), c.leaf.data(), &certs[0]) ||
        !zeq::x509_parse(c.inter.size(), c.inter.data(), &certs[1]) ||
        zeq::verify_chain(2, certs, &root, 1, sizeof host - 1, host, now) != zeq::kChainValid) {
      return state.SkipWithError("the chain did not verify");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyChain_Zeq);

void BM_VerifyChain_OpenSSL(benchmark::State& state) {
  const Chain& c = chain();
  if (!c.made) return state.SkipWithError("the openssl command did not make the chain");
  // d2i_X509 moves the pointer past what it parsed, so p is set again before each certificate.
  const uint8_t* p = c.root.data();
  X509* root = d2i_X509(nullptr, &p, static_cast<long>(c.root.size()));
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the root, which is why root is also freed separately
  // after the store.
  X509_STORE_add_cert(store, root);
  for (auto _ : state) {
    p = c.leaf.data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(c.leaf.size()));
    p = c.inter.data();
    X509* inter = d2i_X509(nullptr, &p, static_cast<long>(c.inter.size()));
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, inter);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    // Has to follow X509_STORE_CTX_init, which sets up the parameters changed here. A length of 0
    // makes OpenSSL measure the string itself.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    // The verdict is saved so that the iteration's objects can be freed before it is tested.
    // Freeing the stack with X509_free also frees inter, while leaf was never in the stack and
    // needs its own call. Only 1 means the chain is valid.
    const int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    if (ok != 1) return state.SkipWithError("OpenSSL refused the chain");
  }
  X509_STORE_free(store);
  X509_free(root);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyChain_OpenSSL);
#endif

}  // namespace
