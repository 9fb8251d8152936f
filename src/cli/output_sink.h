// Where the result writers put their bytes: a buffer handed on to a drain
// each time it fills, so that a result of any size is written in large
// pieces with no per-cell stream call. A failed drain (or a refused buffer)
// marks the sink failed and every later byte is dropped; the owner looks at
// the mark once at the end.
//
// HeldOutput is a drain that keeps everything until it is known to be
// whole: in memory up to a few MiB, past that in an unnamed temporary file,
// so that a failure half way prints nothing and a large result does not
// grow the process.
//
// Threads: one thread per sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zeq {

struct OutputSink {
  using Drain = bool (*)(void* target, const char* bytes, size_t length);
  OutputSink(Drain drain, void* target) : drain(drain), target(target) {}
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  ~OutputSink();

  Drain drain;
  void* target;
  char* data = nullptr;  // malloc'd on first use
  size_t used = 0;
  size_t capacity = 0;
  bool failed = false;
};

// Hands the buffered bytes to the drain; false once the sink failed.
bool sink_flush(OutputSink& sink);
// Out of line: the slow step of sink_write.
void sink_write_slow(OutputSink& sink, const char* bytes, size_t length);

inline void sink_write(OutputSink& sink, const char* bytes, size_t length) {
  if (sink.capacity - sink.used >= length) {
    if (length != 0) std::memcpy(sink.data + sink.used, bytes, length);
    sink.used += length;
    return;
  }
  sink_write_slow(sink, bytes, length);
}
inline void sink_put(OutputSink& sink, char c) {
  if (sink.used < sink.capacity) {
    sink.data[sink.used++] = c;
    return;
  }
  sink_write_slow(sink, &c, 1);
}

struct HeldOutput {
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  ~HeldOutput();

  char* memory = nullptr;  // malloc'd
  size_t used = 0;
  size_t capacity = 0;
  std::FILE* spill = nullptr;  // once the memory part is full
  bool spill_failed = false;   // the temporary file could not be made or written
};

// The drain of a HeldOutput (the target is the HeldOutput).
bool drain_to_held(void* held, const char* bytes, size_t length);
// Everything held, in order, written to the stream; false on a read or
// write error (spill_failed set when it was the temporary file's, and then
// nothing was written).
bool held_copy_to(HeldOutput& held, std::FILE* out);
// The line on standard error for a holding that failed: memory refused, or
// the temporary file not made, written or read back (a full disk is no
// shortage of memory).
void report_held_failure(const HeldOutput& held);

}  // namespace zeq
