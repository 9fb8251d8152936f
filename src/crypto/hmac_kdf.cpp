#include "crypto/hmac_kdf.h"

#include <cstring>

#include "core/invariant.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// Always on, also in release builds: the alternative is writing past a buffer.
void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void hmac_sha256_init(HmacSha256State& state, size_t key_length, const void* key) {
  uint8_t block[64] = {};
  if (key_length > sizeof block) {
    sha256(key_length, key, sizeof block, block);
  } else if (key_length != 0) {
    std::memcpy(block, key, key_length);
  }
  uint8_t inner_pad[64];
  for (size_t i = 0; i < sizeof block; ++i) {
    inner_pad[i] = block[i] ^ 0x36;
    state.outer_pad[i] = block[i] ^ 0x5C;
  }
  sha256_init(state.inner);
  sha256_update(state.inner, sizeof inner_pad, inner_pad);
  platform::wipe_secret(block, sizeof block);
  platform::wipe_secret(inner_pad, sizeof inner_pad);
}

void hmac_sha256_finish(HmacSha256State& state, uint8_t* out) {
  uint8_t inner_digest[kSha256DigestLength];
  sha256_finish(state.inner, sizeof inner_digest, inner_digest);
  Sha256State outer;
  sha256_init(outer);
  sha256_update(outer, sizeof state.outer_pad, state.outer_pad);
  sha256_update(outer, sizeof inner_digest, inner_digest);
  sha256_finish(outer, kSha256DigestLength, out);
  platform::wipe_secret(inner_digest, sizeof inner_digest);
  platform::wipe_secret(&state, sizeof state);
}

void hmac_sha256(size_t key_length, const void* key, size_t message_length, const void* message, size_t capacity,
                 uint8_t* out) {
  require(capacity >= kHmacSha256Length, "hmac_sha256: output shorter than the MAC");
  HmacSha256State state;
  hmac_sha256_init(state, key_length, key);
  hmac_sha256_update(state, message_length, message);
  hmac_sha256_finish(state, out);
}

void hkdf_expand(size_t key_length, const void* key, size_t info_length, const void* info, size_t out_length,
                 uint8_t* out) {
  require(out_length <= kHkdfMaxOutput, "hkdf_expand: more than 255 blocks asked for");
  HmacSha256State keyed;
  hmac_sha256_init(keyed, key_length, key);
  uint8_t t[kHmacSha256Length];
  size_t t_length = 0;
  uint8_t counter = 1;
  for (size_t done = 0; done < out_length; ++counter) {
    HmacSha256State step = keyed;
    hmac_sha256_update(step, t_length, t);
    hmac_sha256_update(step, info_length, info);
    hmac_sha256_update(step, 1, &counter);
    hmac_sha256_finish(step, t);
    t_length = sizeof t;
    size_t take = out_length - done < sizeof t ? out_length - done : sizeof t;
    std::memcpy(out + done, t, take);
    done += take;
  }
  platform::wipe_secret(t, sizeof t);
  platform::wipe_secret(&keyed, sizeof keyed);
}

void hkdf_expand_label(size_t secret_length, const void* secret, size_t label_length, const void* label,
                       size_t context_length, const void* context, size_t out_length, uint8_t* out) {
  require(label_length <= kHkdfMaxLabel, "hkdf_expand_label: label longer than 249 bytes");
  require(context_length <= kHkdfMaxContext, "hkdf_expand_label: context longer than 255 bytes");
  require(out_length <= kHkdfMaxOutput, "hkdf_expand_label: more than 255 blocks asked for");
  static constexpr char kPrefix[] = "tls13 ";
  uint8_t info[kHkdfLabelCapacity];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out_length >> 8);
  info[n++] = static_cast<uint8_t>(out_length);
  info[n++] = static_cast<uint8_t>(6 + label_length);
  std::memcpy(info + n, kPrefix, 6);
  n += 6;
  if (label_length != 0) std::memcpy(info + n, label, label_length);
  n += label_length;
  info[n++] = static_cast<uint8_t>(context_length);
  if (context_length != 0) std::memcpy(info + n, context, context_length);
  n += context_length;
  hkdf_expand(secret_length, secret, n, info, out_length, out);
}

void pbkdf2_hmac_sha256(size_t password_length, const void* password, size_t salt_length, const void* salt,
                        uint32_t iterations, size_t out_length, uint8_t* out) {
  require(out_length == kHmacSha256Length, "pbkdf2_hmac_sha256: output other than one 32-byte block");
  HmacSha256State keyed;
  hmac_sha256_init(keyed, password_length, password);
  Sha256State outer;
  sha256_init(outer);
  sha256_compress(outer, keyed.outer_pad);

  static constexpr uint8_t kBlockOne[4] = {0, 0, 0, 1};
  HmacSha256State first = keyed;
  hmac_sha256_update(first, salt_length, salt);
  hmac_sha256_update(first, sizeof kBlockOne, kBlockOne);
  hmac_sha256_finish(first, out);

  // Every later U is the MAC of 32 bytes: after the 64-byte pad block that is
  // exactly one more block, padded once here, so an iteration is two bare
  // compressions over copies of the two keyed chaining values.
  uint8_t block[64] = {};
  std::memcpy(block, out, 32);
  block[32] = 0x80;
  block[62] = 0x03;  // (64 + 32) * 8 = 768 bits
  Sha256State work;
  for (uint32_t i = 1; i < iterations; ++i) {
    std::memcpy(work.h, keyed.inner.h, sizeof work.h);
    sha256_compress(work, block);
    for (int w = 0; w < 8; ++w) store_be32(block + 4 * w, work.h[w]);
    std::memcpy(work.h, outer.h, sizeof work.h);
    sha256_compress(work, block);
    for (int w = 0; w < 8; ++w) {
      store_be32(block + 4 * w, work.h[w]);
      out[4 * w] ^= block[4 * w];
      out[4 * w + 1] ^= block[4 * w + 1];
      out[4 * w + 2] ^= block[4 * w + 2];
      out[4 * w + 3] ^= block[4 * w + 3];
    }
  }
  platform::wipe_secret(block, sizeof block);
  platform::wipe_secret(&work, sizeof work);
  platform::wipe_secret(&outer, sizeof outer);
  platform::wipe_secret(&keyed, sizeof keyed);
}

bool constant_time_equal(size_t length, const void* a, const void* b) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

}  // namespace zeq
