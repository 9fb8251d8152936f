// Signature verifications per second: RSA-2048 PKCS#1 v1.5 and PSS with
// SHA-256 and ECDSA P-256 with SHA-256, ours beside OpenSSL's EVP on the
// same key, digest and signature (OpenSSL makes them, so without it nothing
// runs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/der.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa_verify.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#if ZEQ_HAVE_OPENSSL
struct Fixture {
  EVP_PKEY* key = nullptr;
  Bytes digest = Bytes(32, 0x5A);
  Bytes signature;
  Bytes n, e, point;  // RSA modulus and exponent, or the EC point 04 X Y
};

Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

void sign(Fixture& f, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  EVP_PKEY_sign_init(ctx);
  if (padding != 0) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32);
  }
  size_t length = 0;
  EVP_PKEY_sign(ctx, nullptr, &length, f.digest.data(), f.digest.size());
  f.signature.resize(length);
  EVP_PKEY_sign(ctx, f.signature.data(), &length, f.digest.data(), f.digest.size());
  f.signature.resize(length);
  EVP_PKEY_CTX_free(ctx);
}

Fixture& rsa_fixture(int padding) {
  static Fixture v15, pss;
  Fixture& f = padding == RSA_PKCS1_PADDING ? v15 : pss;
  if (f.key == nullptr) {
    static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    f.key = key;
    f.n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
    f.e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
    sign(f, padding);
  }
  return f;
}

Fixture& ec_fixture() {
  static Fixture f;
  if (f.key == nullptr) {
    f.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    f.point.resize(65);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(f.key, OSSL_PKEY_PARAM_PUB_KEY, f.point.data(), f.point.size(), &length);
    sign(f, 0);
  }
  return f;
}

void openssl_verify(benchmark::State& state, Fixture& f, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  for (auto _ : state) {
    EVP_PKEY_verify_init(ctx);
    if (padding != 0) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
      if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32);
    }
    const int ok = EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), f.digest.size());
    if (ok != 1) state.SkipWithError("OpenSSL refused its own signature");
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Rsa2048Pkcs1Verify_Zeq(benchmark::State& state) {
  Fixture& f = rsa_fixture(RSA_PKCS1_PADDING);
  for (auto _ : state) {
    const bool ok = zeq::rsa_pkcs1_verify(f.n.size(), f.n.data(), f.e.size(), f.e.data(), f.signature.size(),
                                          f.signature.data(), zeq::HashKind::sha256, 32, f.digest.data());
    if (!ok) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Rsa2048Pkcs1Verify_Zeq);

void BM_Rsa2048Pkcs1Verify_OpenSSL(benchmark::State& state) {
  openssl_verify(state, rsa_fixture(RSA_PKCS1_PADDING), RSA_PKCS1_PADDING);
}
BENCHMARK(BM_Rsa2048Pkcs1Verify_OpenSSL);

void BM_Rsa2048PssVerify_Zeq(benchmark::State& state) {
  Fixture& f = rsa_fixture(RSA_PKCS1_PSS_PADDING);
  for (auto _ : state) {
    const bool ok = zeq::rsa_pss_verify(f.n.size(), f.n.data(), f.e.size(), f.e.data(), f.signature.size(),
                                        f.signature.data(), zeq::HashKind::sha256, 32, f.digest.data(), 32);
    if (!ok) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Rsa2048PssVerify_Zeq);

void BM_Rsa2048PssVerify_OpenSSL(benchmark::State& state) {
  openssl_verify(state, rsa_fixture(RSA_PKCS1_PSS_PADDING), RSA_PKCS1_PSS_PADDING);
}
BENCHMARK(BM_Rsa2048PssVerify_OpenSSL);

void BM_EcdsaP256Verify_Zeq(benchmark::State& state) {
  Fixture& f = ec_fixture();
  uint64_t r_length = 0, s_length = 0;
  const uint8_t *r = nullptr, *s = nullptr;
  zeq::der_parse_ecdsa_signature(f.signature.size(), f.signature.data(), &r_length, &r, &s_length, &s);
  for (auto _ : state) {
    const bool ok = zeq::ecdsa_verify(0, 32, f.point.data() + 1, 32, f.point.data() + 33, r_length, r, s_length, s, 32,
                                      f.digest.data());
    if (!ok) state.SkipWithError("signature refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EcdsaP256Verify_Zeq);

void BM_EcdsaP256Verify_OpenSSL(benchmark::State& state) { openssl_verify(state, ec_fixture(), 0); }
BENCHMARK(BM_EcdsaP256Verify_OpenSSL);
#endif

}  // namespace
