// The process-wide set of trusted root certificates that verify-full checks
// chains against when its caller gives no root of its own. It comes from the
// PEM file named by ZEQ_CA_BUNDLE or, when that is unset or empty, from the
// system bundle; there are no built-in roots.
//
// The set is loaded on first use by exactly one thread (the others wait),
// kept for the life of the process and never reloaded: a failed load is
// remembered with its message and every later request fails the same way.
// Its blocks come from the network allocator and are never freed. After the
// load the set is read-only and shared without locks.
//
// Certificates are kept as DER and parsed only when used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/x509.h"

namespace zeq {

inline constexpr int32_t kMaxTrustedRoots = 4096;
inline constexpr uint64_t kMaxRootsFileBytes = 16u << 20;
inline constexpr const char kCaBundleVariable[] = "ZEQ_CA_BUNDLE";
inline constexpr const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct TrustedRoots {
  uint64_t blob_length;
  uint8_t* blob;  // every certificate's DER, one after another
  uint64_t capacity;
  X509Slice* entries;  // `capacity` slots, `count` of them filled, pointing into blob
  int32_t count;
  char error[200];  // why the load failed; empty when it did not
};

// The process-wide set, loaded on the first call: true with the roots when
// there is at least one; otherwise false with the load's message copied into
// `error` (cut to the capacity, NUL-ended; nothing when the capacity is 0).
bool trusted_roots_get(const X509Slice** roots, int32_t* count, size_t error_capacity, char* error);

// The load itself, into a zeroed record: the PEM file when `bundle_variable`
// (ZEQ_CA_BUNDLE's value) is set and not empty, else the system bundle at
// `system_path`. The record's error says why when it ends with no root.
void trusted_roots_load(TrustedRoots* roots, const char* bundle_variable, const char* system_path);

// Fills the record from a PEM file: true when at least one certificate came
// out of it. Some failures leave `error` empty for the caller to word.
bool roots_load_pem_file(TrustedRoots* roots, const char* path);
// Fills the record from the system bundle; its failures name the bundle and
// the variable.
void roots_load_system_store(TrustedRoots* roots, const char* system_path);
// Allocates `blob` and `entries`; on failure frees both, clears the record
// and sets the out-of-memory message.
bool roots_alloc(TrustedRoots* roots, uint64_t certificate_count, uint64_t byte_count);
// Gives a record's blocks back and clears it: for records of a caller's
// own, never for the process-wide set.
void roots_release(TrustedRoots* roots);

}  // namespace zeq
