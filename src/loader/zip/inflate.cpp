#include "loader/zip/inflate.h"

#include <cstring>

#include "core/memory.h"

namespace zeq {
namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr Status malformed() { return status_of(ErrorCode::source_malformed); }

// Takes n (0..16) bits; false when the input runs out.
inline bool take_bits(InflateState& s, int32_t n, uint32_t* value) {
  while (s.bit_count < n) {
    if (s.position >= s.input_length) return false;
    s.bit_buffer |= static_cast<uint32_t>(s.input[s.position++]) << s.bit_count;
    s.bit_count += 8;
  }
  *value = s.bit_buffer & ((1u << n) - 1u);
  s.bit_buffer >>= n;
  s.bit_count -= n;
  return true;
}

// One symbol, a bit at a time: the code of each length is compared with the
// first code of that length. The bits are taken into the buffer up front (as
// many as the input still holds, up to 32) and dropped once the length is
// known. -1 when no code matches within 15 bits or the input runs out.
inline int32_t decode_symbol(InflateState& s, const HuffmanTable& table) {
  while (s.bit_count <= 24 && s.position < s.input_length) {
    s.bit_buffer |= static_cast<uint32_t>(s.input[s.position++]) << s.bit_count;
    s.bit_count += 8;
  }
  const uint32_t bits = s.bit_buffer;
  const int32_t available = s.bit_count < 15 ? s.bit_count : 15;
  int32_t code = 0;
  int32_t first = 0;
  int32_t index = 0;
  for (int32_t len = 1; len <= available; ++len) {
    code |= static_cast<int32_t>((bits >> (len - 1)) & 1u);
    const int32_t count = table.counts[len];
    if (code - first < count) {
      s.bit_buffer >>= len;
      s.bit_count -= len;
      return table.symbols[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

void build_fixed_tables(HuffmanTable& literal, HuffmanTable& distance) {
  uint8_t lengths[288];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  huffman_build(literal, lengths, 288);
  std::memset(lengths, 5, 30);
  huffman_build(distance, lengths, 30);
}

// Complete, or a lone code of length 1 (which an encoder writes for a single
// symbol).
bool usable_code(const HuffmanTable& table, int32_t left, uint32_t count) {
  if (left == 0) return true;
  if (left < 0) return false;
  return static_cast<uint32_t>(table.counts[0] + table.counts[1]) == count && table.counts[1] == 1;
}

Status read_dynamic_tables(InflateState& s, HuffmanTable& literal, HuffmanTable& distance) {
  uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!take_bits(s, 5, &hlit) || !take_bits(s, 5, &hdist) || !take_bits(s, 4, &hclen)) return malformed();
  if (hlit > 29 || hdist > 29) return malformed();
  const uint32_t literal_count = hlit + 257;
  const uint32_t total = literal_count + hdist + 1;
  uint8_t lengths[320] = {};
  for (uint32_t i = 0; i < hclen + 4; ++i) {
    uint32_t v = 0;
    if (!take_bits(s, 3, &v)) return malformed();
    lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
  }
  HuffmanTable code_lengths;
  if (huffman_build(code_lengths, lengths, 19) != 0) return malformed();
  uint32_t at = 0;
  while (at < total) {
    const int32_t symbol = decode_symbol(s, code_lengths);
    if (symbol < 0) return malformed();
    if (symbol < 16) {
      lengths[at++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint32_t repeat = 0;
    uint8_t value = 0;
    uint32_t extra = 0;
    if (symbol == 16) {
      if (at == 0 || !take_bits(s, 2, &extra)) return malformed();
      value = lengths[at - 1];
      repeat = 3 + extra;
    } else if (symbol == 17) {
      if (!take_bits(s, 3, &extra)) return malformed();
      repeat = 3 + extra;
    } else {
      if (!take_bits(s, 7, &extra)) return malformed();
      repeat = 11 + extra;
    }
    if (at + repeat > total) return malformed();
    std::memset(lengths + at, value, repeat);
    at += repeat;
  }
  if (lengths[256] == 0) return malformed();
  if (!usable_code(literal, huffman_build(literal, lengths, literal_count), literal_count)) return malformed();
  if (!usable_code(distance, huffman_build(distance, lengths + literal_count, hdist + 1), hdist + 1)) {
    return malformed();
  }
  return status_ok();
}

// The block header: final bit, then the type; a stored block's length pair.
Status read_block_header(InflateState& s, uint32_t* final_block, uint32_t* type, uint32_t* stored_length) {
  if (!take_bits(s, 1, final_block) || !take_bits(s, 2, type)) return malformed();
  if (*type == 3) return malformed();
  if (*type != 0) return status_ok();
  // Byte alignment: the part of a byte left is dropped, whole bytes taken
  // ahead are given back.
  s.position -= static_cast<uint64_t>(s.bit_count / 8);
  s.bit_buffer = 0;
  s.bit_count = 0;
  if (s.input_length - s.position < 4) return malformed();
  const uint8_t* p = s.input + s.position;
  const uint32_t len = p[0] | (p[1] << 8);
  const uint32_t nlen = p[2] | (p[3] << 8);
  s.position += 4;
  if ((len ^ 0xFFFFu) != nlen) return malformed();
  if (s.input_length - s.position < len) return malformed();
  *stored_length = len;
  return status_ok();
}

// A length symbol's length and distance; false for a malformed pair.
inline bool read_match(InflateState& s, int32_t symbol, const HuffmanTable& distance, uint32_t* length,
                       uint32_t* dist) {
  if (symbol > 285) return false;
  uint32_t extra = 0;
  const int32_t li = symbol - 257;
  if (!take_bits(s, kLengthExtra[li], &extra)) return false;
  *length = kLengthBase[li] + extra;
  const int32_t ds = decode_symbol(s, distance);
  if (ds < 0 || ds > 29) return false;
  if (!take_bits(s, kDistanceExtra[ds], &extra)) return false;
  *dist = kDistanceBase[ds] + extra;
  return true;
}

// A match: a copy from dist bytes back; a distance shorter than the length
// repeats the pattern, as a byte-by-byte copy would.
inline void copy_match(uint8_t* to, uint32_t dist, uint32_t length) {
  const uint8_t* from = to - dist;
  if (dist >= length) {
    std::memcpy(to, from, length);
    return;
  }
  for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

// Whole-stream growth: the buffer doubles until it holds needed bytes.
Status grow_output(InflateState& s, uint64_t needed) {
  if (needed > s.cap) return status_of(ErrorCode::buffer_too_small);
  uint64_t capacity = s.capacity;
  while (capacity < needed) capacity = capacity > s.cap / 2 ? s.cap : capacity * 2;
  void* grown = mem_realloc(s.output, capacity + 1);
  if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
  s.output = static_cast<uint8_t*>(grown);
  s.capacity = capacity;
  return status_ok();
}

Status decode_whole_block(InflateState& s, const HuffmanTable& literal, const HuffmanTable& distance) {
  for (;;) {
    const int32_t symbol = decode_symbol(s, literal);
    if (symbol < 0) return malformed();
    if (symbol < 256) {
      if (s.length == s.capacity) {
        const Status grown = grow_output(s, s.length + 1);
        if (!grown.ok()) return grown;
      }
      s.output[s.length++] = static_cast<uint8_t>(symbol);
      continue;
    }
    if (symbol == 256) return status_ok();
    uint32_t length = 0, dist = 0;
    if (!read_match(s, symbol, distance, &length, &dist)) return malformed();
    if (dist > s.length) return malformed();
    if (s.capacity - s.length < length) {
      const Status grown = grow_output(s, s.length + length);
      if (!grown.ok()) return grown;
    }
    copy_match(s.output + s.length, dist, length);
    s.length += length;
  }
}

}  // namespace

int32_t huffman_build(HuffmanTable& table, const uint8_t* lengths, uint32_t count) {
  std::memset(table.counts, 0, sizeof table.counts);
  for (uint32_t i = 0; i < count; ++i) table.counts[lengths[i]]++;
  if (static_cast<uint32_t>(table.counts[0]) == count) return 0;
  int32_t left = 1;
  for (int32_t len = 1; len <= 15; ++len) {
    left = 2 * left - table.counts[len];
    if (left < 0) return left;
  }
  int16_t offsets[16];
  offsets[1] = 0;
  for (int32_t len = 1; len < 15; ++len) offsets[len + 1] = static_cast<int16_t>(offsets[len] + table.counts[len]);
  for (uint32_t i = 0; i < count; ++i) {
    if (lengths[i] != 0) table.symbols[offsets[lengths[i]]++] = static_cast<int16_t>(i);
  }
  return left;
}

Status inflate_to_buffer(const uint8_t* input, uint64_t input_length, uint64_t expected, uint64_t cap, uint8_t** out,
                         uint64_t* out_length) {
  *out = nullptr;
  *out_length = 0;
  InflateState s;
  s.input = input;
  s.input_length = input == nullptr ? 0 : input_length;
  s.cap = cap == 0 ? kInflateDefaultCap : cap;
  uint64_t capacity = expected != 0 ? expected : 4096;
  if (capacity > s.cap) capacity = s.cap;
  if (capacity < 64) capacity = 64;
  s.output = static_cast<uint8_t*>(mem_alloc(capacity + 1));
  if (s.output == nullptr) return status_of(ErrorCode::out_of_memory);
  // The allocation may exceed a tiny cap; the usable part never does.
  s.capacity = capacity < s.cap ? capacity : s.cap;
  Status status;
  for (;;) {
    uint32_t final_block = 0, type = 0, stored = 0;
    status = read_block_header(s, &final_block, &type, &stored);
    if (!status.ok()) break;
    if (type == 0) {
      if (s.capacity - s.length < stored) {
        status = grow_output(s, s.length + stored);
        if (!status.ok()) break;
      }
      std::memcpy(s.output + s.length, s.input + s.position, stored);
      s.length += stored;
      s.position += stored;
    } else {
      HuffmanTable literal, distance;
      if (type == 1) {
        build_fixed_tables(literal, distance);
      } else {
        status = read_dynamic_tables(s, literal, distance);
        if (!status.ok()) break;
      }
      status = decode_whole_block(s, literal, distance);
      if (!status.ok()) break;
    }
    if (final_block != 0) break;
  }
  if (!status.ok()) {
    mem_free(s.output);
    return status;
  }
  s.output[s.length] = 0;
  *out = s.output;
  *out_length = s.length;
  return status_ok();
}

Status inflate_step(InflateState& s, uint8_t* output, uint64_t capacity, uint64_t* fill) {
  uint64_t at = *fill;
  Status status;
  while (s.done == 0) {
    if (s.block_state == 0) {
      uint32_t final_block = 0, type = 0, stored = 0;
      status = read_block_header(s, &final_block, &type, &stored);
      if (!status.ok()) break;
      s.final_block = static_cast<uint8_t>(final_block);
      if (type == 0) {
        s.stored_left = stored;
        s.block_state = 1;
      } else {
        if (type == 1) {
          build_fixed_tables(s.literal_table, s.distance_table);
        } else {
          status = read_dynamic_tables(s, s.literal_table, s.distance_table);
          if (!status.ok()) break;
        }
        s.block_state = 2;
      }
    }
    if (s.block_state == 1) {
      const uint64_t room = capacity - at;
      const uint64_t n = room < s.stored_left ? room : s.stored_left;
      std::memcpy(output + at, s.input + s.position, n);
      s.position += n;
      at += n;
      s.total_output += n;
      s.stored_left -= static_cast<uint32_t>(n);
      if (s.stored_left != 0) break;
    } else {
      bool ended = false;
      while (capacity - at > 257) {
        const int32_t symbol = decode_symbol(s, s.literal_table);
        if (symbol < 0) {
          status = malformed();
          break;
        }
        if (symbol < 256) {
          output[at++] = static_cast<uint8_t>(symbol);
          s.total_output++;
          continue;
        }
        if (symbol == 256) {
          ended = true;
          break;
        }
        uint32_t length = 0, dist = 0;
        if (!read_match(s, symbol, s.distance_table, &length, &dist) || dist > s.total_output || dist > at) {
          status = malformed();
          break;
        }
        copy_match(output + at, dist, length);
        at += length;
        s.total_output += length;
      }
      if (!status.ok() || !ended) break;
    }
    s.block_state = 0;
    if (s.final_block != 0) s.done = 1;
  }
  *fill = at;
  return status;
}

}  // namespace zeq
