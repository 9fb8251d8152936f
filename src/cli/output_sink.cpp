#include "cli/output_sink.h"

#include <cstdlib>

namespace zeq {
namespace {

constexpr size_t kSinkBytes = 1u << 20;
constexpr size_t kHeldMemoryBytes = 4u << 20;

}  // namespace

OutputSink::~OutputSink() { std::free(data); }

bool sink_flush(OutputSink& sink) {
  if (!sink.failed && sink.used != 0 && !sink.drain(sink.target, sink.data, sink.used)) sink.failed = true;
  sink.used = 0;
  return !sink.failed;
}

void sink_write_slow(OutputSink& sink, const char* bytes, size_t length) {
  if (sink.failed) return;
  if (sink.data == nullptr) {
    sink.data = static_cast<char*>(std::malloc(kSinkBytes));
    if (sink.data == nullptr) {
      sink.failed = true;
      return;
    }
    sink.capacity = kSinkBytes;
  }
  if (!sink_flush(sink)) return;
  if (length >= sink.capacity) {
    if (!sink.drain(sink.target, bytes, length)) sink.failed = true;
    return;
  }
  std::memcpy(sink.data, bytes, length);
  sink.used = length;
}

HeldOutput::~HeldOutput() {
  std::free(memory);
  if (spill != nullptr) std::fclose(spill);
}

bool drain_to_held(void* target, const char* bytes, size_t length) {
  HeldOutput& held = *static_cast<HeldOutput*>(target);
  if (held.spill == nullptr && length <= kHeldMemoryBytes - held.used) {
    if (held.memory == nullptr) {
      held.memory = static_cast<char*>(std::malloc(kHeldMemoryBytes));
      if (held.memory == nullptr) return false;
      held.capacity = kHeldMemoryBytes;
    }
    std::memcpy(held.memory + held.used, bytes, length);
    held.used += length;
    return true;
  }
  if (held.spill == nullptr) held.spill = std::tmpfile();
  if (held.spill == nullptr || std::fwrite(bytes, 1, length, held.spill) != length) {
    held.spill_failed = true;
    return false;
  }
  return true;
}

bool held_copy_to(HeldOutput& held, std::FILE* out) {
  // The temporary file's last bytes land before a byte goes out: a disk that
  // fills at that flush leaves nothing printed.
  if (held.spill != nullptr && (std::fflush(held.spill) != 0 || std::fseek(held.spill, 0, SEEK_SET) != 0)) {
    held.spill_failed = true;
    return false;
  }
  if (held.used != 0 && std::fwrite(held.memory, 1, held.used, out) != held.used) return false;
  if (held.spill == nullptr) return true;
  char piece[1u << 16];
  for (;;) {
    const size_t n = std::fread(piece, 1, sizeof piece, held.spill);
    if (n != 0 && std::fwrite(piece, 1, n, out) != n) return false;
    if (n < sizeof piece) {
      if (std::ferror(held.spill) == 0) return true;
      held.spill_failed = true;
      return false;
    }
  }
}

void report_held_failure(const HeldOutput& held) {
  std::fputs(held.spill_failed ? "zeq: cannot hold the result in a temporary file\n" : "zeq: out of memory\n", stderr);
}

}  // namespace zeq
