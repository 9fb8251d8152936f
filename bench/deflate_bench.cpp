// Our deflate beside zlib's at level 6 on the same inputs: worksheet-like
// text, the repository's own sources, random bytes and long runs. Every
// iteration compresses with both, one after the other, so that a busy
// machine slows both alike; the counters give input MB/s of each, ours over
// zlib's speed ("ratio") and our size over zlib's ("size_ratio").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "loader/zip/deflate.h"
#include "zlib_peer.h"

#if defined(ZEQ_HAVE_ZLIB)
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Compresses the same 16 MiB input with zeq's encoder and with zlib, and reports speed and size of
// each. input_for builds an input on first use and keeps it, so generation stays outside the timed
// loop. Three clock readings per iteration split the time between the two encoders, and the sums
// become the counters at the end. All of it is compiled only when ZEQ_HAVE_ZLIB is defined.
constexpr size_t kInputBytes = 16u << 20;

// 0: worksheet rows as our export writes them; 1: the engine's sources,
// repeated; 2: random bytes; 3: long runs of one byte.
Bytes input_of(int kind) {
  std::mt19937 rng(11);
  Bytes out;
  // The extra 1024 bytes take the overshoot of the last worksheet row without a reallocation.
  out.reserve(kInputBytes + 1024);
  if (kind == 0) {
    for (uint32_t r = 2; out.size() < kInputBytes; ++r) {
      const std::string n = std::to_string(r);
      const std::string row = "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r - 1) +
                              "</v></c><c r=\"B" + n + "\" s=\"1\"><v>45" + std::to_string(rng() % 1000) + "." +
                              std::to_string(rng() % 100000) + "</v></c><c r=\"C" + n + "\"><v>" +
                              std::to_string(rng() % 100000) + "</v></c><c r=\"D" + n +
                              "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">kind_" + std::to_string(rng() % 100) +
                              "</t></is></c></row>";
      out.insert(out.end(), row.begin(), row.end());
    }
  } else if (kind == 1) {
    std::string all;
    // The tree beside this file, found from the executable (build/<preset>/bench/) or the working folder.
    std::error_code error;
    // The executable's folder is bench, so three steps up from it reach the folder that holds
    // build and src. A failed read leaves the path empty instead of throwing.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path root;
    for (const std::filesystem::path& candidate :
         {exe.parent_path() / ".." / ".." / ".." / "src", std::filesystem::path("src")}) {
      // Asking for a loader folder inside keeps an unrelated src folder from being taken.
      if (std::filesystem::is_directory(candidate / "loader", error)) {
        root = candidate;
        break;
      }
    }
    std::vector<std::filesystem::path> files;
    if (!root.empty()) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root, error)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    }
    // Directory iteration has no set order, so sorting keeps the input the same from run to run
    // over the same tree.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    // With nothing to append, the fill loop below would never end.
    if (all.empty()) all = "no sources found";
    while (out.size() < kInputBytes) out.insert(out.end(), all.begin(), all.end());
  } else if (kind == 2) {
    for (size_t i = 0; i < kInputBytes; ++i) out.push_back(static_cast<uint8_t>(rng()));
  } else {
    while (out.size() < kInputBytes) out.insert(out.end(), 1000 + rng() % 5000, static_cast<uint8_t>(rng() % 4));
  }
  // Cuts off what the last append added beyond the limit, so each kind has exactly the length the
  // MB/s figures assume.
  out.resize(kInputBytes);
  return out;
}

// The kind must be 0 to 3, the range registered below, as it indexes the array unchecked.
const Bytes& input_for(int kind) {
  static Bytes inputs[4];
  if (inputs[kind].empty()) inputs[kind] = input_of(kind);
  return inputs[kind];
}

const char* kind_name(int kind) {
  return kind == 0 ? "worksheet" : kind == 1 ? "sources" : kind == 2 ? "random" : "runs";
}

// Drops the output and adds its length to the counter behind user, so our compressed size is known
// without storing the bytes.
int count_sink(void* user, const uint8_t*, uint64_t length) {
  *static_cast<uint64_t*>(user) += length;
  return 0;
}

void BM_Deflate(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Bytes& input = input_for(kind);
  // One encoder serves all iterations, and deflate_reset starts it afresh each time, so its
  // allocation is not timed.
  auto encoder = std::make_unique<zeq::DeflateState>();
  double ours = 0, theirs = 0;
  uint64_t our_size = 0, zlib_size = 0;
  for (auto _ : state) {
    const Clock::time_point a = Clock::now();
    uint64_t size = 0;
    zeq::deflate_reset(*encoder, &count_sink, &size);
    const bool ok = zeq::deflate_write(*encoder, input.data(), input.size()) && zeq::deflate_finish(*encoder);
    const Clock::time_point b = Clock::now();
    const Bytes peer = zeq_bench::raw_deflate(input, 6);
    const Clock::time_point c = Clock::now();
    // Returning here also skips the divisions below, whose time and size totals may still be zero.
    if (!ok || peer.empty()) {
      state.SkipWithError("deflate failed");
      return;
    }
    our_size = size;
    zlib_size = peer.size();
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  const double mb = static_cast<double>(state.iterations()) * kInputBytes / 1e6;
  state.counters["zeq_MBps"] = mb / ours;
  state.counters["zlib_MBps"] = mb / theirs;
  // Time over time for equal input, so 2 means ours ran twice as fast; for size_ratio, below 1
  // means our output is smaller.
  state.counters["ratio"] = theirs / ours;
  state.counters["size_ratio"] = static_cast<double>(our_size) / static_cast<double>(zlib_size);
  state.SetLabel(std::string(kind_name(kind)) + ", ours " + std::to_string(our_size / 1024) + " KiB, zlib " +
                 std::to_string(zlib_size / 1024) + " KiB");
  // Counts the input twice because each iteration compresses it with both encoders.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kInputBytes));
}
BENCHMARK(BM_Deflate)->DenseRange(0, 3)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
#endif
