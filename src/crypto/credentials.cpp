#include "crypto/credentials.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "crypto/base64.h"
#include "crypto/hmac_kdf.h"
#include "crypto/sha2.h"
#include "platform/random.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

constexpr size_t kSaltLength = 16;
constexpr size_t kDerivedLength = 32;

// "sha256:" and the lowercase hex digest of the text, NUL-terminated.
void secret_digest(size_t length, const char* text, char (&out)[kSecretDigestLength + 1]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t digest[kSha256DigestLength];
  sha256(length, text, sizeof digest, digest);
  std::memcpy(out, "sha256:", 7);
  for (size_t i = 0; i < sizeof digest; ++i) {
    out[7 + 2 * i] = kDigits[digest[i] >> 4];
    out[8 + 2 * i] = kDigits[digest[i] & 15];
  }
  out[kSecretDigestLength] = '\0';
}

// Appends to a NUL-terminated text in a fixed buffer; once something does not
// fit, every later append fails too.
class Writer {
 public:
  Writer(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) { buffer_[0] = '\0'; }
  void add(std::string_view text) {
    if (!ok_ || text.size() >= capacity_ - used_) {
      ok_ = false;
      return;
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
    buffer_[used_] = '\0';
  }
  // True for a record of at least one character that fitted; otherwise the
  // buffer is left empty.
  bool finish() {
    if (!ok_ || used_ == 0) {
      buffer_[0] = '\0';
      return false;
    }
    return true;
  }

 private:
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  bool ok_ = true;
};

// Calls field(name_end, value) for each "$"-separated field after the prefix;
// false on a field shorter than 4 characters or when field says so. A single
// "$" at the very end closes the text.
template <class Field>
bool for_each_field(std::string_view rest, Field field) {
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('$', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view f = rest.substr(pos, end - pos);
    if (f.size() < 4 || !field(f)) return false;
    pos = end + 1;
  }
  return true;
}

bool take_value(std::string_view field, std::string_view name, std::string_view* value) {
  if (field.substr(0, name.size()) != name) return false;
  *value = field.substr(name.size());
  return true;
}

// Base64url into at most capacity bytes, at least one.
bool decode_field(std::string_view value, size_t capacity, uint8_t* out, uint64_t* length) {
  std::memset(out, 0, capacity);  // a repeated field leaves nothing of the earlier value
  int64_t n = base64url_decode(value.size(), value.data(), capacity, out);
  if (n < 1) return false;
  *length = static_cast<uint64_t>(n);
  return true;
}

bool parse_signed(std::string_view v, int64_t* out) {
  bool negative = !v.empty() && v[0] == '-';
  if (negative) v.remove_prefix(1);
  // The magnitude may reach 2^63 only when negative.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool parse_unsigned(std::string_view v, uint64_t* out) {
  if (v.empty()) return false;
  uint64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  *out = value;
  return true;
}

}  // namespace

bool make_password_record(size_t password_length, const void* password, char (&out)[kPasswordRecordCapacity],
                          uint32_t iterations) {
  uint8_t salt[kSaltLength];
  if (!platform::random_bytes(salt, sizeof salt)) return false;
  uint8_t key[kDerivedLength];
  pbkdf2_hmac_sha256(password_length, password, sizeof salt, salt, iterations, sizeof key, key);
  char salt_text[base64_encoded_length(kSaltLength) + 1] = {};
  char key_text[base64_encoded_length(kDerivedLength) + 1] = {};
  base64_encode(sizeof salt, salt, sizeof salt_text, salt_text);
  base64_encode(sizeof key, key, sizeof key_text, key_text);
  platform::wipe_secret(key, sizeof key);
  int n = std::snprintf(out, sizeof out, "%s$i=%u$%s$%s", "pbkdf2-sha256", iterations, salt_text, key_text);
  platform::wipe_secret(key_text, sizeof key_text);
  if (n < 1 || static_cast<size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool make_invite_record(int64_t expires_at, size_t secret_length, const char* secret,
                        char (&out)[kInviteRecordCapacity]) {
  char digest[kSecretDigestLength + 1];
  secret_digest(secret_length, secret, digest);
  int n = std::snprintf(out, sizeof out, "zeq-invite$until=%lld$secret=%s", static_cast<long long>(expires_at), digest);
  if (n < 1 || static_cast<size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool make_agent_client_record(size_t client_id_length, const char* client_id, bool may_write, size_t secret_length,
                              const char* secret, char (&out)[kAgentRecordCapacity]) {
  std::string_view id(client_id, client_id_length);
  if (id.find('$') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    out[0] = '\0';
    return false;
  }
  char digest[kSecretDigestLength + 1];
  secret_digest(secret_length, secret, digest);
  Writer w(out, sizeof out);
  w.add("zeq-client$id=");
  w.add(id);
  w.add("$scope=");
  w.add(may_write ? "zeq.read zeq.write" : "zeq.read");
  w.add("$secret=");
  w.add(digest);
  return w.finish();
}

bool parse_agent_key_record(size_t length, const char* text, AgentKeyRecord& record) {
  std::memset(&record, 0, sizeof record);
  static constexpr std::string_view kPrefix = "zeq-client$";
  std::string_view all(text, length);
  if (length < 12 || all.substr(0, kPrefix.size()) != kPrefix) return false;
  bool have_id = false, have_scope = false, have_key = false;
  bool ok = for_each_field(all.substr(kPrefix.size()), [&](std::string_view f) {
    std::string_view v;
    if (take_value(f, "id=", &v)) {
      if (v.size() != kClientIdLength) return false;
      std::memcpy(record.client_id, v.data(), v.size());
      have_id = true;
    } else if (take_value(f, "scope=", &v)) {
      if (v == "zeq.read") {
        record.may_write = 0;
      } else if (v == "zeq.read zeq.write") {
        record.may_write = 1;
      } else {
        return false;
      }
      have_scope = true;
    } else if (f.size() == 7 + kSecretDigestLength && take_value(f, "secret=", &v)) {
      std::memcpy(record.secret_digest, v.data(), v.size());
      record.has_secret = 1;
    } else if (take_value(f, "key=", &v)) {
      uint64_t n = 0;
      if (!decode_field(v, sizeof record.public_key, record.public_key, &n) || (n != 32 && n != 65)) return false;
      record.public_key_length = n;
      have_key = true;
    } else {
      return false;
    }
    return true;
  });
  return ok && have_id && have_scope && (record.has_secret || have_key);
}

bool parse_passkey_record(size_t length, const char* text, PasskeyRecord& record) {
  std::memset(&record, 0, sizeof record);
  static constexpr std::string_view kPrefix = "zeq-passkey$";
  std::string_view all(text, length);
  if (length <= 12 || all.substr(0, kPrefix.size()) != kPrefix) return false;
  bool have_id = false, have_alg = false, have_key = false;
  bool ok = for_each_field(all.substr(kPrefix.size()), [&](std::string_view f) {
    std::string_view v;
    if (take_value(f, "id=", &v)) {
      if (!decode_field(v, sizeof record.credential_id, record.credential_id, &record.credential_id_length)) {
        return false;
      }
      have_id = true;
    } else if (take_value(f, "alg=", &v)) {
      int64_t alg = 0;
      // Outside 32 bits no COSE algorithm exists, and cutting the number
      // down could turn it into a known one.
      if (!parse_signed(v, &alg) || alg < INT32_MIN || alg > INT32_MAX) return false;
      record.algorithm = static_cast<int32_t>(alg);
      have_alg = true;
    } else if (take_value(f, "key=", &v)) {
      if (!decode_field(v, sizeof record.public_key, record.public_key, &record.public_key_length)) return false;
      have_key = true;
    } else if (take_value(f, "e=", &v)) {
      if (!decode_field(v, sizeof record.rsa_exponent, record.rsa_exponent, &record.rsa_exponent_length)) {
        return false;
      }
    } else if (take_value(f, "count=", &v)) {
      if (!parse_unsigned(v, &record.sign_count)) return false;
    } else {
      return false;
    }
    return true;
  });
  return ok && have_id && have_alg && have_key;
}

}  // namespace zeq
