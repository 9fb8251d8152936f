// The LZ4 block format: one block of sequences (token, literals, 16-bit
// little-endian offset, match length), with no frame header, checksum or
// stored sizes. Page images are stored in it; any LZ4 block decoder reads what
// lz4_compress writes, and lz4_decompress reads any LZ4 block.
//
// All functions work only on their arguments: no allocation (the compressor's
// 16 KiB hash table lives on the stack), no shared state, safe from any thread.
#pragma once

#include <cstdint>

namespace zeq {

// Compresses length bytes of source into at most capacity bytes of
// destination: one greedy pass, a 12-bit hash of five bytes, a step that
// grows by one every 64 misses. Answers the block's length, or 0 when it would not fit. Writes
// only [destination, destination + capacity), but bytes past the answer may
// have been changed (literals move in wide chunks). Source and destination
// must not overlap. Sources of 4 GiB and more stay correct; they only find
// fewer matches.
uint64_t lz4_compress(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination);

// Places where a block may be picked up again: after output[i] bytes the
// block holds exactly the sequences of source[0, source[i]), ascending.
inline constexpr uint32_t kLz4MarkSlots = 80;
inline constexpr uint64_t kLz4MarkSpacing = 4096;
struct Lz4Marks {
  uint32_t count = 0;
  uint64_t source[kLz4MarkSlots];
  uint64_t output[kLz4MarkSlots];
};

// lz4_compress picked up at a mark: destination[0, written) must hold the
// sequences of source[0, start) (a mark of an earlier block whose source
// agrees up to start), and the pass goes on from there with an empty hash
// table. Fills *marks (when not null) with the marks of the whole block: the
// earlier ones up to start are the caller's to keep. 0 as lz4_compress, or
// when written lies past the capacity or a start past 0 lies less than 12
// bytes before the end (the block's end rules would not hold).
uint64_t lz4_compress_marked(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination,
                             uint64_t start, uint64_t written, Lz4Marks* marks);

// A source that agrees with the content of an earlier block except in some
// granules, for lz4_splice: granule g (bit g % 64 of changed[g / 64]) covers
// source[g * kLz4SpliceGranule, (g + 1) * kLz4SpliceGranule). `read` copies
// source[from, from + count) to out, so the source need not lie in memory in
// its own order.
inline constexpr uint64_t kLz4SpliceGranule = 64;
struct Lz4SpliceSource {
  uint64_t length = 0;  // bytes of the source, and of the old block's content
  const uint64_t* changed = nullptr;
  void (*read)(const void* context, uint64_t from, uint64_t count, uint8_t* out) = nullptr;
  const void* context = nullptr;
};

// The block of a source made from old_block, whose content must agree with
// the source outside the changed granules: its sequences that neither cover
// nor match a changed granule are kept as they are, the runs between them
// compressed anew from the source (read into work, which holds at least
// source.length bytes). Answers the block's length, or 0 when it would not
// fit the capacity or old_block is not a well-formed block of source.length
// bytes. Writes only destination[0, capacity) and work[0, source.length).
uint64_t lz4_splice(const Lz4SpliceSource& source, uint64_t old_length, const uint8_t* old_block, uint64_t capacity,
                    uint8_t* destination, uint8_t* work);

// Decodes one block of length bytes into at most capacity bytes. Answers the
// decoded length, or -1 for a malformed block (including one that ends after a
// match or would not fit). Reads only [source, source + length) and writes
// only [destination, destination + capacity); bytes past the answer, up to
// the capacity, may have been changed. Source and destination must not overlap.
int64_t lz4_decompress(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination);

// Appends one sequence at *position: literal_count bytes of literals, then a
// match of match_length (at least 4) bytes at offset (1 to 65,535) back; a
// match_length of 0 writes the final, literal-only sequence. False, with
// *position unchanged, when it would pass capacity or the match is not
// encodable.
bool lz4_emit_sequence(uint64_t capacity, uint8_t* destination, uint64_t* position, uint64_t literal_count,
                       const uint8_t* literals, uint32_t offset, uint64_t match_length);

// Copies length bytes between ranges that do not overlap, in wide moves.
// The codec's long copies come here rather than to std::memcpy: on some
// processors the C library's string-move path runs an order of magnitude
// slower when source and destination sit at unlucky distances.
void copy_bytes(uint8_t* destination, const uint8_t* source, uint64_t length);

// Sets length bytes to zero, in wide moves, for the same reason.
void zero_bytes(uint8_t* destination, uint64_t length);

// How many bytes agree from positions a and b (a < b) of source, counting
// while b stays below limit (at most length).
uint64_t lz4_match_length(uint64_t length, const uint8_t* source, uint64_t a, uint64_t b, uint64_t limit);

}  // namespace zeq
