// A reader of DER (X.690 tag-length-value) elements over a borrowed byte
// string, copying nothing: elements point into the reader's string, which
// must outlive the reader and every element read from it.
//
// It covers what certificates and TLS signatures need: one identifier octet
// (a high tag number is not decoded: the first octet is the whole tag),
// definite lengths with at most four length octets (non-minimal long forms
// are accepted), and constructed elements read by opening a new reader on
// their content. Every header octet and content range is tested against the
// string before it is read, so no input can make it read outside the string.
// Once an element is malformed the reader sets `failed` and yields nothing
// more; the normal end of the string leaves `failed` clear.
//
// Pure functions over caller storage; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr uint8_t kDerBoolean = 0x01;
inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerOid = 0x06;
inline constexpr uint8_t kDerUtcTime = 0x17;
inline constexpr uint8_t kDerGeneralizedTime = 0x18;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerContext0 = 0xA0;  // constructed [0]
inline constexpr uint8_t kDerContext3 = 0xA3;  // constructed [3]
inline constexpr uint8_t kDerContext2Primitive = 0x82;

struct DerReader {
  uint64_t size = 0;
  const uint8_t* data = nullptr;
  uint64_t pos = 0;
  uint8_t failed = 0;
};

struct DerElement {
  uint8_t tag = 0;
  uint64_t length = 0;
  const uint8_t* content = nullptr;
  uint64_t whole_length = 0;
  const uint8_t* whole = nullptr;
};

// A reader at the start of `size` bytes.
DerReader der_reader(uint64_t size, const uint8_t* data);

// A reader over an element's content (its children when it is constructed).
DerReader der_open(const DerElement& element);

// Reads the element at `pos` and moves past it. False at the end of the
// string (`failed` clear) or on a malformed element (`failed` set).
bool der_next(DerReader& reader, DerElement& element);

// Splits an ECDSA signature value, SEQUENCE { INTEGER r, INTEGER s }, into
// the two INTEGER contents exactly as encoded (a leading zero octet stays).
// Only the one DER encoding of a signature is taken, so that a signature
// cannot be re-encoded into another that also verifies: shortest lengths,
// non-negative integers without superfluous leading zeros, and nothing after
// s or after the sequence. The range of r and s is the verifier's to check.
bool der_parse_ecdsa_signature(uint64_t length, const uint8_t* bytes, uint64_t* r_length, const uint8_t** r,
                               uint64_t* s_length, const uint8_t** s);

}  // namespace zeq
