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

bool der_parse_ecdsa_signature(uint64_t length, const uint8_t* bytes, uint64_t* r_length, const uint8_t** r,
                               uint64_t* s_length, const uint8_t** s) {
  if (length < 2) return false;
  DerReader outer = der_reader(length, bytes);
  DerElement sequence;
  if (!der_next(outer, sequence) || sequence.tag != kDerSequence || sequence.length < 2) return false;
  DerReader inner = der_open(sequence);
  DerElement first;
  if (!der_next(inner, first) || first.tag != kDerInteger) return false;
  if (sequence.length - inner.pos < 2) return false;
  DerElement second;
  if (!der_next(inner, second) || second.tag != kDerInteger) return false;
  *r_length = first.length;
  *r = first.content;
  *s_length = second.length;
  *s = second.content;
  return true;
}

}  // namespace zeq
