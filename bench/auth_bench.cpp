// The rights registry's two hot questions: what a user in 100 groups may do
// when the registry holds 10,000 grants (microseconds a call), and checking
// a password against its stored record at the record's own cost (600,000
// PBKDF2-HMAC-SHA-256 iterations), beside OpenSSL's PKCS5_PBKDF2_HMAC at the
// same iterations. After the table the run prints the access figure and
// both derivations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "crypto/base64.h"
#include "crypto/credentials.h"
#include "crypto/hmac_kdf.h"
#include "zeq.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int kGroups = 100;
constexpr int kGrants = 10000;
constexpr uint32_t kIterations = 600000;
const char kPassword[] = "bench password, not a real one";

struct Registry {
  std::string path = zeq_bench::scratch_path("registry.zeq");
  ZeqDb* db = nullptr;
  int64_t user = -1;
  int64_t credential = -1;

  Registry() {
    db = zeq_create(path.c_str());
    if (db == nullptr) return;
    zeq_batch_begin(db);
    user = zeq_auth_add_user(db, "member", 0);
    int64_t groups[kGroups];
    for (int g = 0; g < kGroups; ++g) {
      groups[g] = zeq_auth_add_group(db, ("group" + std::to_string(g)).c_str(), g == 40);
      zeq_auth_add_member(db, user, groups[g]);
    }
    for (int i = 0; i < kGrants; ++i) {
      const std::string table = i % 10 == 0 ? "orders" : "table" + std::to_string(i);
      const char* database = i % 3 == 0 ? "*" : "";
      zeq_auth_grant(db, groups[i % kGroups], database, table.c_str(), 1, i % 2, 0);
    }
    char record[zeq::kPasswordRecordCapacity];
    if (zeq::make_password_record(std::strlen(kPassword), kPassword, record, kIterations)) {
      credential = zeq_auth_add_credential(db, user, 3, record, static_cast<int32_t>(std::strlen(record)), "pw");
    }
    zeq_commit(db);
  }
  ~Registry() {
    if (db != nullptr) zeq_close(db);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

void BM_ComputeAccess_100Groups_10000Grants(benchmark::State& state) {
  Registry& r = registry();
  ZeqAuthAccess out;
  for (auto _ : state) {
    const int32_t rc = zeq_auth_access(r.db, r.user, "", "orders", &out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
  if (out.can_read != 1 || out.can_create_tables != 1) {
    const std::string why = "unexpected answer: read " + std::to_string(out.can_read) + ", create " +
                            std::to_string(out.can_create_tables) + ", " + zeq_last_error_message(r.db);
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_ComputeAccess_100Groups_10000Grants)->Unit(benchmark::kMicrosecond);

// The stored record of the user's password credential, as a signing-in
// server reads it.
struct Stored {
  std::string record;
};

int32_t take_record(void* user, const ZeqAuthCredentialRow* row) {
  static_cast<Stored*>(user)->record.assign(reinterpret_cast<const char*>(row->material), row->material_length);
  return 0;
}

// pbkdf2-sha256$i=<n>$<salt>$<key>: true when the password derives the key.
bool check_password(const std::string& record, const char* password) {
  const size_t a = record.find('$');
  const size_t b = record.find('$', a + 1);
  const size_t c = record.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  const uint32_t iterations = static_cast<uint32_t>(std::stoul(record.substr(a + 3, b - a - 3)));
  uint8_t salt[64];
  uint8_t key[64];
  const int64_t salt_length = zeq::base64_decode(c - b - 1, record.data() + b + 1, sizeof salt, salt);
  const int64_t key_length = zeq::base64_decode(record.size() - c - 1, record.data() + c + 1, sizeof key, key);
  if (salt_length <= 0 || key_length != 32) return false;
  uint8_t derived[32];
  zeq::pbkdf2_hmac_sha256(std::strlen(password), password, static_cast<size_t>(salt_length), salt, iterations, 32,
                          derived);
  return zeq::constant_time_equal(32, derived, key);
}

void BM_CredentialCheck_Pbkdf2_600000(benchmark::State& state) {
  Registry& r = registry();
  for (auto _ : state) {
    Stored stored;
    zeq_auth_credentials(r.db, take_record, &stored);
    const bool ok = check_password(stored.record, kPassword);
    if (!ok) state.SkipWithError("the password did not check");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_CredentialCheck_Pbkdf2_600000)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_OPENSSL
void BM_Pbkdf2_600000_OpenSsl(benchmark::State& state) {
  const uint8_t salt[16] = {1, 2, 3};
  uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::strlen(kPassword)), salt, sizeof salt, kIterations, EVP_sha256(),
                      sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_600000_OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
