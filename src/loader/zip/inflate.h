// Raw DEFLATE decoding (no zlib or gzip wrapper), in two modes that share one
// bit reader, one canonical table builder and one symbol decoder:
//  - inflate_to_buffer decodes a whole stream into a growing accounted buffer
//    that doubles up to a cap;
//  - inflate_step resumes where it stopped, writing into a buffer the caller
//    owns and slides, so that a part of any size streams through a bounded
//    buffer.
// Codes are decoded through a lookup table indexed by the next bits of the
// stream; the rare code longer than the table's index falls back to a walk
// over the per-length counts of the canonical code. A table is filled only
// from a code already found complete (or a lone code of length 1), so no
// entry can lie outside it; a pattern no code starts with is a refusal.
//
// The decoder keeps no window of its own. In step mode the caller's buffer is
// the window: whenever the caller moves data to make room it must keep at
// least the last 32,768 bytes before the fill position.
//
// Step mode may also take its input in pieces: with input_more set, the
// input ends where more of the stream will follow, and a step stops where
// fewer than kInflateInputMargin bytes of input are left (before a block
// header or a code), which is more than any header or code takes. The caller
// then moves the unread input to the front of its buffer, keeping the 16
// bytes before the position (a stored block's alignment gives back up to 7
// bytes taken ahead), adds more, and steps again.
//
// Threads: a state belongs to one thread at a time; nothing is shared.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

struct HuffmanTable {
  int16_t counts[16];    // counts[n]: codes of length n; counts[0]: symbols without a code
  int16_t symbols[288];  // symbols ordered by code: by length, then by value
};

// Lookup indexes: literal/length codes by their first 10 bits, distance codes
// by their first 8.
constexpr int32_t kLiteralLookupBits = 10;
constexpr int32_t kDistanceLookupBits = 8;

struct InflateState {
  // Bit reader: bits are taken least significant first, up to 8 bytes at a
  // time. The bits above bit_count are zero or the next bytes' own bits.
  const uint8_t* input = nullptr;
  uint64_t input_length = 0;
  uint64_t position = 0;
  uint64_t bit_buffer = 0;
  int32_t bit_count = 0;
  // Whole-stream output (inflate_to_buffer only).
  uint8_t* output = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;
  uint64_t cap = 0;
  // Resumable part (inflate_step only).
  HuffmanTable literal_table{};
  HuffmanTable distance_table{};
  uint32_t literal_lookup[1 << kLiteralLookupBits] = {};
  uint32_t distance_lookup[1 << kDistanceLookupBits] = {};
  uint8_t fixed_codes = 0;  // the block in progress uses the fixed codes' shared lookups
  int32_t block_state = 0;  // 0 at a block header, 1 in a stored block, 2 in a Huffman block
  uint8_t final_block = 0;
  uint32_t stored_left = 0;
  uint8_t done = 0;
  uint64_t total_output = 0;
  uint8_t input_more = 0;  // step mode: the stream goes on past input_length
};

constexpr uint64_t kInflateDefaultCap = 268435456;  // 256 MiB
constexpr uint64_t kInflateWindow = 32768;
constexpr uint64_t kInflateInputMargin = 1024;
constexpr uint64_t kInflateInputKeep = 16;

// Builds a canonical code from lengths (each at most 15). Answers 0 for a
// complete code (and for all-zero lengths), a positive number for an
// incomplete one, a negative number for an over-subscribed one.
int32_t huffman_build(HuffmanTable& table, const uint8_t* lengths, uint32_t count);

// Decodes a whole stream. expected: a first capacity hint (0: none); cap: the
// largest output allowed (0: 256 MiB). On success *out is an accounted block
// (mem_free) NUL-terminated after *out_length bytes. 13201 for a malformed
// stream, 10009 past the cap, 40002 when the buffer cannot grow; nothing is
// left allocated on failure.
Status inflate_to_buffer(const uint8_t* input, uint64_t input_length, uint64_t expected, uint64_t cap, uint8_t** out,
                         uint64_t* out_length);

// Decodes into output[*fill, capacity) from where the previous call stopped;
// returns when the final block has ended (state.done), or when room runs short
// (fewer than 258 bytes inside a Huffman block, none inside a stored one),
// or, with input_more set, when the input runs short.
// Start with a zeroed state whose input fields point at the stream. A failure
// (13201) leaves the state as it stood; the caller drops it.
Status inflate_step(InflateState& state, uint8_t* output, uint64_t capacity, uint64_t* fill);

}  // namespace zeq
