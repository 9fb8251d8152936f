// Reads arbitrary bytes as an agent key record, a passkey record and
// Base64 / Base64url text. Accepted url text must be canonical: encoding what
// it decoded gives the same characters back; accepted standard text decodes
// again to the same bytes once re-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/base64.h"
#include "crypto/credentials.h"

namespace {

uint8_t g_bytes[1 << 16];
uint8_t g_again[1 << 16];
char g_text[(1 << 16) * 2];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  zeq::AgentKeyRecord agent;
  if (zeq::parse_agent_key_record(size, text, agent)) {
    if (agent.public_key_length != 0 && agent.public_key_length != 32 && agent.public_key_length != 65) std::abort();
    if (std::strlen(agent.client_id) > zeq::kClientIdLength) std::abort();
  }
  zeq::PasskeyRecord passkey;
  if (zeq::parse_passkey_record(size, text, passkey)) {
    if (passkey.credential_id_length < 1 || passkey.credential_id_length > sizeof passkey.credential_id) std::abort();
    if (passkey.public_key_length < 1 || passkey.public_key_length > sizeof passkey.public_key) std::abort();
    if (passkey.rsa_exponent_length > sizeof passkey.rsa_exponent) std::abort();
  }
  if (size > sizeof g_bytes) return 0;

  int64_t n = zeq::base64url_decode(size, text, sizeof g_bytes, g_bytes);
  if (n >= 0) {
    size_t chars = zeq::base64url_encode(static_cast<size_t>(n), g_bytes, sizeof g_text, g_text);
    if (chars != size || std::memcmp(g_text, data, size) != 0) std::abort();
  }
  n = zeq::base64_decode(size, text, sizeof g_bytes, g_bytes);
  if (n >= 0) {
    size_t chars = zeq::base64_encode(static_cast<size_t>(n), g_bytes, sizeof g_text, g_text);
    if (chars != size) std::abort();
    int64_t m = zeq::base64_decode(chars, g_text, sizeof g_again, g_again);
    if (m != n || std::memcmp(g_again, g_bytes, static_cast<size_t>(n)) != 0) std::abort();
  }
  return 0;
}
