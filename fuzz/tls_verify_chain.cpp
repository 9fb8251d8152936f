// A server's Certificate message and CertificateVerify of the input's
// choosing through the verify-full check, against a root certificate that
// the input also gives. Input: scheme (2 bytes), signature length (2), the
// signature, root length (2), the root, then the Certificate message body.
// Whatever the bytes, the check ends with success or a "tls verify-full: "
// message, never a read outside its buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/tls_connection.h"
#include "net/tls_verify.h"

namespace {

bool take(const uint8_t*& p, size_t& left, size_t n, const uint8_t** out) {
  if (left < n) return false;
  *out = p;
  p += n;
  left -= n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t left = size;
  const uint8_t *head, *signature, *root_head, *root;
  if (!take(p, left, 4, &head)) return 0;
  const size_t signature_length = (size_t{head[2]} << 8) | head[3];
  if (signature_length == 0 || signature_length > zeq::kTlsMaxSignature) return 0;
  if (!take(p, left, signature_length, &signature) || !take(p, left, 2, &root_head)) return 0;
  const size_t root_length = (size_t{root_head[0]} << 8) | root_head[1];
  if (!take(p, left, root_length, &root) || left > zeq::kTlsCertificateBuffer) return 0;
  // The root in a block of its exact size, so a read past it is caught.
  const std::vector<uint8_t> own_root(root, root + root_length);

  auto c = std::make_unique<zeq::TlsConnection>();
  std::memset(c.get(), 0, sizeof(zeq::TlsConnection));
  c->verify_full = 1;
  std::memcpy(c->certificate_message, p, left);
  c->certificate_message_length = left;
  c->have_certificate = 1;
  c->verify_scheme = static_cast<uint16_t>((head[0] << 8) | head[1]);
  std::memcpy(c->verify_signature, signature, signature_length);
  c->verify_signature_length = signature_length;
  c->have_certificate_verify = 1;
  static const char kHost[] = "localhost";
  c->server_name = reinterpret_cast<const uint8_t*>(kHost);
  c->server_name_length = sizeof kHost - 1;
  // No root of its own would load the process-wide set: always give one.
  static const uint8_t kNoRoot = 0;
  c->ca = own_root.empty() ? &kNoRoot : own_root.data();
  c->ca_length = own_root.empty() ? 1 : own_root.size();
  if (!zeq::tls_verify_server(*c).ok() && std::strncmp(c->error, "tls verify-full: ", 17) != 0) abort();
  return 0;
}
