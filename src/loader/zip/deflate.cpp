#include "loader/zip/deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "loader/zip/deflate_tables.h"

namespace zeq {
namespace {

using namespace deflate_tables;

constexpr uint32_t kMinMatch = 4;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMaxDistance = 32768;
// Non-final passes keep a longest match plus the hash bytes in hand.
constexpr uint64_t kLookahead = kMaxMatch + kMinMatch;
// A shorter walk than zlib level 6 (128) costs well under 1 % of size on
// worksheet text and saves a third of the time.
constexpr uint32_t kMaxChain = 48;
constexpr uint32_t kGoodLength = 8;  // a pending match this long searches a quarter of the chain
constexpr uint32_t kMaxLazy = 16;    // a pending match this long is taken without looking further
constexpr uint32_t kNiceLength = 128;
constexpr uint32_t kEndOfBlock = 256;

// Length 0..258 to its index in the length tables.
constexpr std::array<uint8_t, 259> kLengthIndex = [] {
  std::array<uint8_t, 259> t{};
  for (uint32_t i = 0; i < 29; ++i) {
    const uint32_t end = i == 28 ? 259 : kLengthBase[i + 1];
    for (uint32_t l = kLengthBase[i]; l < end && l < 259; ++l) t[l] = static_cast<uint8_t>(i);
  }
  return t;
}();

// Distance - 1 to its code: directly below 256, else by (distance - 1) >> 7.
constexpr std::array<uint8_t, 512> kDistanceIndex = [] {
  std::array<uint8_t, 512> t{};
  for (uint32_t code = 0; code < 30; ++code) {
    const uint32_t first = kDistanceBase[code] - 1;
    const uint32_t last = first + (1u << kDistanceExtra[code]) - 1;
    for (uint32_t d = first; d <= last; ++d) {
      if (d < 256) t[d] = static_cast<uint8_t>(code);
      else t[256 + (d >> 7)] = static_cast<uint8_t>(code);
    }
  }
  return t;
}();

inline uint32_t distance_index(uint32_t distance) {
  const uint32_t d = distance - 1;
  return d < 256 ? kDistanceIndex[d] : kDistanceIndex[256 + (d >> 7)];
}

// A code's bits reversed, as DEFLATE sends codes from their top bit first.
uint32_t reverse_bits(uint32_t code, uint32_t length) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < length; ++i) r = (r << 1) | ((code >> i) & 1u);
  return r;
}

// Canonical codes from lengths, stored reversed.
void make_codes(const uint8_t* lengths, uint32_t count, uint16_t* codes) {
  uint32_t per_length[16] = {};
  for (uint32_t i = 0; i < count; ++i) ++per_length[lengths[i]];
  per_length[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (uint32_t bits = 1; bits < 16; ++bits) {
    code = (code + per_length[bits - 1]) << 1;
    next[bits] = code;
  }
  for (uint32_t i = 0; i < count; ++i) {
    codes[i] = lengths[i] == 0 ? 0 : static_cast<uint16_t>(reverse_bits(next[lengths[i]]++, lengths[i]));
  }
}

struct FixedCodes {
  uint8_t literal_lengths[288];
  uint16_t literal_codes[288];
  uint8_t distance_lengths[30];
  uint16_t distance_codes[30];
};

const FixedCodes& fixed_codes() {
  static const FixedCodes codes = [] {
    FixedCodes f{};
    for (uint32_t i = 0; i < 288; ++i) f.literal_lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (uint32_t i = 0; i < 30; ++i) f.distance_lengths[i] = 5;
    make_codes(f.literal_lengths, 288, f.literal_codes);
    make_codes(f.distance_lengths, 30, f.distance_codes);
    return f;
  }();
  return codes;
}

// Huffman code lengths of at most `limit` bits for the counts. A code of one
// symbol gets a second one beside it, so every code is complete.
void build_lengths(const uint32_t* counts, uint32_t n, uint32_t limit, uint8_t* lengths) {
  std::memset(lengths, 0, n);
  uint16_t leaves[288];
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (counts[i] != 0) leaves[used++] = static_cast<uint16_t>(i);
  }
  if (used == 0) return;
  if (used == 1) {
    lengths[leaves[0]] = 1;
    lengths[leaves[0] == 0 ? 1 : 0] = 1;
    return;
  }
  std::sort(leaves, leaves + used,
            [&](uint16_t a, uint16_t b) { return counts[a] != counts[b] ? counts[a] < counts[b] : a < b; });
  // Two queues: the sorted leaves and the internal nodes, which are made in
  // order of weight. Nodes 0..used-1 are leaves, the rest internal.
  uint64_t weight[576];
  uint16_t parent[576];
  for (uint32_t i = 0; i < used; ++i) weight[i] = counts[leaves[i]];
  uint32_t next_leaf = 0, next_internal = used, made = used;
  auto take = [&]() -> uint32_t {
    if (next_leaf < used && (next_internal >= made || weight[next_leaf] <= weight[next_internal])) return next_leaf++;
    return next_internal++;
  };
  while (made < 2 * used - 1) {
    const uint32_t a = take(), b = take();
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<uint16_t>(made);
    ++made;
  }
  uint32_t depth[576];
  depth[made - 1] = 0;
  for (uint32_t i = made - 1; i-- > 0;) depth[i] = depth[parent[i]] + 1;
  uint32_t per_length[64] = {};
  for (uint32_t i = 0; i < used; ++i) ++per_length[std::min<uint32_t>(depth[i], limit)];
  // Folding the deeper leaves to the limit overfills the code; each round
  // takes one leaf off the limit's level and splits a shallower one.
  uint64_t total = 0;
  for (uint32_t bits = 1; bits <= limit; ++bits) total += static_cast<uint64_t>(per_length[bits]) << (limit - bits);
  while (total > (1ull << limit)) {
    --per_length[limit];
    for (uint32_t bits = limit - 1; bits > 0; --bits) {
      if (per_length[bits] != 0) {
        --per_length[bits];
        per_length[bits + 1] += 2;
        break;
      }
    }
    --total;
  }
  // The least frequent leaves take the longest codes.
  uint32_t leaf = 0;
  for (uint32_t bits = limit; bits > 0; --bits) {
    for (uint32_t k = 0; k < per_length[bits]; ++k) lengths[leaves[leaf++]] = static_cast<uint8_t>(bits);
  }
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t hash_at(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> (32 - kDeflateHashBits); }

// Inserts p into its chain: the previous head of the chain.
inline int32_t insert(DeflateState& s, uint64_t p) {
  const uint32_t h = hash_at(s.window + p);
  const int32_t previous = s.heads[h];
  s.links[p] = previous;
  s.heads[h] = static_cast<int32_t>(p);
  return previous;
}

// The number of equal bytes at a and b, up to cap.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t cap) {
  uint32_t n = 0;
  while (n + 8 <= cap) {
    const uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) return n + static_cast<uint32_t>(__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < cap && a[n] == b[n]) ++n;
  return n;
}

// The longest match at the position longer than `shorter`, walking the chain
// from `candidate`; 0 when there is none.
uint32_t longest_match(const DeflateState& s, int32_t candidate, uint32_t shorter, uint32_t chain, uint32_t* distance) {
  const uint64_t position = s.position;
  const uint32_t cap = static_cast<uint32_t>(std::min<uint64_t>(kMaxMatch, s.fill - position));
  uint32_t best = std::max(shorter, kMinMatch - 1);
  if (best >= cap) return 0;
  const uint32_t nice = std::min(kNiceLength, cap);
  const uint8_t* scan = s.window + position;
  const uint32_t head = load32(scan);
  uint32_t found = 0;
  while (candidate >= 0 && static_cast<uint64_t>(candidate) < position && chain-- > 0) {
    if (position - static_cast<uint64_t>(candidate) > kMaxDistance) break;
    const uint8_t* m = s.window + candidate;
    if (m[best] == scan[best] && load32(m) == head) {
      const uint32_t n = match_length(m, scan, cap);
      if (n > best) {
        best = n;
        found = n;
        *distance = static_cast<uint32_t>(position - static_cast<uint64_t>(candidate));
        if (n >= nice) break;
      }
    }
    candidate = s.links[candidate];
  }
  return found;
}

// ---- Bit output -------------------------------------------------------------

void flush_output(DeflateState& s) {
  if (s.output_fill == 0) return;
  if (s.failed == 0 && s.sink(s.sink_user, s.output, s.output_fill) != 0) s.failed = 1;
  s.output_fill = 0;
}

inline void put_byte(DeflateState& s, uint8_t b) {
  if (s.output_fill == kDeflateOutBytes) flush_output(s);
  s.output[s.output_fill++] = b;
}

// Values of at most 32 bits, least significant bit first.
inline void put_bits(DeflateState& s, uint32_t value, uint32_t count) {
  s.bit_buffer |= static_cast<uint64_t>(value) << s.bit_count;
  s.bit_count += count;
  if (s.bit_count >= 32) {
    if (s.output_fill + 4 > kDeflateOutBytes) flush_output(s);
    const auto word = static_cast<uint32_t>(s.bit_buffer);
    std::memcpy(s.output + s.output_fill, &word, 4);
    s.output_fill += 4;
    s.bit_buffer >>= 32;
    s.bit_count -= 32;
  }
}

// Pads to a byte boundary and moves every pending bit out.
void align_bits(DeflateState& s) {
  while (s.bit_count > 0) {
    put_byte(s, static_cast<uint8_t>(s.bit_buffer));
    s.bit_buffer >>= 8;
    s.bit_count = s.bit_count >= 8 ? s.bit_count - 8 : 0;
  }
  s.bit_buffer = 0;
}

// ---- Blocks -----------------------------------------------------------------

struct BlockCodes {
  const uint8_t* literal_lengths;
  const uint16_t* literal_codes;
  const uint8_t* distance_lengths;
  const uint16_t* distance_codes;
};

void put_symbols(DeflateState& s, const BlockCodes& c) {
  for (uint32_t i = 0; i < s.symbol_count; ++i) {
    const uint32_t value = s.symbol_values[i];
    const uint32_t distance = s.symbol_distances[i];
    if (distance == 0) {
      put_bits(s, c.literal_codes[value], c.literal_lengths[value]);
      continue;
    }
    const uint32_t li = kLengthIndex[value];
    const uint32_t symbol = 257 + li;
    put_bits(s, c.literal_codes[symbol] | ((value - kLengthBase[li]) << c.literal_lengths[symbol]),
             c.literal_lengths[symbol] + kLengthExtra[li]);
    const uint32_t di = distance_index(distance);
    put_bits(s, c.distance_codes[di] | ((distance - kDistanceBase[di]) << c.distance_lengths[di]),
             c.distance_lengths[di] + kDistanceExtra[di]);
  }
  put_bits(s, c.literal_codes[kEndOfBlock], c.literal_lengths[kEndOfBlock]);
}

uint64_t coded_bits(const DeflateState& s, const uint8_t* literal_lengths, const uint8_t* distance_lengths) {
  uint64_t bits = 0;
  for (uint32_t i = 0; i < 286; ++i) bits += static_cast<uint64_t>(s.literal_counts[i]) * literal_lengths[i];
  for (uint32_t i = 0; i < 30; ++i) bits += static_cast<uint64_t>(s.distance_counts[i]) * distance_lengths[i];
  return bits;
}

// The run-length form of the code lengths: symbols 0..18, each with its
// extra value.
struct LengthRuns {
  uint8_t symbols[286 + 30];
  uint8_t extras[286 + 30];
  uint32_t count = 0;
  void add(uint8_t symbol, uint8_t extra) {
    symbols[count] = symbol;
    extras[count++] = extra;
  }
};

void run_lengths(const uint8_t* lengths, uint32_t n, LengthRuns& runs) {
  uint32_t i = 0;
  while (i < n) {
    const uint8_t v = lengths[i];
    uint32_t run = 1;
    while (i + run < n && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const uint32_t take = std::min(run, 138u);
        runs.add(18, static_cast<uint8_t>(take - 11));
        run -= take;
      }
      if (run >= 3) {
        runs.add(17, static_cast<uint8_t>(run - 3));
        run = 0;
      }
      while (run-- > 0) runs.add(0, 0);
      continue;
    }
    runs.add(v, 0);
    --run;
    while (run >= 3) {
      const uint32_t take = std::min(run, 6u);
      runs.add(16, static_cast<uint8_t>(take - 3));
      run -= take;
    }
    while (run-- > 0) runs.add(v, 0);
  }
}

constexpr uint8_t kRunExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

void put_stored(DeflateState& s, bool final) {
  uint64_t at = static_cast<uint64_t>(s.block_start);
  uint64_t left = s.block_bytes;
  do {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(left, 65535));
    left -= piece;
    put_bits(s, (final && left == 0) ? 1u : 0u, 3);
    align_bits(s);
    put_byte(s, static_cast<uint8_t>(piece));
    put_byte(s, static_cast<uint8_t>(piece >> 8));
    put_byte(s, static_cast<uint8_t>(~piece));
    put_byte(s, static_cast<uint8_t>(~piece >> 8));
    for (uint32_t i = 0; i < piece; ++i) put_byte(s, s.window[at + i]);
    at += piece;
  } while (left > 0);
}

// Ends the open block in the cheapest of the three forms and opens the next.
void end_block(DeflateState& s, bool final) {
  s.literal_counts[kEndOfBlock] = 1;
  uint8_t literal_lengths[286], distance_lengths[30];
  build_lengths(s.literal_counts, 286, 15, literal_lengths);
  build_lengths(s.distance_counts, 30, 15, distance_lengths);
  uint32_t literal_count = 286, distance_count = 30;
  while (literal_count > 257 && literal_lengths[literal_count - 1] == 0) --literal_count;
  while (distance_count > 1 && distance_lengths[distance_count - 1] == 0) --distance_count;
  uint8_t all_lengths[286 + 30];
  std::memcpy(all_lengths, literal_lengths, literal_count);
  std::memcpy(all_lengths + literal_count, distance_lengths, distance_count);
  LengthRuns runs;
  run_lengths(all_lengths, literal_count + distance_count, runs);
  uint32_t run_counts[19] = {};
  for (uint32_t i = 0; i < runs.count; ++i) ++run_counts[runs.symbols[i]];
  uint8_t run_code_lengths[19];
  build_lengths(run_counts, 19, 7, run_code_lengths);
  uint32_t order_count = 19;
  while (order_count > 4 && run_code_lengths[kCodeLengthOrder[order_count - 1]] == 0) --order_count;

  uint64_t extra_bits = 0;
  for (uint32_t i = 0; i < 29; ++i) extra_bits += static_cast<uint64_t>(s.literal_counts[257 + i]) * kLengthExtra[i];
  for (uint32_t i = 0; i < 30; ++i) extra_bits += static_cast<uint64_t>(s.distance_counts[i]) * kDistanceExtra[i];
  uint64_t header_bits = 5 + 5 + 4 + 3ull * order_count;
  for (uint32_t i = 0; i < 19; ++i) {
    header_bits += static_cast<uint64_t>(run_counts[i]) * (run_code_lengths[i] + kRunExtraBits[i]);
  }
  const uint64_t dynamic_bits = 3 + header_bits + coded_bits(s, literal_lengths, distance_lengths) + extra_bits;
  const FixedCodes& fixed = fixed_codes();
  const uint64_t fixed_bits = 3 + coded_bits(s, fixed.literal_lengths, fixed.distance_lengths) + extra_bits;
  uint64_t stored_bits = UINT64_MAX;
  if (s.block_start >= 0 && s.block_bytes > 0) {
    const uint64_t pieces = (s.block_bytes + 65534) / 65535;
    stored_bits = pieces * (3 + 7 + 32) + 8 * s.block_bytes;
  }

  if (stored_bits < dynamic_bits && stored_bits < fixed_bits) {
    put_stored(s, final);
  } else if (fixed_bits <= dynamic_bits) {
    put_bits(s, (final ? 1u : 0u) | (1u << 1), 3);
    put_symbols(s,
                BlockCodes{fixed.literal_lengths, fixed.literal_codes, fixed.distance_lengths, fixed.distance_codes});
  } else {
    put_bits(s, (final ? 1u : 0u) | (2u << 1), 3);
    put_bits(s, literal_count - 257, 5);
    put_bits(s, distance_count - 1, 5);
    put_bits(s, order_count - 4, 4);
    for (uint32_t i = 0; i < order_count; ++i) put_bits(s, run_code_lengths[kCodeLengthOrder[i]], 3);
    uint16_t run_codes[19];
    make_codes(run_code_lengths, 19, run_codes);
    for (uint32_t i = 0; i < runs.count; ++i) {
      const uint8_t symbol = runs.symbols[i];
      put_bits(s, run_codes[symbol], run_code_lengths[symbol]);
      if (kRunExtraBits[symbol] != 0) put_bits(s, runs.extras[i], kRunExtraBits[symbol]);
    }
    uint16_t literal_codes[286], distance_codes[30];
    make_codes(literal_lengths, 286, literal_codes);
    make_codes(distance_lengths, 30, distance_codes);
    put_symbols(s, BlockCodes{literal_lengths, literal_codes, distance_lengths, distance_codes});
  }

  s.symbol_count = 0;
  std::memset(s.literal_counts, 0, sizeof s.literal_counts);
  std::memset(s.distance_counts, 0, sizeof s.distance_counts);
  s.block_start = static_cast<int64_t>(s.position - s.pending_literal);
  s.block_bytes = 0;
}

inline void add_literal(DeflateState& s, uint8_t byte) {
  s.symbol_values[s.symbol_count] = byte;
  s.symbol_distances[s.symbol_count++] = 0;
  ++s.literal_counts[byte];
  ++s.block_bytes;
}

inline void add_match(DeflateState& s, uint32_t length, uint32_t distance) {
  s.symbol_values[s.symbol_count] = static_cast<uint16_t>(length);
  s.symbol_distances[s.symbol_count++] = static_cast<uint16_t>(distance);
  ++s.literal_counts[257 + kLengthIndex[length]];
  ++s.distance_counts[distance_index(distance)];
  s.block_bytes += length;
}

// Parses the window up to its limit (all of it when final, else all but the
// look-ahead).
void compress(DeflateState& s, bool final) {
  const uint64_t limit = final ? s.fill : (s.fill > kLookahead ? s.fill - kLookahead : 0);
  while (s.position < limit && s.failed == 0) {
    if (s.symbol_count >= kDeflateBlockSymbols - 1) end_block(s, false);
    int32_t candidate = -1;
    if (s.position + kMinMatch <= s.fill) candidate = insert(s, s.position);
    const uint32_t pending = s.pending_length;
    uint32_t length = 0, distance = 0;
    if (candidate >= 0 && pending < kMaxLazy) {
      length = longest_match(s, candidate, pending, pending >= kGoodLength ? kMaxChain / 4 : kMaxChain, &distance);
    }
    if (pending >= kMinMatch && length <= pending) {
      // The match at the byte before stands: send it, and hash its inner
      // positions so later matches can start inside it.
      add_match(s, pending, s.pending_distance);
      const uint64_t end = s.position - 1 + pending;
      for (uint64_t p = s.position + 1; p < end; ++p) {
        if (p + kMinMatch <= s.fill) insert(s, p);
      }
      s.position = end;
      s.pending_literal = 0;
      s.pending_length = 0;
      continue;
    }
    if (s.pending_literal != 0) add_literal(s, s.window[s.position - 1]);
    s.pending_literal = 1;
    s.pending_length = length;
    s.pending_distance = distance;
    ++s.position;
  }
  if (final && s.pending_literal != 0 && s.failed == 0) {
    if (s.symbol_count >= kDeflateBlockSymbols - 1) end_block(s, false);
    if (s.pending_length >= kMinMatch) {
      add_match(s, s.pending_length, s.pending_distance);
      s.position = s.position - 1 + s.pending_length;
    } else {
      add_literal(s, s.window[s.position - 1]);
    }
    s.pending_literal = 0;
    s.pending_length = 0;
  }
}

// Drops the older half of the window; chains lose what falls out.
void slide(DeflateState& s) {
  constexpr uint32_t kHalf = kDeflateWindow / 2;
  std::memmove(s.window, s.window + kHalf, kHalf);
  s.fill -= kHalf;
  s.position -= kHalf;
  for (int32_t& h : s.heads) h = h >= static_cast<int32_t>(kHalf) ? h - static_cast<int32_t>(kHalf) : -1;
  for (uint32_t i = 0; i < kHalf; ++i) {
    const int32_t l = s.links[i + kHalf];
    s.links[i] = l >= static_cast<int32_t>(kHalf) ? l - static_cast<int32_t>(kHalf) : -1;
  }
  s.block_start = s.block_start >= static_cast<int64_t>(kHalf) ? s.block_start - kHalf : -1;
}

}  // namespace

void deflate_reset(DeflateState& s, DeflateSink sink, void* user) {
  s.position = 0;
  s.fill = 0;
  s.bit_buffer = 0;
  s.bit_count = 0;
  s.output_fill = 0;
  s.sink = sink;
  s.sink_user = user;
  s.failed = 0;
  s.active = 1;
  s.pending_length = 0;
  s.pending_distance = 0;
  s.pending_literal = 0;
  s.symbol_count = 0;
  std::memset(s.literal_counts, 0, sizeof s.literal_counts);
  std::memset(s.distance_counts, 0, sizeof s.distance_counts);
  s.block_start = 0;
  s.block_bytes = 0;
  std::fill(std::begin(s.heads), std::end(s.heads), -1);
  std::memset(s.window + kDeflateWindow, 0, 8);
}

bool deflate_write(DeflateState& s, const uint8_t* bytes, uint64_t length) {
  if (s.active == 0 || s.failed != 0) return false;
  while (length > 0 && s.failed == 0) {
    if (s.fill == kDeflateWindow) slide(s);
    const uint64_t take = std::min<uint64_t>(length, kDeflateWindow - s.fill);
    std::memcpy(s.window + s.fill, bytes, take);
    s.fill += take;
    bytes += take;
    length -= take;
    compress(s, false);
  }
  return s.failed == 0;
}

bool deflate_finish(DeflateState& s) {
  if (s.active == 0) return false;
  s.active = 0;
  if (s.failed != 0) return false;
  compress(s, true);
  end_block(s, true);
  align_bits(s);
  flush_output(s);
  return s.failed == 0;
}

}  // namespace zeq
