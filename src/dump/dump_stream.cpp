#include "dump/dump_stream.h"

#include <cstring>

#include "core/checksum.h"
#include "core/memory.h"

namespace zeq {
namespace {

constexpr uint64_t kBlockBytes = kDumpStreamWriteBytes + kDumpStreamRoomLimit;

void fail(DumpStream* s, Status status) {
  if (s->status.ok()) s->status = status;
}

// Hands on the first `length` bytes of the block and moves the rest down.
void hand_on(DumpStream* s, uint64_t length) {
  if (!s->status.ok() || length == 0) return;
  s->crc = crc64_update(s->crc, length, s->block);
  if (s->memory != nullptr) {
    dump_buffer_append(s->memory, reinterpret_cast<const char*>(s->block), static_cast<size_t>(length));
    if (s->memory->failed) fail(s, status_of(ErrorCode::out_of_memory));
  } else {
    const Status written = dump_file_write(&s->file, s->block, length);
    if (!written.ok()) fail(s, written);
  }
  if (!s->status.ok()) return;
  s->handed += length;
  s->used -= length;
  if (s->used != 0) std::memmove(s->block, s->block + length, s->used);
}

Status take_block(DumpStream* s) {
  s->block = static_cast<uint8_t*>(mem_alloc(kBlockBytes));
  if (s->block == nullptr) return status_of(ErrorCode::out_of_memory);
  return status_ok();
}

}  // namespace

Status dump_stream_to_file(DumpStream* stream, const char* path) {
  dump_stream_free(stream);
  Status status = take_block(stream);
  if (status.ok()) status = dump_file_begin(path, &stream->file);
  if (!status.ok()) {
    dump_stream_free(stream);
    stream->status = status;
  }
  return status;
}

Status dump_stream_to_memory(DumpStream* stream, DumpBuffer* memory) {
  dump_stream_free(stream);
  Status status = take_block(stream);
  stream->memory = memory;
  if (!status.ok()) stream->status = status;
  return status;
}

uint8_t* dump_stream_room(DumpStream* stream, uint64_t more) {
  if (!stream->status.ok() || stream->block == nullptr) return nullptr;
  if (more > kDumpStreamRoomLimit) {
    fail(stream, status_of(ErrorCode::too_large));
    return nullptr;
  }
  while (stream->used >= kDumpStreamWriteBytes && stream->status.ok()) hand_on(stream, kDumpStreamWriteBytes);
  if (!stream->status.ok()) return nullptr;
  return stream->block + stream->used;
}

void dump_stream_commit(DumpStream* stream, uint64_t written) {
  if (!stream->status.ok() || stream->block == nullptr) return;
  stream->used += written;
}

void dump_stream_put(DumpStream* stream, const void* bytes, uint64_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const uint64_t piece = length < kDumpStreamWriteBytes ? length : kDumpStreamWriteBytes;
    uint8_t* to = dump_stream_room(stream, piece);
    if (to == nullptr) return;
    std::memcpy(to, from, piece);
    dump_stream_commit(stream, piece);
    from += piece;
    length -= piece;
  }
}

uint64_t dump_stream_crc(const DumpStream& stream) {
  if (stream.block == nullptr) return ~stream.crc;
  return ~crc64_update(stream.crc, stream.used, stream.block);
}

Status dump_stream_finish(DumpStream* stream) {
  hand_on(stream, stream->used);
  if (!stream->status.ok()) return stream->status;
  if (stream->memory != nullptr) return status_ok();
  const Status finished = dump_file_finish(&stream->file);
  if (!finished.ok()) fail(stream, finished);
  return finished;
}

void dump_stream_free(DumpStream* stream) {
  mem_free(stream->block);
  dump_file_abandon(&stream->file);
  *stream = DumpStream{};
}

}  // namespace zeq
