// Server flights of the caller's choosing fed to the TLS client through its
// transport callbacks. The input's first byte picks verify-full and the size
// of the pieces the transport hands out; the rest is ServerHello bodies and
// records. Each record is [kind][length 2][payload]: kinds below 0x80 are
// sealed under the connection's server handshake keys with that inner type,
// so they reach the flight parser; other kinds go out as cleartext records of
// type kind - 0x80. Any outcome is fine except a crash, a read outside a
// buffer, a hang, or a connection that claims success it cannot have. What
// verify-full keeps of a flight then goes through the certificate checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/aes_gcm.h"
#include "net/tls_handshake.h"
#include "net/tls_record.h"
#include "net/tls_verify.h"

namespace {

struct Transport {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t piece = 1;
};

bool fuzz_send(void*, size_t, const uint8_t*) { return true; }

int64_t fuzz_receive(void* user, size_t capacity, uint8_t* buffer) {
  auto* t = static_cast<Transport*>(user);
  size_t n = t->bytes.size() - t->pos;
  if (n > capacity) n = capacity;
  if (n > t->piece) n = t->piece;
  if (n != 0) std::memcpy(buffer, t->bytes.data() + t->pos, n);
  t->pos += n;
  return static_cast<int64_t>(n);
}

const uint8_t kSecret[32] = {0x5e, 0xc7, 0xe7};

void seal(zeq::TrafficKeys& keys, uint8_t type, const uint8_t* payload, size_t length, std::vector<uint8_t>& out) {
  std::vector<uint8_t> inner(payload, payload + length);
  inner.push_back(type);
  const size_t body = inner.size() + 16;
  const uint8_t header[5] = {0x17, 3, 3, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  std::vector<uint8_t> record(5 + body);
  std::memcpy(record.data(), header, 5);
  uint8_t nonce[12];
  zeq::tls_record_nonce(keys, nonce);
  zeq::gcm_seal(keys.aes, 12, nonce, 5, header, inner.size(), inner.data(), inner.size(), record.data() + 5, 16,
                record.data() + 5 + inner.size());
  keys.sequence += 1;
  out.insert(out.end(), record.begin(), record.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto conn = std::make_unique<zeq::TlsConnection>();
  const std::vector<uint8_t> input(data + 1, data + size);  // exact size: reads past it are caught

  // The whole input as a ServerHello body.
  std::memset(static_cast<void*>(conn.get()), 0, sizeof *conn);
  if (input.size() >= 35 + 32) std::memcpy(conn->session_id, input.data() + 35, 32);
  zeq::TlsServerShare share{};
  (void)zeq::tls_parse_server_hello(*conn, input.size(), input.data(), share);

  // The input as the protected server flight.
  std::memset(static_cast<void*>(conn.get()), 0, sizeof *conn);
  Transport transport;
  transport.piece = 1 + (data[0] >> 1);
  zeq::TrafficKeys sealer{};
  zeq::tls_derive_traffic_keys(kSecret, sealer);
  for (size_t at = 0; at + 3 <= input.size();) {
    const uint8_t kind = input[at];
    size_t length = static_cast<size_t>(input[at + 1]) << 8 | input[at + 2];
    at += 3;
    if (length > input.size() - at) length = input.size() - at;
    if (kind < 0x80) {
      seal(sealer, kind, input.data() + at, length, transport.bytes);
    } else {
      const uint8_t header[5] = {static_cast<uint8_t>(kind - 0x80), 3, 3, static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length)};
      transport.bytes.insert(transport.bytes.end(), header, header + 5);
      transport.bytes.insert(transport.bytes.end(), input.begin() + at, input.begin() + at + length);
    }
    at += length;
  }
  conn->send = fuzz_send;
  conn->receive = fuzz_receive;
  conn->user = &transport;
  conn->verify_full = data[0] & 1;
  zeq::sha256_init(conn->transcript);
  std::memcpy(conn->server_handshake_secret, kSecret, 32);
  zeq::tls_derive_traffic_keys(kSecret, conn->server_handshake_keys);
  conn->read_keys = &conn->server_handshake_keys;
  conn->protected_records = 1;
  const zeq::Status s = zeq::tls_read_server_flight(*conn);
  // Finished is a MAC under a key the input never sees: passing it is a fault.
  if (s) abort();
  if (conn->flight_end > sizeof conn->flight || conn->flight_pos > conn->flight_end) abort();
  if (conn->certificate_message_length > sizeof conn->certificate_message) abort();
  if (conn->verify_signature_length > sizeof conn->verify_signature) abort();
  // What verify-full kept goes through the certificate checks as the
  // handshake would pass it on, against a root of the input's choosing.
  if (conn->have_certificate && conn->have_certificate_verify) {
    conn->ca = input.data();
    conn->ca_length = input.size() / 2;
    conn->server_name = reinterpret_cast<const uint8_t*>("localhost");
    conn->server_name_length = 9;
    if (conn->ca_length != 0 && zeq::tls_verify_server(*conn)) abort();
  }
  return 0;
}
