#include "loader/zip/inflate.h"

#include <bit>
#include <cstring>

#include "core/memory.h"
#include "loader/zip/deflate_tables.h"

namespace zeq {
namespace {

using namespace deflate_tables;

inline uint64_t le64(uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

constexpr Status malformed() { return status_of(ErrorCode::source_malformed); }

// Takes n (0..16) bits; false when the input runs out.
inline bool take_bits(InflateState& s, int32_t n, uint32_t* value) {
  while (s.bit_count < n) {
    if (s.position >= s.input_length) return false;
    s.bit_buffer |= static_cast<uint64_t>(s.input[s.position++]) << s.bit_count;
    s.bit_count += 8;
  }
  *value = static_cast<uint32_t>(s.bit_buffer & ((1u << n) - 1u));
  s.bit_buffer >>= n;
  s.bit_count -= n;
  return true;
}

// At least 56 bits on hand unless the input has run out. Eight bytes are
// loaded at once where the input has them; only whole bytes are counted, so
// the bits above the count are the next byte's own.
template <typename Reader>
inline void refill(Reader& s) {
  if (s.input_length - s.position >= 8) {
    uint64_t word;
    std::memcpy(&word, s.input + s.position, 8);
    s.bit_buffer |= le64(word) << s.bit_count;
    s.position += static_cast<uint64_t>((63 - s.bit_count) >> 3);
    s.bit_count |= 56;
    return;
  }
  while (s.bit_count < 56 && s.position < s.input_length) {
    s.bit_buffer |= static_cast<uint64_t>(s.input[s.position++]) << s.bit_count;
    s.bit_count += 8;
  }
}

// One symbol by the canonical walk: the code of each length is compared with
// the first code of that length, over the bits on hand (at most 15). -1 when
// no code matches or the input runs out.
template <typename Reader>
inline int32_t walk_symbol(Reader& s, const HuffmanTable& table) {
  const uint64_t bits = s.bit_buffer;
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

inline int32_t decode_symbol(InflateState& s, const HuffmanTable& table) {
  refill(s);
  return walk_symbol(s, table);
}

// A lookup entry: the code's length (bits 0-3; 0 once the bits are taken),
// the extra bits that follow it (4-7), what it stands for (8-10) and its
// value (16-31): a literal byte, or a length or distance base.
enum EntryKind : uint32_t { kLiteral = 0, kBase = 1, kEndOfBlock = 2, kLongCode = 3, kNoCode = 4 };

constexpr uint32_t entry(uint32_t kind, uint32_t value, uint32_t extra, uint32_t length) {
  return value << 16 | kind << 8 | extra << 4 | length;
}
constexpr uint32_t entry_kind(uint32_t e) { return (e >> 8) & 7u; }
constexpr uint32_t entry_length(uint32_t e) { return e & 15u; }
constexpr uint32_t entry_extra(uint32_t e) { return (e >> 4) & 15u; }
constexpr uint32_t entry_value(uint32_t e) { return e >> 16; }

// Symbols 286 and 287 have fixed codes but no meaning; so do distances 30
// and 31.
uint32_t symbol_entry(int32_t symbol, bool distance, uint32_t length) {
  if (distance) {
    return symbol < 30 ? entry(kBase, kDistanceBase[symbol], kDistanceExtra[symbol], length) : entry(kNoCode, 0, 0, 0);
  }
  if (symbol < 256) return entry(kLiteral, static_cast<uint32_t>(symbol), 0, length);
  if (symbol == 256) return entry(kEndOfBlock, 0, 0, length);
  if (symbol <= 285) return entry(kBase, kLengthBase[symbol - 257], kLengthExtra[symbol - 257], length);
  return entry(kNoCode, 0, 0, 0);
}

inline uint32_t reverse_bits(uint32_t code, int32_t length) {
  uint32_t out = 0;
  for (int32_t i = 0; i < length; ++i) out |= ((code >> i) & 1u) << (length - 1 - i);
  return out;
}

// Fills a lookup of 2^bits entries from a table whose code is complete or a
// lone code of length 1 (never an over-subscribed one). Codes arrive first
// bit first, so each code is indexed reversed and repeated over the bits
// that follow it; a longer code marks its first bits for the walk.
void build_lookup(const HuffmanTable& table, uint32_t* lookup, int32_t bits, bool distance) {
  const uint32_t size = 1u << bits;
  for (uint32_t i = 0; i < size; ++i) lookup[i] = entry(kNoCode, 0, 0, 0);
  uint32_t code = 0;
  int32_t index = 0;
  for (int32_t len = 1; len <= 15; ++len) {
    for (int32_t n = 0; n < table.counts[len]; ++n, ++code) {
      const int32_t symbol = table.symbols[index++];
      if (len <= bits) {
        const uint32_t e = symbol_entry(symbol, distance, static_cast<uint32_t>(len));
        for (uint32_t k = reverse_bits(code, len); k < size; k += 1u << len) lookup[k] = e;
      } else {
        lookup[reverse_bits(code >> (len - bits), bits)] = entry(kLongCode, 0, 0, 0);
      }
    }
    code <<= 1;
  }
}

// The next literal/length or distance entry, its code's bits taken (its
// length field is then 0); kNoCode for a pattern no code starts with or an
// input that runs out. Refills first, so that at least 56 bits are on hand
// unless the input has ended: enough for a length with its extra bits and a
// distance with its own.
template <typename Reader>
inline uint32_t next_entry(Reader& s, const uint32_t* lookup, int32_t bits, const HuffmanTable& table, bool distance) {
  uint32_t e = lookup[s.bit_buffer & ((1u << bits) - 1u)];
  if (entry_kind(e) == kLongCode) {
    const int32_t symbol = walk_symbol(s, table);
    return symbol < 0 ? entry(kNoCode, 0, 0, 0) : symbol_entry(symbol, distance, 0);
  }
  const uint32_t length = entry_length(e);
  if (static_cast<int32_t>(length) > s.bit_count) return entry(kNoCode, 0, 0, 0);
  s.bit_buffer >>= length;
  s.bit_count -= static_cast<int32_t>(length);
  return e;
}

// The extra bits of an entry added to its base; false when the input runs
// out.
template <typename Reader>
inline bool add_extra(Reader& s, uint32_t e, uint32_t* value) {
  const int32_t extra = static_cast<int32_t>(entry_extra(e));
  if (extra > s.bit_count) return false;
  *value = entry_value(e) + static_cast<uint32_t>(s.bit_buffer & ((1u << extra) - 1u));
  s.bit_buffer >>= extra;
  s.bit_count -= extra;
  return true;
}

struct FixedLookups {
  HuffmanTable literal, distance;
  uint32_t literal_lookup[1 << kLiteralLookupBits];
  uint32_t distance_lookup[1 << kDistanceLookupBits];
};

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

// Built once, read by any thread.
const FixedLookups& fixed_lookups() {
  static const FixedLookups fixed = [] {
    FixedLookups f;
    build_fixed_tables(f.literal, f.distance);
    build_lookup(f.literal, f.literal_lookup, kLiteralLookupBits, false);
    build_lookup(f.distance, f.distance_lookup, kDistanceLookupBits, true);
    return f;
  }();
  return fixed;
}

// Complete, or a lone code of length 1 (which an encoder writes for a single
// symbol).
bool usable_code(const HuffmanTable& table, int32_t left, uint32_t count) {
  if (left == 0) return true;
  if (left < 0) return false;
  return static_cast<uint32_t>(table.counts[0] + table.counts[1]) == count && table.counts[1] == 1;
}

Status read_dynamic_tables(InflateState& s, HuffmanTable& literal, HuffmanTable& distance, uint32_t* literal_lookup,
                           uint32_t* distance_lookup) {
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
  build_lookup(literal, literal_lookup, kLiteralLookupBits, false);
  build_lookup(distance, distance_lookup, kDistanceLookupBits, true);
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
  // Input given in pieces is copied as it arrives.
  if (s.input_more == 0 && s.input_length - s.position < len) return malformed();
  *stored_length = len;
  return status_ok();
}

// A match: a copy from dist bytes back; a distance shorter than the length
// repeats the pattern, as a byte-by-byte copy would. With room for the
// overshoot, whole words are copied where source and target are 8 bytes or
// more apart, possibly writing up to 7 bytes past the match (inside room).
inline void copy_match(uint8_t* to, uint32_t dist, uint32_t length, uint64_t room) {
  const uint8_t* from = to - dist;
  if (room >= static_cast<uint64_t>(length) + 8) {
    if (dist >= 8) {
      const uint8_t* end = to + length;
      do {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < end);
      return;
    }
    if (dist == 1) {
      std::memset(to, *from, length);
      return;
    }
  }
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

// The bit reader's fields as locals of the decoding loop: writes to the
// output may alias anything, and would otherwise send every bit taken back
// to memory.
struct LocalBits {
  const uint8_t* input;
  uint64_t input_length;
  uint64_t position;
  uint64_t bit_buffer;
  int32_t bit_count;
};

// The codes of one Huffman block, up to its end (whole-stream mode, growing
// the output as needed) or until 257 bytes of room or fewer remain (step
// mode, *ended false).
template <bool kWhole>
Status decode_codes(InflateState& s, const HuffmanTable& literal, const HuffmanTable& distance,
                    const uint32_t* literal_lookup, const uint32_t* distance_lookup, uint8_t* step_output,
                    uint64_t step_capacity, uint64_t* step_at, bool* ended) {
  LocalBits b{s.input, s.input_length, s.position, s.bit_buffer, s.bit_count};
  uint8_t* out = kWhole ? s.output : step_output;
  uint64_t at = kWhole ? s.length : *step_at;
  uint64_t capacity = kWhole ? s.capacity : step_capacity;
  Status status;
  *ended = false;
  const bool input_more = !kWhole && s.input_more != 0;
  for (;;) {
    if (!kWhole && capacity - at <= 257) break;
    if (input_more && b.input_length - b.position < kInflateInputMargin) break;
    refill(b);
    const uint32_t e = next_entry(b, literal_lookup, kLiteralLookupBits, literal, false);
    const uint32_t kind = entry_kind(e);
    if (kind == kLiteral) {
      if (kWhole && at == capacity) {
        s.length = at;
        status = grow_output(s, at + 1);
        if (!status.ok()) break;
        out = s.output;
        capacity = s.capacity;
      }
      out[at++] = static_cast<uint8_t>(entry_value(e));
      // More literals from the bits already on hand (a refill leaves at
      // least 56), while their codes are short enough for the lookup and
      // there is room for them as it stands.
      for (int32_t more = 0; more < 3; ++more) {
        const uint32_t next = literal_lookup[b.bit_buffer & ((1u << kLiteralLookupBits) - 1u)];
        if (entry_kind(next) != kLiteral || static_cast<int32_t>(entry_length(next)) > b.bit_count || at == capacity ||
            (!kWhole && capacity - at <= 257)) {
          break;
        }
        b.bit_buffer >>= entry_length(next);
        b.bit_count -= static_cast<int32_t>(entry_length(next));
        out[at++] = static_cast<uint8_t>(entry_value(next));
      }
      continue;
    }
    if (kind == kEndOfBlock) {
      *ended = true;
      break;
    }
    uint32_t length = 0, dist = 0;
    if (kind != kBase || !add_extra(b, e, &length)) {
      status = malformed();
      break;
    }
    const uint32_t d = next_entry(b, distance_lookup, kDistanceLookupBits, distance, true);
    if (entry_kind(d) != kBase || !add_extra(b, d, &dist)) {
      status = malformed();
      break;
    }
    if (kWhole ? dist > at : (dist > s.total_output + (at - *step_at) || dist > at)) {
      status = malformed();
      break;
    }
    if (kWhole && capacity - at < length) {
      s.length = at;
      status = grow_output(s, at + length);
      if (!status.ok()) break;
      out = s.output;
      capacity = s.capacity;
    }
    copy_match(out + at, dist, length, capacity - at);
    at += length;
  }
  s.position = b.position;
  s.bit_buffer = b.bit_buffer;
  s.bit_count = b.bit_count;
  if (kWhole) {
    s.length = at;
  } else {
    s.total_output += at - *step_at;
    *step_at = at;
  }
  return status;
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
      bool ended = false;
      if (type == 1) {
        const FixedLookups& f = fixed_lookups();
        status = decode_codes<true>(s, f.literal, f.distance, f.literal_lookup, f.distance_lookup, nullptr, 0, nullptr,
                                    &ended);
      } else {
        HuffmanTable literal, distance;
        uint32_t literal_lookup[1 << kLiteralLookupBits];
        uint32_t distance_lookup[1 << kDistanceLookupBits];
        status = read_dynamic_tables(s, literal, distance, literal_lookup, distance_lookup);
        if (!status.ok()) break;
        status = decode_codes<true>(s, literal, distance, literal_lookup, distance_lookup, nullptr, 0, nullptr, &ended);
      }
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
      if (s.input_more != 0 && s.input_length - s.position < kInflateInputMargin) break;
      uint32_t final_block = 0, type = 0, stored = 0;
      status = read_block_header(s, &final_block, &type, &stored);
      if (!status.ok()) break;
      s.final_block = static_cast<uint8_t>(final_block);
      if (type == 0) {
        s.stored_left = stored;
        s.block_state = 1;
      } else {
        s.fixed_codes = type == 1 ? 1 : 0;
        if (type == 2) {
          status = read_dynamic_tables(s, s.literal_table, s.distance_table, s.literal_lookup, s.distance_lookup);
          if (!status.ok()) break;
        }
        s.block_state = 2;
      }
    }
    if (s.block_state == 1) {
      const uint64_t room = capacity - at;
      const uint64_t left = s.input_length - s.position;
      uint64_t n = room < s.stored_left ? room : s.stored_left;
      if (left < n) {
        if (s.input_more == 0) {
          status = malformed();
          break;
        }
        n = left;
      }
      std::memcpy(output + at, s.input + s.position, n);
      s.position += n;
      at += n;
      s.total_output += n;
      s.stored_left -= static_cast<uint32_t>(n);
      if (s.stored_left != 0) break;
    } else {
      bool ended = false;
      if (s.fixed_codes != 0) {
        const FixedLookups& f = fixed_lookups();
        status = decode_codes<false>(s, f.literal, f.distance, f.literal_lookup, f.distance_lookup, output, capacity,
                                     &at, &ended);
      } else {
        status = decode_codes<false>(s, s.literal_table, s.distance_table, s.literal_lookup, s.distance_lookup, output,
                                     capacity, &at, &ended);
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
