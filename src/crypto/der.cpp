#include "crypto/der.h"

namespace zeq {

DerReader der_reader(uint64_t size, const uint8_t* data) {
  DerReader reader;
  reader.size = data == nullptr ? 0 : size;
  reader.data = data;
  return reader;
}

DerReader der_open(const DerElement& element) { return der_reader(element.length, element.content); }

bool der_next(DerReader& reader, DerElement& element) {
  if (reader.failed != 0 || reader.pos >= reader.size) return false;
  const uint64_t start = reader.pos;
  uint64_t at = start + 1;
  if (at >= reader.size) {
    reader.failed = 1;
    return false;
  }
  const uint8_t first = reader.data[at++];
  uint64_t length = first;
  if (first >= 0x80) {
    const unsigned count = first & 0x7F;
    if (count < 1 || count > 4 || reader.size - at < count) {
      reader.failed = 1;
      return false;
    }
    length = 0;
    for (unsigned i = 0; i < count; ++i) length = length << 8 | reader.data[at++];
  }
  if (reader.size - at < length) {
    reader.failed = 1;
    return false;
  }
  element.tag = reader.data[start];
  element.length = length;
  element.content = reader.data + at;
  element.whole_length = at - start + length;
  element.whole = reader.data + start;
  reader.pos = at + length;
  return true;
}

namespace {

// DER rather than BER: the length in its shortest form.
bool minimal_length(const DerElement& element) {
  const uint64_t octets = element.whole_length - element.length - 1;
  if (octets == 1) return true;
  uint64_t needed = 0;
  for (uint64_t v = element.length; v != 0; v >>= 8) ++needed;
  return element.length >= 0x80 && octets - 1 == needed;
}

// A non-negative INTEGER with no superfluous leading zero octet.
bool canonical_unsigned_integer(const DerElement& element) {
  if (element.tag != kDerInteger || element.length == 0 || !minimal_length(element)) return false;
  if ((element.content[0] & 0x80) != 0) return false;
  return !(element.content[0] == 0 && element.length > 1 && (element.content[1] & 0x80) == 0);
}

}  // namespace

bool der_parse_ecdsa_signature(uint64_t length, const uint8_t* bytes, uint64_t* r_length, const uint8_t** r,
                               uint64_t* s_length, const uint8_t** s) {
  if (length < 2) return false;
  DerReader outer = der_reader(length, bytes);
  DerElement sequence;
  if (!der_next(outer, sequence) || sequence.tag != kDerSequence || !minimal_length(sequence)) return false;
  if (outer.pos != length) return false;
  DerReader inner = der_open(sequence);
  DerElement first, second;
  if (!der_next(inner, first) || !canonical_unsigned_integer(first)) return false;
  if (!der_next(inner, second) || !canonical_unsigned_integer(second)) return false;
  if (inner.pos != sequence.length) return false;
  *r_length = first.length;
  *r = first.content;
  *s_length = second.length;
  *s = second.content;
  return true;
}

}  // namespace zeq
