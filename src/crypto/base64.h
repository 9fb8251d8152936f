// Base64 (RFC 4648 section 4, "=" padding) and Base64url (section 5, never
// padded) over caller buffers; nothing is allocated, any thread may call.
//
// The decoders take only canonical text: no line breaks or spaces, padding
// only where it belongs (standard), no stray leftover bits (url). They never
// read or write outside the given lengths and answer -1 for malformed input
// or a too small output.
//
// Contract: an encoder's output capacity is at least base64_encoded_length
// (standard) or base64url_encoded_length + 1 (url, for its NUL); a smaller
// one stops the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

constexpr size_t base64_encoded_length(size_t bytes) { return (bytes + 2) / 3 * 4; }
// Characters only, without the NUL that base64url_encode appends.
constexpr size_t base64url_encoded_length(size_t bytes) { return (bytes * 4 + 2) / 3; }

// Characters written, 4 per started group of 3 bytes; no NUL.
size_t base64_encode(size_t length, const void* bytes, size_t capacity, char* out);
// Bytes written, or -1. Groups already stored stay when a later one fails.
int64_t base64_decode(size_t length, const char* text, size_t capacity, uint8_t* out);

// Characters written, followed by a NUL.
size_t base64url_encode(size_t length, const void* bytes, size_t capacity, char* out);
// Bytes written, or -1.
int64_t base64url_decode(size_t length, const char* text, size_t capacity, uint8_t* out);

}  // namespace zeq
