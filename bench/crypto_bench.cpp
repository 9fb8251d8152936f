// The engine's own primitives beside OpenSSL's libcrypto in the same run:
// SHA-256 and SHA-512 over 16 KiB and 64-byte messages, AES-128/256-GCM
// sealing and opening a 16 KiB record, one X25519 shared secret, and
// PBKDF2-HMAC-SHA-256 at 600,000 iterations (against PKCS5_PBKDF2_HMAC).
// The portable paths (plain C++ SHA-2, bitsliced AES with a multiply-based
// GHASH) run too, forced by lowering the vector level; their peers are
// OpenSSL's own code held to the same: a second run of this program with
// OpenSSL's capability bits masked. After the usual table the run prints,
// for each pair, the engine's speed as a share of OpenSSL's (1.00 = as fast).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/hmac_kdf.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "platform/cpu_features.h"
#include "ratio_reporter.h"

#if ZEQ_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Pairs engine benchmarks with OpenSSL ones by name: a function ending in _Zeq and its namesake
// ending in _Openssl do the same work on the same input, and print_ratios joins them by swapping
// the suffix. main runs the registered benchmarks through a RatioReporter, which keeps their
// times, and prints the ratios once the run is over. It then starts this same program twice more
// as a child, with OpenSSL's capability bits masked, to get peers for the portable paths. The
// vector level is state that the engine's benchmarks share, so a function that changes it sets it
// back to avx2 before returning. Without OpenSSL at build time only the engine's half is compiled,
// and its names print without a ratio.
constexpr size_t kHashBytes = 16 * 1024;
constexpr size_t kShortHashBytes = 64;
constexpr size_t kRecordBytes = 16 * 1024;
constexpr uint32_t kPasswordIterations = 600000;

// The seed is fixed, so every call with the same n returns the same bytes. That is what lets the
// engine's and OpenSSL's benchmarks build their inputs separately and still work on identical
// data, in the child runs too.
std::vector<uint8_t> random_buffer(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(42);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs the engine's hash under the vector level given (avx2 = whatever the
// processor offers).
void zeq_hash(benchmark::State& state, zeq::HashKind kind, size_t length, zeq::platform::SimdLevel level) {
  zeq::platform::set_simd_level_for_testing(level);
  auto data = random_buffer(length);
  // 64 bytes hold the longer of the two digests, SHA-512's; SHA-256 needs 32 of them.
  uint8_t out[64];
  for (auto _ : state) {
    zeq::hash_by_kind(kind, data.size(), data.data(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  // The loop's iteration count times the message length gives the throughput column: 1,000
  // iterations over 16 KiB count as 16,384,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
  // The AES-GCM benchmarks for the best path set no level of their own, so leaving sse2 in force
  // here would make those that run later measure the portable code.
  zeq::platform::set_simd_level_for_testing(zeq::platform::SimdLevel::avx2);
}

constexpr auto kBest = zeq::platform::SimdLevel::avx2;
constexpr auto kPortable = zeq::platform::SimdLevel::sse2;

void BM_Sha256_16K_Zeq(benchmark::State& state) { zeq_hash(state, zeq::HashKind::sha256, kHashBytes, kBest); }
BENCHMARK(BM_Sha256_16K_Zeq);

void BM_Sha256_64B_Zeq(benchmark::State& state) { zeq_hash(state, zeq::HashKind::sha256, kShortHashBytes, kBest); }
BENCHMARK(BM_Sha256_64B_Zeq);

void BM_Sha512_16K_Zeq(benchmark::State& state) { zeq_hash(state, zeq::HashKind::sha512, kHashBytes, kBest); }
BENCHMARK(BM_Sha512_16K_Zeq);

void BM_Sha512_64B_Zeq(benchmark::State& state) { zeq_hash(state, zeq::HashKind::sha512, kShortHashBytes, kBest); }
BENCHMARK(BM_Sha512_64B_Zeq);

void BM_Sha256Portable_16K_Zeq(benchmark::State& state) {
  zeq_hash(state, zeq::HashKind::sha256, kHashBytes, kPortable);
}
BENCHMARK(BM_Sha256Portable_16K_Zeq);

void BM_Sha512Portable_16K_Zeq(benchmark::State& state) {
  zeq_hash(state, zeq::HashKind::sha512, kHashBytes, kPortable);
}
BENCHMARK(BM_Sha512Portable_16K_Zeq);

// One TLS-sized record with a 5-byte header as additional data.
void gcm_seal_bench(benchmark::State& state, size_t key_length) {
  // GCM output is as long as its input, so copying data is a quick way to give out the right size;
  // its contents are overwritten.
  auto data = random_buffer(kRecordBytes), out = data;
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[5] = {0x17, 3, 3, 0x40, 0x11}, tag[16];
  zeq::AesKeySchedule schedule;
  // The key is expanded once, outside the loop, so only the per-record work is timed. With
  // key_length 16 only the first half of the 32-byte key array is used.
  zeq::aes_expand_key(schedule, key_length, key);
  for (auto _ : state) {
    zeq::gcm_seal(schedule, sizeof nonce, nonce, sizeof aad, aad, data.size(), data.data(), out.size(), out.data(),
                  sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
}

// Seals one record before the timed loop, then opens that same record on every iteration. The
// plaintext goes to a separate buffer, so sealed stays intact and the tag still matches on the
// next pass.
void gcm_open_bench(benchmark::State& state, size_t key_length) {
  auto data = random_buffer(kRecordBytes), sealed = data, out = data;
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[5] = {0x17, 3, 3, 0x40, 0x11}, tag[16];
  zeq::AesKeySchedule schedule;
  zeq::aes_expand_key(schedule, key_length, key);
  zeq::gcm_seal(schedule, sizeof nonce, nonce, sizeof aad, aad, data.size(), data.data(), sealed.size(), sealed.data(),
                sizeof tag, tag);
  for (auto _ : state) {
    bool ok = zeq::gcm_open(schedule, sizeof nonce, nonce, sizeof aad, aad, sealed.size(), sealed.data(), sizeof tag,
                            tag, out.size(), out.data());
    // A refused tag marks the benchmark as failed, so that a time for a rejected record is not
    // taken for a result.
    if (!ok) state.SkipWithError("tag refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
}

void BM_Aes128Gcm_Zeq(benchmark::State& state) { gcm_seal_bench(state, 16); }
BENCHMARK(BM_Aes128Gcm_Zeq);

void BM_Aes128GcmOpen_Zeq(benchmark::State& state) { gcm_open_bench(state, 16); }
BENCHMARK(BM_Aes128GcmOpen_Zeq);

void BM_Aes256Gcm_Zeq(benchmark::State& state) { gcm_seal_bench(state, 32); }
BENCHMARK(BM_Aes256Gcm_Zeq);

void BM_Aes256GcmOpen_Zeq(benchmark::State& state) { gcm_open_bench(state, 32); }
BENCHMARK(BM_Aes256GcmOpen_Zeq);

// The code for processors without AES-NI and PCLMULQDQ (bitsliced AES and
// a multiply-based GHASH).
void portable_seal_bench(benchmark::State& state, size_t key_length) {
  zeq::platform::set_simd_level_for_testing(zeq::platform::SimdLevel::sse2);
  gcm_seal_bench(state, key_length);
  zeq::platform::set_simd_level_for_testing(zeq::platform::SimdLevel::avx2);
}

void BM_Aes128GcmPortable_Zeq(benchmark::State& state) { portable_seal_bench(state, 16); }
BENCHMARK(BM_Aes128GcmPortable_Zeq);

void BM_Aes256GcmPortable_Zeq(benchmark::State& state) { portable_seal_bench(state, 32); }
BENCHMARK(BM_Aes256GcmPortable_Zeq);

void BM_X25519_Zeq(benchmark::State& state) {
  auto scalar = random_buffer(32);
  uint8_t peer[32] = {9}, out[32];
  // Multiplies the base point, 9, by the scalar and writes the public key over it in the same
  // array. The loop then derives a secret from a real public key rather than from the base point.
  // BM_X25519_Openssl prepares its peer key the same way from the same scalar, so both sides
  // compute the same secret.
  zeq::x25519(32, peer, 32, scalar.data(), 32, peer);
  for (auto _ : state) {
    zeq::x25519(sizeof out, out, scalar.size(), scalar.data(), sizeof peer, peer);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_X25519_Zeq);

void BM_Pbkdf2_600k_Zeq(benchmark::State& state) {
  const char password[] = "correct horse battery staple";
  uint8_t salt[16] = {3}, out[32];
  for (auto _ : state) {
    // sizeof password counts the closing NUL, so 1 is taken off: 29 - 1 = 28 characters. The 32
    // bytes asked for are exactly one SHA-256 output, so a call runs the 600,000 iterations once;
    // a longer output would repeat them for each further block.
    zeq::pbkdf2_hmac_sha256(sizeof password - 1, password, sizeof salt, salt, kPasswordIterations, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_600k_Zeq)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_OPENSSL
void evp_hash(benchmark::State& state, const EVP_MD* md, size_t length) {
  auto data = random_buffer(length);
  uint8_t out[64];
  unsigned int n = 0;
  for (auto _ : state) {
    // The one-shot call sets up, feeds and finishes a digest on every iteration, so the 64-byte
    // figures include that overhead as well as the hashing.
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_Sha256_16K_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha256(), kHashBytes); }
BENCHMARK(BM_Sha256_16K_Openssl);

void BM_Sha256_64B_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha256(), kShortHashBytes); }
BENCHMARK(BM_Sha256_64B_Openssl);

void BM_Sha512_16K_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha512(), kHashBytes); }
BENCHMARK(BM_Sha512_16K_Openssl);

void BM_Sha512_64B_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha512(), kShortHashBytes); }
BENCHMARK(BM_Sha512_64B_Openssl);

// The same again as the peers of the portable code; the program also runs
// the 16 KiB hashes once more with OpenSSL held to its plain code (see main).
void BM_Sha256Portable_16K_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha256(), kHashBytes); }
BENCHMARK(BM_Sha256Portable_16K_Openssl);

void BM_Sha512Portable_16K_Openssl(benchmark::State& state) { evp_hash(state, EVP_sha512(), kHashBytes); }
BENCHMARK(BM_Sha512Portable_16K_Openssl);

void evp_gcm_seal(benchmark::State& state, const EVP_CIPHER* cipher) {
  auto data = random_buffer(kRecordBytes), out = data;
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[5] = {0x17, 3, 3, 0x40, 0x11}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher and key but no nonce yet. The context keeps the expanded key, which matches
  // the engine's benchmark, where the schedule is also built before the loop.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    // Null cipher and key mean keep the ones already set; only the nonce is loaded, which restarts
    // the GCM state for a new record.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output pointer marks the input as additional data. It has to go in before any
    // plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    // n holds the 16,384 bytes just written, so the final call points at the end of out. GCM has
    // no padding, so nothing is added there, but the call completes the tag and must come before
    // the tag is read.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
}

void evp_gcm_open(benchmark::State& state, const EVP_CIPHER* cipher) {
  auto data = random_buffer(kRecordBytes), sealed = data, out = data;
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[5] = {0x17, 3, 3, 0x40, 0x11}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The record is sealed once with OpenSSL itself, untimed, to give the loop a ciphertext and a
  // matching tag.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
  EVP_EncryptUpdate(ctx, sealed.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, cipher, nullptr, key, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(sealed.size()));
    // The expected tag has to be set before the final call, since that is where it is compared;
    // the final call returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("tag refused");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordBytes));
}

void BM_Aes128Gcm_Openssl(benchmark::State& state) { evp_gcm_seal(state, EVP_aes_128_gcm()); }
BENCHMARK(BM_Aes128Gcm_Openssl);

void BM_Aes128GcmOpen_Openssl(benchmark::State& state) { evp_gcm_open(state, EVP_aes_128_gcm()); }
BENCHMARK(BM_Aes128GcmOpen_Openssl);

void BM_Aes256Gcm_Openssl(benchmark::State& state) { evp_gcm_seal(state, EVP_aes_256_gcm()); }
BENCHMARK(BM_Aes256Gcm_Openssl);

void BM_Aes256GcmOpen_Openssl(benchmark::State& state) { evp_gcm_open(state, EVP_aes_256_gcm()); }
BENCHMARK(BM_Aes256GcmOpen_Openssl);

// The same OpenSSL seals again, as the peers of the portable code; the
// program also runs them once more without AES-NI (see main).
void BM_Aes128GcmPortable_Openssl(benchmark::State& state) { evp_gcm_seal(state, EVP_aes_128_gcm()); }
BENCHMARK(BM_Aes128GcmPortable_Openssl);

void BM_Aes256GcmPortable_Openssl(benchmark::State& state) { evp_gcm_seal(state, EVP_aes_256_gcm()); }
BENCHMARK(BM_Aes256GcmPortable_Openssl);

void BM_X25519_Openssl(benchmark::State& state) {
  auto scalar = random_buffer(32);
  uint8_t peer[32] = {9};
  // Turns the base point into the public key for this scalar, using the engine's own function, so
  // that OpenSSL gets the same peer key as BM_X25519_Zeq. This is setup and is not timed.
  zeq::x25519(32, peer, 32, scalar.data(), 32, peer);
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, pub);
  uint8_t out[32];
  for (auto _ : state) {
    // The length is both input and output: it gives the room in out and comes back as the bytes
    // written, so it is set afresh for every derivation.
    size_t n = sizeof out;
    EVP_PKEY_derive(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_X25519_Openssl);

void BM_Pbkdf2_600k_Openssl(benchmark::State& state) {
  const char password[] = "correct horse battery staple";
  uint8_t salt[16] = {3}, out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, kPasswordIterations, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_600k_Openssl)->Unit(benchmark::kMillisecond);
#endif

class RatioReporter : public zeq_bench::TimesReporter {
 public:
  // Walks the kept times, skips names that don't end in _Zeq, and looks up the OpenSSL name for
  // the rest. Names must begin with the three characters BM_, which are cut off for printing.
  void print_ratios() const {
    const std::map<std::string, double>& kept = times();
    std::printf("\nengine speed as a share of OpenSSL's:\n");
    for (const auto& [name, zeq_time] : kept) {
      const std::string suffix = "_Zeq";
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      // BM_Sha256_16K_Zeq, for example, becomes BM_Sha256_16K_Openssl.
      std::string peer = name.substr(0, name.size() - suffix.size()) + "_Openssl";
      auto it = kept.find(peer);
      // A peer can be missing because of a benchmark filter or a build without OpenSSL. The test
      // for zero keeps the division below from running on an empty time.
      if (it == kept.end() || zeq_time <= 0) {
        std::printf("  %-22s (no OpenSSL run)\n", name.c_str() + 3);
      } else {
        // Speed is the inverse of time, so OpenSSL's time goes on top: 10 ns for OpenSSL against
        // 20 ns for the engine prints 0.50.
        std::printf("  %-22s %.2f\n", name.substr(3, name.size() - 3 - suffix.size()).c_str(), it->second / zeq_time);
      }
    }
  }
};

#if ZEQ_HAVE_OPENSSL
// OpenSSL picks its code once, when it is loaded, from the processor's
// capability bits, which OPENSSL_ia32cap can mask. So the fair peer of a
// portable path is a second run of this program with the matching bits
// masked, asked for the named OpenSSL benchmarks only.
std::map<std::string, double> openssl_times_with_caps(const char* self, const char* caps,
                                                      const std::vector<std::string>& names) {
  // Names that can't be found or read are left out of this map, and a child that can't be started
  // leaves it empty; the caller prints those as having no run.
  std::map<std::string, double> times;
  std::string filter;
  for (const std::string& name : names) filter += (filter.empty() ? "" : "|") + name;
  // The assignments in front of the command set the variables for the child alone. ZEQ_BENCH_CHILD
  // makes main skip the ratio steps, and the quotes keep the shell away from the bars, brackets
  // and dollar sign of the filter. Standard error is dropped so that only JSON is read. Other
  // flags given to the parent, such as a minimum time, are not passed on.
  const std::string command = std::string("ZEQ_BENCH_CHILD=1 OPENSSL_ia32cap='") + caps + "' '" + self +
                              "' --benchmark_filter='^(" + filter + ")$' --benchmark_format=json 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return times;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  for (const std::string& name : names) {
    // The closing quote in the search text makes this match a whole name, not a prefix of a longer
    // one. The next real_time after it belongs to the same entry.
    const size_t at = out.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) continue;
    const size_t real = out.find("\"real_time\": ", at);
    if (real == std::string::npos) continue;
    // 13 is the length of the search text for real_time, with its quotes, colon and space, so
    // strtod starts at the number and stops at the comma. The value is in nanoseconds, the
    // library's default, as the benchmarks asked for here set no other unit.
    times[name] = std::strtod(out.c_str() + real + 13, nullptr);
  }
  return times;
}

// ours is looked up among this process's times and theirs among the child's. theirs names the
// ordinary OpenSSL benchmark, since the masked bits, not the name, select the plain code.
struct PortablePeer {
  const char* ours;
  const char* theirs;
};

// Starts one child for all the pairs of a table, because they share one mask. The child runs even
// if a filter has left out the engine's side; such a pair then prints as having no run.
void print_portable_ratios(const std::map<std::string, double>& kept, const char* self, const char* title,
                           const char* caps, const std::vector<PortablePeer>& pairs) {
  std::vector<std::string> names;
  for (const PortablePeer& pair : pairs) names.push_back(pair.theirs);
  const std::map<std::string, double> peer = openssl_times_with_caps(self, caps, names);
  std::printf("\n%s:\n", title);
  for (const PortablePeer& pair : pairs) {
    auto mine = kept.find(pair.ours);
    auto other = peer.find(pair.theirs);
    // Drops BM_ in front and _Zeq behind, 3 + 4 = 7 characters: the 24 of BM_Aes128GcmPortable_Zeq
    // leave the 17 of Aes128GcmPortable.
    const std::string label(pair.ours + 3, std::strlen(pair.ours) - 7);
    if (mine == kept.end() || other == peer.end() || mine->second <= 0) {
      std::printf("  %-22s (no run)\n", label.c_str());
    } else {
      std::printf("  %-22s %.2f\n", label.c_str(), other->second / mine->second);
    }
  }
}

// A leading ~ tells OpenSSL to clear the given bits and keep the rest of what it detected, and a
// colon starts the second word. Bits 57 and 33 together make 0x200000200000000. AES and SHA-2 need
// different bits cleared, hence two tables and two child runs.
void print_all_portable_ratios(const std::map<std::string, double>& kept, const char* self) {
  // AES-NI is bit 57 and PCLMULQDQ bit 33 of the first word.
  print_portable_ratios(kept, self, "portable path as a share of OpenSSL without AES-NI and PCLMULQDQ",
                        "~0x200000200000000",
                        {{"BM_Aes128GcmPortable_Zeq", "BM_Aes128Gcm_Openssl"},
                         {"BM_Aes256GcmPortable_Zeq", "BM_Aes256Gcm_Openssl"}});
  // AVX (bit 60) and XOP (bit 43) of the first word, AVX2 (bit 5) and the
  // SHA extensions (bit 29) of the second: OpenSSL's plain x86-64 code.
  print_portable_ratios(kept, self, "portable path as a share of OpenSSL without SHA extensions, AVX, AVX2 and XOP",
                        "~0x1000080000000000:~0x20000020",
                        {{"BM_Sha256Portable_16K_Zeq", "BM_Sha256_16K_Openssl"},
                         {"BM_Sha512Portable_16K_Zeq", "BM_Sha512_16K_Openssl"}});
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever is left besides the program name is
  // unknown and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The child stops here, using the library's own reporter so that the JSON asked for reaches the
  // parent's pipe. Without this branch every child would go on to start children of its own.
  if (std::getenv("ZEQ_BENCH_CHILD") != nullptr) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
#if ZEQ_HAVE_OPENSSL
  // Must follow the run, which fills the reporter's times. argv[0] is the command used to start
  // the children.
  print_all_portable_ratios(reporter.times(), argv[0]);
#endif
  benchmark::Shutdown();
  return 0;
}
