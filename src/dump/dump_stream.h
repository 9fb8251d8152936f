// The byte stream of a binary dump: pieces are put together in one reused
// block and leave it a mebibyte at a time, either for the dump file (through
// a DumpFileWriter) or for a DumpBuffer in memory. The CRC-64 register of the
// end record runs over every byte as it leaves, so the dump needs no memory
// of its own size and no second look at its bytes.
//
// Failures are sticky: the first failing step's status is kept, from then on
// dump_stream_room answers null and every put does nothing, and the owner
// reports the kept status once at the end.
//
// Ownership: the stream owns its block and, for a file, the fresh file until
// dump_stream_finish renames it over the path; dump_stream_free releases
// both (a file not finished is removed). Threads: the caller's.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "dump/dump_file.h"
#include "text/dump_buffer.h"

namespace zeq {

// The size of each write, and the most one dump_stream_room may ask for.
inline constexpr uint64_t kDumpStreamWriteBytes = uint64_t{1} << 20;
inline constexpr uint64_t kDumpStreamRoomLimit = uint64_t{1} << 21;

struct DumpStream {
  uint8_t* block = nullptr;  // accounted, write + room limit bytes
  uint64_t used = 0;         // bytes in the block not yet handed on
  uint64_t handed = 0;       // bytes handed on before them
  uint64_t crc = ~uint64_t{0};
  Status status;
  DumpFileWriter file;
  DumpBuffer* memory = nullptr;  // the sink when not a file
};

// A stream into a fresh file for the path (refusals of dump_file_begin), or
// into `memory`. 40002 when the block cannot be had.
Status dump_stream_to_file(DumpStream* stream, const char* path);
Status dump_stream_to_memory(DumpStream* stream, DumpBuffer* memory);

// Room for `more` bytes (at most kDumpStreamRoomLimit) after the stream's
// end, or null once the stream has failed; dump_stream_commit then counts
// the bytes written there.
uint8_t* dump_stream_room(DumpStream* stream, uint64_t more);
void dump_stream_commit(DumpStream* stream, uint64_t written);
void dump_stream_put(DumpStream* stream, const void* bytes, uint64_t length);

// The bytes put so far, handed on or not.
inline uint64_t dump_stream_length(const DumpStream& stream) { return stream.handed + stream.used; }
// The finished CRC-64 of every byte put so far.
uint64_t dump_stream_crc(const DumpStream& stream);

// Hands on the rest and, for a file, syncs it once and renames it over the
// path. The kept failure, if any, instead.
Status dump_stream_finish(DumpStream* stream);
void dump_stream_free(DumpStream* stream);

}  // namespace zeq
