// Raw DEFLATE encoding (no zlib or gzip wrapper) for the zip writer.
//
// Matches are found through hash chains over a 64 KiB window (at most 32 KiB
// back), with one step of lazy evaluation: a match is put off by a byte when
// the next position offers a longer one. Symbols collect in a block buffer;
// a full buffer, and the finish, end a block, coded with whichever of its own
// Huffman codes, the fixed codes or stored bytes is the shortest. An empty
// stream is the fixed-code final block with only its end code (03 00).
//
// Invariants: position <= fill <= 65,536; every head and link is -1 or a
// window position below fill; a link is written when its position enters
// the hash, so links need no clearing between streams. The bytes of the
// open block start at block_start while they are still in the window
// (block_start is -1 once a slide dropped them, and the block cannot be
// stored).
//
// Nothing is allocated: the state is one record (about 600 KiB) that the
// owner embeds. Compressed bytes leave through the sink in chunks of at most
// kDeflateOutBytes; a sink's nonzero answer makes the encoder fail for good
// (until the next reset) and stop at once.
//
// Threads: a state belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint32_t kDeflateWindow = 65536;
inline constexpr uint32_t kDeflateHashBits = 15;
inline constexpr uint32_t kDeflateBlockSymbols = 16384;
inline constexpr uint32_t kDeflateOutBytes = 65536;

// Receives compressed bytes; nonzero means stop.
using DeflateSink = int (*)(void* user, const uint8_t* bytes, uint64_t length);

struct DeflateState {
  uint8_t window[kDeflateWindow + 8];  // 8 spare bytes for word-wide compares
  int32_t heads[1u << kDeflateHashBits];
  int32_t links[kDeflateWindow];
  uint64_t position;
  uint64_t fill;
  uint64_t bit_buffer;
  uint32_t bit_count;
  uint8_t output[kDeflateOutBytes];
  uint64_t output_fill;
  DeflateSink sink;
  void* sink_user;
  uint8_t failed;
  uint8_t active;
  // Lazy evaluation: a match found at position - 1 waiting for the next
  // position's, and whether the byte at position - 1 is still unsent.
  uint32_t pending_length;
  uint32_t pending_distance;
  uint8_t pending_literal;
  // The open block: its symbols (a literal: distance 0; a match: the length
  // and distance), their counts, and where its bytes begin in the window.
  uint16_t symbol_values[kDeflateBlockSymbols];
  uint16_t symbol_distances[kDeflateBlockSymbols];
  uint32_t symbol_count;
  uint32_t literal_counts[286];
  uint32_t distance_counts[30];
  int64_t block_start;
  uint64_t block_bytes;
};

// Starts a stream into the sink; the state may hold anything before.
void deflate_reset(DeflateState& state, DeflateSink sink, void* user);
// Takes input: false when not active, failed, or the sink refused.
bool deflate_write(DeflateState& state, const uint8_t* bytes, uint64_t length);
// Ends the stream, every byte handed to the sink, and deactivates the state:
// false when it was not active, had failed, or the sink refused.
bool deflate_finish(DeflateState& state);

}  // namespace zeq
