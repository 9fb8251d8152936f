// Our inflate beside zlib's on the same raw DEFLATE streams: worksheet-like
// text, random bytes and long runs, each deflated by zlib at levels 1, 6 and
// 9. Every iteration decodes the stream with both, one after the other, so
// that a busy machine slows both alike; the counters give output MB/s of
// each and ours over zlib's ("ratio"). The resumable mode is timed the same
// way through a 1 MiB sliding buffer, as the sheet reader drives it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/zip/inflate.h"
#include "zlib_peer.h"

#if defined(ZEQ_HAVE_ZLIB)
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kInputBytes = 16u << 20;

// 0: rows of a worksheet as openpyxl writes them; 1: random bytes of 64
// values (literals only, six bits of entropy each); 2: runs with matches
// near the window's far end and overlapping short distances.
Bytes input_of(int kind) {
  std::mt19937 rng(11);
  Bytes out;
  out.reserve(kInputBytes + 512);
  if (kind == 0) {
    std::string row;
    for (uint32_t r = 2; out.size() < kInputBytes; ++r) {
      const std::string n = std::to_string(r);
      row = "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"n\"><v>" + std::to_string(r - 1) + "</v></c><c r=\"B" + n +
            "\" s=\"1\" t=\"n\"><v>45" + std::to_string(rng() % 1000) + "." + std::to_string(rng()) +
            "</v></c><c r=\"C" + n + "\" t=\"n\"><v>" + std::to_string(rng() % 100000) + "</v></c><c r=\"D" + n +
            "\" t=\"inlineStr\"><is><t>kind_" + std::to_string(rng() % 100) + "</t></is></c><c r=\"E" + n +
            "\" t=\"n\"><v>" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100) + "</v></c></row>";
      out.insert(out.end(), row.begin(), row.end());
    }
  } else if (kind == 1) {
    for (size_t i = 0; i < kInputBytes; ++i) out.push_back(static_cast<uint8_t>(32 + rng() % 64));
  } else {
    for (size_t i = 0; i < kInputBytes; ++i) {
      const uint32_t pick = rng() % 16;
      out.push_back(i >= 32768 && pick < 12 ? out[i - 32768 + (pick % 3)]
                    : i >= 3 && pick < 15   ? out[i - 3]
                                            : static_cast<uint8_t>(rng() % 4));
    }
  }
  out.resize(kInputBytes);
  return out;
}

const Bytes& stream_for(int kind, int level) {
  static Bytes streams[3][10];
  Bytes& s = streams[kind][level];
  if (s.empty()) s = zeq_bench::raw_deflate(input_of(kind), level);
  return s;
}

const char* kind_name(int kind) { return kind == 0 ? "text" : kind == 1 ? "random" : "runs"; }

bool zlib_whole(const Bytes& stream, Bytes& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == kInputBytes;
  inflateEnd(&z);
  return ended;
}

// zlib through a 1 MiB buffer that slides as ours does, for the step figure.
bool zlib_sliding(const Bytes& stream, Bytes& buffer) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  const bool ended = rc == Z_STREAM_END && z.total_out == kInputBytes;
  inflateEnd(&z);
  return ended;
}

bool zeq_sliding(const Bytes& stream, Bytes& buffer) {
  zeq::InflateState s;
  s.input = stream.data();
  s.input_length = stream.size();
  uint64_t fill = 0;
  while (s.done == 0) {
    if (!zeq::inflate_step(s, buffer.data(), buffer.size(), &fill).ok()) return false;
    if (fill > zeq::kInflateWindow) {
      std::memmove(buffer.data(), buffer.data() + fill - zeq::kInflateWindow, zeq::kInflateWindow);
      fill = zeq::kInflateWindow;
    }
  }
  return s.total_output == kInputBytes;
}

void report(benchmark::State& state, double ours, double theirs, int kind, const Bytes& stream) {
  const double mb = static_cast<double>(state.iterations()) * kInputBytes / 1e6;
  state.counters["zeq_MBps"] = mb / ours;
  state.counters["zlib_MBps"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
  state.SetLabel(std::string(kind_name(kind)) + ", " + std::to_string(stream.size() / 1024) + " KiB deflated");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kInputBytes));
}

// Args: input kind, zlib level.
void BM_InflateWhole(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Bytes& stream = stream_for(kind, static_cast<int>(state.range(1)));
  Bytes theirs_out(kInputBytes + 16);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const Clock::time_point a = Clock::now();
    uint8_t* out = nullptr;
    uint64_t length = 0;
    const bool ok = zeq::inflate_to_buffer(stream.data(), stream.size(), kInputBytes, 0, &out, &length).ok() &&
                    length == kInputBytes;
    zeq::mem_free(out);
    const Clock::time_point b = Clock::now();
    const bool peer_ok = zlib_whole(stream, theirs_out);
    const Clock::time_point c = Clock::now();
    if (!ok || !peer_ok) {
      state.SkipWithError("inflate failed");
      return;
    }
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  report(state, ours, theirs, kind, stream);
}
BENCHMARK(BM_InflateWhole)
    ->ArgsProduct({{0, 1, 2}, {1, 6, 9}})
    ->ArgNames({"kind", "level"})
    ->Unit(benchmark::kMillisecond);

void BM_InflateStep(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Bytes& stream = stream_for(kind, 6);
  Bytes buffer(1u << 20), peer_buffer(1u << 20);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const Clock::time_point a = Clock::now();
    const bool ok = zeq_sliding(stream, buffer);
    const Clock::time_point b = Clock::now();
    const bool peer_ok = zlib_sliding(stream, peer_buffer);
    const Clock::time_point c = Clock::now();
    if (!ok || !peer_ok) {
      state.SkipWithError("inflate failed");
      return;
    }
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  report(state, ours, theirs, kind, stream);
}
BENCHMARK(BM_InflateStep)->Arg(0)->Arg(2)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
#endif
