// LZ4 block encode and decode of 256 KiB pages beside liblz4, and the cost of
// reading a stored page (decode, un-transpose, CRC-32 check), on made-up
// pages and on the stored pages of the analytics benchmark's events table.
//
// Both decoders run on the same blocks (made by liblz4's default compressor,
// and by ours), so the figures compare decoders, not compressors. The
// "ratio" counter is compressed bytes over input bytes. On a loaded machine,
// compare in one run with the repetitions interleaved, e.g.
//   taskset -c 3 bench_lz4_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/checksum.h"
#include "events_data.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "storage/frames.h"
#include "storage/lz4_block.h"
#include "storage/page_codec.h"

#if defined(ZEQ_HAVE_LZ4)
#include <lz4.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
// Bytes in each made-up input. Other benchmarks cut smaller pieces from such a buffer
// (make_data_page copies its rows from it, BM_Transpose reads a record area), so it must stay at
// least as long as the largest of those pieces.
constexpr size_t kInput = 262144;

// The values serve both as benchmark arguments and as indexes into the names in shape_label. A new
// shape needs the next number, a name at the same index, its own branch in make_input and
// kLastShape moved to it; without a branch it would get the random bytes of the final else.
enum Shape : int64_t { kText = 0, kNumeric = 1, kRandom = 2, kRuns = 3, kBinary = 4 };
constexpr int64_t kLastShape = kBinary;

const char* shape_label(int64_t s) {
  static const char* names[] = {"text", "numeric", "random", "long runs", "machine code"};
  return s >= 0 && s <= kLastShape ? names[s] : "?";
}

// The generator starts from a fixed seed at each call, so two benchmarks that ask for the same
// generated shape work on identical bytes and their figures can be compared. The machine code
// shape depends on the library installed as well.
Bytes make_input(int64_t shape) {
  Bytes out(kInput);
  std::mt19937 rng(42);
  if (shape == kText) {
    static const char* words[] = {"select ", "from ",    "orders ", "where ",   "customer ", "= ",         "'Smith' ",
                                  "and ",    "total ",   "> ",      "100.50 ",  "order by ", "date;\n",    "Lisbon ",
                                  "Porto ",  "invoice ", "paid ",   "shipped ", "pending ",  "2024-03-11 "};
    size_t i = 0;
    // Both loops test the buffer's end, so the last word is cut short where the page is full.
    while (i < out.size()) {
      const char* w = words[rng() % 20];
      for (size_t k = 0; w[k] != 0 && i < out.size(); ++k) out[i++] = static_cast<uint8_t>(w[k]);
    }
  } else if (shape == kNumeric) {
    // Rows of 40 bytes: an increasing id, a price with a few distinct
    // values, a date near another, a flag and a short code.
    uint64_t id = 1;
    uint32_t day = 2460000;
    // Only whole rows are written: 262,144 / 40 gives 6,553 rows, or 262,120 bytes, and the last
    // 24 bytes keep the zeros the vector started with. Within a row the fields end at byte 29, so
    // bytes 29 to 39 are zero as well.
    for (size_t at = 0; at + 40 <= out.size(); at += 40) {
      id += 1 + rng() % 3;
      day += rng() % 2;
      // Fifty values, 100 apart. The largest addition is 4,900 (0x1324), so only the two low bytes
      // differ from row to row and the six above them repeat.
      const uint64_t price = 0x31C0000000000000ull + 100 * (rng() % 50);
      std::memcpy(&out[at], &id, 8);
      std::memcpy(&out[at + 8], &price, 8);
      std::memcpy(&out[at + 16], &day, 4);
      out[at + 20] = static_cast<uint8_t>(rng() % 2);
      // The length and the text start at odd offsets (21 and 23), so they are copied with memcpy
      // and not stored through a wider pointer.
      const uint16_t code_len = 6;
      std::memcpy(&out[at + 21], &code_len, 2);
      std::memcpy(&out[at + 23], rng() % 2 ? "PT-LIS" : "PT-OPO", 6);
    }
  } else if (shape == kRuns) {
    // Runs of one byte, 20 to 2,000 long, as sparse pages and padding give.
    size_t i = 0;
    while (i < out.size()) {
      const size_t run = 20 + rng() % 1981;
      // About one run in four is forced to zero bytes; the others take the low byte of a new
      // random number. The last run is cut at the end of the buffer.
      const uint8_t value = rng() % 4 == 0 ? 0 : static_cast<uint8_t>(rng());
      for (size_t k = 0; k < run && i < out.size(); ++k) out[i++] = value;
    }
  } else if (shape == kBinary) {
    // Machine code: the executable part of the C++ runtime library this
    // program has mapped, 64 KiB into it (our own binary is too small to fill
    // a page). Random bytes make up what cannot be read.
    size_t got = 0;
    // If the map list cannot be opened, got stays 0 and the whole buffer is filled with random
    // bytes further down.
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
      char line[512];
      unsigned long long offset = 0;
      char perms[8] = {};
      char path[400] = {};
      while (std::fgets(line, sizeof(line), maps) != nullptr) {
        path[0] = 0;
        // The address range, device and inode are skipped, so three conversions mean permissions,
        // offset and path were all found. A mapping without a path gives two and is passed over.
        // The third permission letter is 'x' for an executable segment such as "r-xp". The widths
        // 7 and 399 leave room for the closing zero in the two arrays.
        if (std::sscanf(line, "%*x-%*x %7s %llx %*s %*s %399s", perms, &offset, path) == 3 && perms[2] == 'x' &&
            std::strstr(path, "libstdc++") != nullptr) {
          if (FILE* lib = std::fopen(path, "rb")) {
            // The offset from the map line is where the segment starts in the library's file, so
            // the bytes are read from disk and not from memory. An offset of 0x9a000, for example,
            // leads to a read at 0xaa000.
            if (std::fseek(lib, static_cast<long>(offset) + 65536, SEEK_SET) == 0)
              got = std::fread(out.data(), 1, out.size(), lib);
            std::fclose(lib);
          }
          // The first matching segment ends the search, whether or not its file could be read.
          break;
        }
      }
      std::fclose(maps);
    }
    // Starts where the read stopped, so a short read keeps its real bytes and only the rest is
    // random.
    for (size_t i = got; i < out.size(); ++i) out[i] = static_cast<uint8_t>(rng());
  } else {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// LZ4 data that does not compress grows by about one length byte for each 255 literals plus a few
// bytes of framing. For 262,144 bytes the buffer is 262,144 + 1,028 + 16 = 263,188 bytes, and is
// then cut to the length the compressor returns.
Bytes zeq_block(const Bytes& in) {
  Bytes out(in.size() + in.size() / 255 + 16);
  out.resize(zeq::lz4_compress(in.size(), in.data(), out.size(), out.data()));
  return out;
}

// The output buffer is allocated once, outside the timed loop. The length of the last pass is kept
// for the ratio; the input is the same in each pass. The rate counts input bytes, not compressed
// ones.
void BM_ZeqCompress(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  Bytes out(in.size() + in.size() / 255 + 16);
  uint64_t n = 0;
  for (auto _ : state) {
    n = zeq::lz4_compress(in.size(), in.data(), out.size(), out.data());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  state.SetLabel(shape_label(state.range(0)));
}

// The block is made before the loop, so only decoding is timed. The rate counts decoded bytes,
// which keeps shapes with very different ratios comparable.
void BM_ZeqDecompressOwnBlock(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  const Bytes block = zeq_block(in);
  Bytes out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::lz4_decompress(block.size(), block.data(), out.size(), out.data()));
    // Makes the compiler treat the decoded bytes as read, so it cannot drop the writes to the
    // buffer.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.SetLabel(shape_label(state.range(0)));
}

#if defined(ZEQ_HAVE_LZ4)

// With LZ4_compressBound bytes of room, LZ4_compress_default cannot run out of output space, so
// its result is the length of a complete block. The casts to int are fine for inputs of kInput
// bytes.
Bytes lz4_block(const Bytes& in) {
  Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
  out.resize(LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(in.size()), static_cast<int>(out.size())));
  return out;
}

void BM_Liblz4Compress(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  Bytes out(LZ4_compressBound(static_cast<int>(in.size())));
  int n = 0;
  for (auto _ : state) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                             static_cast<int>(in.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  state.SetLabel(shape_label(state.range(0)));
}

// Decodes the same blocks as BM_Liblz4DecompressLiblz4Block, so for one shape the two rates differ
// by the decoder alone.
void BM_ZeqDecompressLiblz4Block(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  const Bytes block = lz4_block(in);
  Bytes out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::lz4_decompress(block.size(), block.data(), out.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.SetLabel(shape_label(state.range(0)));
}

void BM_Liblz4DecompressLiblz4Block(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  const Bytes block = lz4_block(in);
  Bytes out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                                 reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                                 static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.SetLabel(shape_label(state.range(0)));
}

// The counterpart of BM_ZeqDecompressOwnBlock: the same blocks from our compressor, decoded by
// liblz4. Set against BM_Liblz4DecompressLiblz4Block, it shows how the choice of compressor
// affects liblz4's decoding speed.
void BM_Liblz4DecompressZeqBlock(benchmark::State& state) {
  const Bytes in = make_input(state.range(0));
  const Bytes block = zeq_block(in);
  Bytes out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                                 reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                                 static_cast<int>(out.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.SetLabel(shape_label(state.range(0)));
}

// DenseRange includes both ends, so each of these runs once for each of the five shapes, 0 to 4.
BENCHMARK(BM_Liblz4Compress)->DenseRange(0, kLastShape);
BENCHMARK(BM_ZeqDecompressLiblz4Block)->DenseRange(0, kLastShape);
BENCHMARK(BM_Liblz4DecompressLiblz4Block)->DenseRange(0, kLastShape);
BENCHMARK(BM_Liblz4DecompressZeqBlock)->DenseRange(0, kLastShape);

#endif

BENCHMARK(BM_ZeqCompress)->DenseRange(0, kLastShape);
BENCHMARK(BM_ZeqDecompressOwnBlock)->DenseRange(0, kLastShape);

// A data page of 40-byte rows filled to the given length, as the table layer
// writes it.
Bytes make_data_page(uint64_t used) {
  const Bytes rows = make_input(kNumeric);
  Bytes page(zeq::kPageBytes, 0);
  // The used length includes the page head, so it must not be below kPageHeadBytes, or the
  // unsigned subtraction wraps. The division drops a partial row, and the page after the last
  // whole row stays zero.
  const uint64_t records = (used - zeq::kPageHeadBytes) / 40;
  std::memcpy(page.data() + zeq::kPageHeadBytes, rows.data(), records * 40);
  // The record count goes in low byte first: 300 (0x012C) is stored as 0x2C, then 0x01.
  page[0] = static_cast<uint8_t>(records);
  page[1] = static_cast<uint8_t>(records >> 8);
  // The row length. It must agree with the 40 in the record count above and with the rows
  // make_input lays out.
  page[2] = 40;
  page[zeq::page_head::kind] = zeq::kPageKindData;
  return page;
}

// Stored page -> checked page image: decompress, un-transpose, CRC-32.
void BM_PageRead(benchmark::State& state) {
  const Bytes page = make_data_page(static_cast<uint64_t>(state.range(0)));
  Bytes scratch(zeq::kCodecScratchBytes);
  zeq::EncodedPage e;
  // A page the encoder left uncompressed would have no LZ4 block to decode, so the benchmark stops
  // here and reports no misleading figure.
  if (!zeq::encode_page(&e, page, true, scratch).ok() || !e.compressed) {
    state.SkipWithError("the page did not compress");
    return;
  }
  // The encoder's result is a pointer and a length; the stored bytes are copied into a buffer of
  // exactly that length, which is what the decoder gets.
  const Bytes image(e.data, e.data + e.length);
  zeq::CatalogEntry entry;
  entry.kind = zeq::kPageKindData;
  // Taken over the whole original page, zero tail included, so the check in the loop passes only
  // if the decoder gives back the full page and not just the used part.
  entry.crc = zeq::crc32(page.data(), zeq::kPageBytes);
  Bytes work(zeq::kPageBytes);
  Bytes out(zeq::kPageBytes);
  for (auto _ : state) {
    // Decoding and the CRC are both inside the timed loop, and the CRC is computed only when
    // decoding succeeded. The 0 is the page number.
    const bool ok = zeq::page_decode(image, e.stride, work, out) && zeq::page_crc_ok(entry, 0, out);
    if (!ok) {
      state.SkipWithError("the page did not read back");
      return;
    }
    benchmark::ClobberMemory();
  }
  // Counts a whole page per pass even when only part of it holds rows, so the rate for the
  // half-filled page includes its easily compressed zero tail.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zeq::kPageBytes));
  state.counters["ratio"] = static_cast<double>(e.length) / static_cast<double>(zeq::kPageBytes);
}
BENCHMARK(BM_PageRead)->Arg(131064)->Arg(262104);

// The compressed data pages of an events table of 200,000 rows as the
// analytics benchmark builds it, read back from its file.
struct StoredPage {
  // The page's index in the catalog, kept because the CRC check takes it.
  uint32_t number = 0;
  // A copy of the catalog entry, since the database is closed before the benchmarks use it.
  zeq::CatalogEntry entry;
  Bytes image;
};

const std::vector<StoredPage>& events_pages() {
  // Runs once, at the first call, and later benchmarks share the result. A failure is kept too:
  // the list is then empty, and decode_events_pages reports an error for each benchmark that uses
  // it.
  static const std::vector<StoredPage> pages = [] {
    std::vector<StoredPage> out;
    const std::string path = zeq_bench::scratch_path("lz4_events.zeq");
    zeq::Database db;
    if (!zeq::create_database(path.c_str(), &db).ok()) return out;
    uint16_t table = 0;
    if (zeq_bench::build_events_table(db, 200000, &table)) {
      const zeq::CatalogVersion* version = db.catalog.current;
      for (uint32_t p = 0; p < version->entry_count; ++p) {
        const zeq::CatalogEntry* e = zeq::cat_get(version, p);
        // Keeps only data pages that are stored compressed; the LZ4 decoders could not be run on
        // the others.
        if (e == nullptr || e->kind != zeq::kPageKindData || e->compressed == 0 || e->stored_length == 0) continue;
        StoredPage s;
        s.number = p;
        s.entry = *e;
        s.image.resize(e->stored_length);
        const zeq::Outcome<uint64_t> read = zeq::file_read_at(db.file,
                                                              zeq::frame_offset(e->frame_page, e->slot, e->size_class),
                                                              s.image.data(), e->stored_length);
        // A page that fails to read, or comes back short, is left out. The "pages" counter shows
        // how many remain.
        if (read.status.ok() && read.value == e->stored_length) out.push_back(std::move(s));
      }
    }
    zeq::close_database(db);
    return out;
  }();
  return pages;
}

// Decoded bytes per stored page, for the throughput figures.
template <typename Decode>
void decode_events_pages(benchmark::State& state, Decode decode) {
  // Common loop of the events benchmarks. Fetching the pages, which may build the table, comes
  // before the timed loop. The callback gets a stored page and two page-sized buffers, and returns
  // false to end the benchmark with an error.
  const std::vector<StoredPage>& pages = events_pages();
  if (pages.empty()) {
    state.SkipWithError("no compressed events pages");
    return;
  }
  uint64_t stored = 0;
  for (const StoredPage& p : pages) stored += p.image.size();
  Bytes work(zeq::kPageBytes);
  Bytes out(zeq::kPageBytes);
  size_t next = 0;
  for (auto _ : state) {
    if (!decode(pages[next], work, out)) {
      state.SkipWithError("a page did not decode");
      return;
    }
    benchmark::ClobberMemory();
    // One page per pass, returning to the first after the last: three pages go 0, 1, 2, 0. The
    // time per pass is therefore an average over pages of different stored lengths.
    next = next + 1 == pages.size() ? 0 : next + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zeq::kPageBytes));
  state.counters["pages"] = static_cast<double>(pages.size());
  // The ratio covers the whole set of pages, not the last one decoded.
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(pages.size() * zeq::kPageBytes);
}

void BM_EventsZeqDecompress(benchmark::State& state) {
  // Only the LZ4 step. The result stays transposed in the work buffer and the second buffer is not
  // used. A negative result means failure.
  decode_events_pages(state, [](const StoredPage& p, Bytes& work, Bytes&) {
    return zeq::lz4_decompress(p.image.size(), p.image.data(), work.size(), work.data()) >= 0;
  });
}
BENCHMARK(BM_EventsZeqDecompress);

#if defined(ZEQ_HAVE_LZ4)
// Same pages, order and loop as BM_EventsZeqDecompress, so the two figures differ by the decoder.
void BM_EventsLiblz4Decompress(benchmark::State& state) {
  decode_events_pages(state, [](const StoredPage& p, Bytes& work, Bytes&) {
    return LZ4_decompress_safe(reinterpret_cast<const char*>(p.image.data()), reinterpret_cast<char*>(work.data()),
                               static_cast<int>(p.image.size()), static_cast<int>(work.size())) >= 0;
  });
}
BENCHMARK(BM_EventsLiblz4Decompress);
#endif

// A page read as the table layer reads it: decode, then the two checks.
void BM_EventsPageRead(benchmark::State& state) {
  decode_events_pages(state, [](const StoredPage& p, Bytes& work, Bytes& out) {
    // The order matters: the checks read the buffer that decoding fills, and && skips them when it
    // fails.
    return zeq::page_decode(p.image, p.entry.stride, work, out) && zeq::page_crc_ok(p.entry, p.number, out) &&
           zeq::page_head_ok(p.entry, out);
  });
}
BENCHMARK(BM_EventsPageRead);

// Decompress and un-transpose alone, without the CRC-32 check.
void BM_PageDecode(benchmark::State& state) {
  // The page is prepared just as in BM_PageRead, so the gap between the two times is the cost of
  // the CRC check.
  const Bytes page = make_data_page(static_cast<uint64_t>(state.range(0)));
  Bytes scratch(zeq::kCodecScratchBytes);
  zeq::EncodedPage e;
  if (!zeq::encode_page(&e, page, true, scratch).ok() || !e.compressed) {
    state.SkipWithError("the page did not compress");
    return;
  }
  const Bytes image(e.data, e.data + e.length);
  Bytes work(zeq::kPageBytes);
  Bytes out(zeq::kPageBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::page_decode(image, e.stride, work, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zeq::kPageBytes));
}
BENCHMARK(BM_PageDecode)->Arg(131064)->Arg(262104);

// The record area of a full page transposed by stride (first argument), as
// the encoder does (second argument 0) and back, as the decoder does (1).
void BM_Transpose(benchmark::State& state) {
  const uint64_t stride = static_cast<uint64_t>(state.range(0));
  const uint64_t records = zeq::kPageRecordAreaBytes / stride;
  // Rounded down to whole records. Where the stride does not divide the record area, the bytes
  // left over are not moved and not counted in the rate.
  const uint64_t area = records * stride;
  // The input serves as plain bytes here, whatever the stride and direction. Transposing moves
  // bytes without looking at them, so the way back needs no input that was really transposed.
  const Bytes in = make_input(kNumeric);
  Bytes out(area);
  const bool back = state.range(1) != 0;
  for (auto _ : state) {
    const std::span<const uint8_t> from(in.data(), area);
    // Going forward, rows of stride bytes become rows of records bytes, one for each byte
    // position; going back swaps the two. Three records of two bytes, a0 a1 b0 b1 c0 c1, become a0
    // b0 c0 a1 b1 c1.
    const bool ok = back ? zeq::transpose_bytes(from, records, out, stride, stride, records)
                         : zeq::transpose_bytes(from, stride, out, records, records, stride);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(area));
}
// Six strides in both directions make twelve runs.
BENCHMARK(BM_Transpose)->ArgsProduct({{34, 40, 37, 85, 100, 613}, {0, 1}});

// The ceiling for both: one 256 KiB copy within the cache.
void BM_Memcpy(benchmark::State& state) {
  const Bytes in = make_input(kRandom);
  Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Memcpy);

// The same page written: used length, transposition, compression.
void BM_PageEncode(benchmark::State& state) {
  const Bytes page = make_data_page(static_cast<uint64_t>(state.range(0)));
  Bytes scratch(zeq::kCodecScratchBytes);
  for (auto _ : state) {
    // A new result object for each pass, while the scratch buffer is allocated once, outside the
    // timing.
    zeq::EncodedPage e;
    benchmark::DoNotOptimize(zeq::encode_page(&e, page, true, scratch));
    benchmark::DoNotOptimize(e.length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zeq::kPageBytes));
}
BENCHMARK(BM_PageEncode)->Arg(131064)->Arg(262104);

}  // namespace
