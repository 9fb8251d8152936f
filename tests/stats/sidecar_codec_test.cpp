// The stored forms of the statistics and their container: payload layouts
// byte for byte, what a decoder refuses (page order, block counts, shares,
// slot counts), the veil's keystreams, and the header and directory checks
// of an image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/memory.h"
#include "stats/sidecar_codec.h"
#include "stats/sidecar_format.h"
#include "stats/stats_keys.h"
#include "stats/usage_image.h"

namespace zeq {
namespace {

// Payload bytes carry no alignment promise for the compiler, so the value is copied out with
// memcpy instead of read through a cast pointer. It comes in the host's byte order, and nothing
// checks that at + 4 stays inside the buffer: callers assert the length first.
uint32_t u32_at(const uint8_t* p, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
uint64_t u64_at(const uint8_t* p, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}
// Overwrites four bytes in place in host order, with no bounds check. The tests damage a count or
// an offset with it, and fix_header_crc stores the checksum through it.
void put_u32(uint8_t* p, uint64_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }

// What the sinks were given; the arrays that change owner are kept here.
struct Received {
  std::vector<KeySummary> keys;
  std::vector<TextSummary> texts;
  std::vector<GeoSummary> geos;
  uint8_t flags = 0;
  // Counted apart from the arrays because an accepted payload of no pages leaves the vectors as
  // empty as a refused one does. Only the count tells the two apart.
  uint32_t summaries_calls = 0;
  std::vector<uint16_t> filter_counts;
  std::vector<uint32_t> filter_firsts;
  uint32_t filter_total = 0;
  uint8_t folds = 0;
  uint32_t filter_calls = 0;
  std::vector<float> shares;
  std::vector<ColumnWorkloadSlot> slots;
};

// Binds the sinks to r through the context pointer, as the lambdas capture nothing. r must
// therefore outlive the decode call it is passed to. Sinks that are not set here keep the defaults
// of SidecarSinks.
SidecarSinks sinks_into(Received& r) {
  SidecarSinks s;
  s.context = &r;
  s.page_summaries = [](void* c, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t flags, KeySummary* keys,
                        TextSummary* texts, GeoSummary* geos, uint32_t n, uint64_t, uint32_t, uint32_t) {
    auto& r = *static_cast<Received*>(c);
    ++r.summaries_calls;
    r.flags = flags;
    if (keys != nullptr) r.keys.assign(keys, keys + n);
    if (texts != nullptr) r.texts.assign(texts, texts + n);
    if (geos != nullptr) r.geos.assign(geos, geos + n);
    // The arrays belong to the sink once it is called, so it copies what it needs first and frees
    // them here. Without these calls each accepted decode would leak.
    mem_free(keys);
    mem_free(texts);
    mem_free(geos);
  };
  s.value_filters = [](void* c, uint16_t, uint16_t, uint32_t n, uint32_t* firsts, uint16_t* counts, uint8_t* blocks,
                       uint32_t total, uint8_t folds) {
    auto& r = *static_cast<Received*>(c);
    // The page counts and first blocks are copied for comparison, while the block bytes are only
    // released. A test that wants to check the filters' contents has to copy blocks before the
    // frees below.
    ++r.filter_calls;
    r.filter_counts.assign(counts, counts + n);
    r.filter_firsts.assign(firsts, firsts + n);
    r.filter_total = total;
    r.folds = folds;
    mem_free(firsts);
    mem_free(counts);
    mem_free(blocks);
  };
  s.planner_memory = [](void* c, uint16_t, uint16_t, uint8_t, uint32_t, float share) {
    // Keeps the share alone, in order of arrival, so a skipped slot shows as a missing element and
    // not as a hole.
    static_cast<Received*>(c)->shares.push_back(share);
  };
  s.column_workload = [](void* c, const ColumnWorkloadSlot& slot) { static_cast<Received*>(c)->slots.push_back(slot); };
  return s;
}

// A key-form entry over the given page numbers (released by the caller).
ColumnStats key_entry(const std::vector<uint32_t>& pages) {
  ColumnStats e;
  e.table = 3;
  e.column = 1;
  e.form = kFormKey;
  e.type = 2;
  e.pages = static_cast<uint32_t>(pages.size());
  // The extra byte keeps the request above zero for an entry of no pages, which the page order
  // test encodes.
  e.keys = static_cast<KeySummary*>(mem_alloc(pages.size() * sizeof(KeySummary) + 1));
  for (size_t i = 0; i < pages.size(); ++i) {
    // Each page gets values of its own: least and greatest are 1 and 50, then 101 and 150, then
    // 201 and 250. Arrays stored in the wrong order or shifted by one page would therefore not
    // compare equal.
    e.keys[i] = KeySummary{pages[i], 0x1000u + static_cast<uint32_t>(i), 100 * i + 1, 100 * i + 50};
  }
  return e;
}

TEST(SidecarCodec, KeySummariesOfThreePagesLieAtFixedOffsets) {
  ColumnStats e = key_entry({7, 9, 12});
  e.build_ms = 42;
  e.last_use_day = 2461000;
  BlobWriter out;
  uint16_t kind = 0;
  ASSERT_TRUE(encode_page_summaries(out, e, &kind));
  EXPECT_EQ(kind, kBlobKeySummaries);
  // The structs are stored as one array per member, each starting at a multiple of 64 after a
  // 64-byte head. For three pages the page numbers fill 64 to 76, the stamps 128 to 140, the least
  // values 192 to 216 and the greatest 256 to 280. The payload ends with the last value, without
  // padding after it.
  ASSERT_EQ(out.length, 280u);
  const uint8_t* p = out.data;
  EXPECT_EQ(u32_at(p, 0), 1u);
  EXPECT_EQ(u32_at(p, 4), 3u);
  EXPECT_EQ(u64_at(p, 16), 42u);
  EXPECT_EQ(u32_at(p, 24), 2461000u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(u32_at(p, 64 + 4 * i), e.keys[i].page);
    EXPECT_EQ(u32_at(p, 128 + 4 * i), e.keys[i].stamp);
    EXPECT_EQ(u64_at(p, 192 + 8 * i), e.keys[i].least);
    EXPECT_EQ(u64_at(p, 256 + 8 * i), e.keys[i].greatest);
  }
  Received r;
  decode_page_summaries(kind, 3, 1, 2, p, out.length, nullptr, 0, sinks_into(r));
  ASSERT_EQ(r.keys.size(), 3u);
  EXPECT_EQ(std::memcmp(r.keys.data(), e.keys, 3 * sizeof(KeySummary)), 0);
  // One byte short of the last array: nothing.
  Received cut;
  // 279 bytes cut only the last byte of the third greatest value, yet the two whole pages before
  // it are not delivered either: a payload is taken entirely or not at all.
  decode_page_summaries(kind, 3, 1, 2, p, out.length - 1, nullptr, 0, sinks_into(cut));
  EXPECT_EQ(cut.summaries_calls, 0u);
  out.release();
  clear_entry(e);
}

TEST(SidecarCodec, PageNumbersMustRiseStrictly) {
  const struct {
    // A repeated number (5, 5) and a falling one (6, 5) are refused, while a jump from 6 to 9 is
    // fine. Page 0 may come first, and a list of no pages is valid too.
    std::vector<uint32_t> pages;
    bool accepted;
  } cases[] = {{{5, 5, 6}, false}, {{5, 6, 9}, true}, {{6, 5}, false}, {{0}, true}, {{}, true}};
  for (const auto& c : cases) {
    ColumnStats e = key_entry(c.pages);
    BlobWriter out;
    uint16_t kind = 0;
    // The encoder writes every one of these lists, ordered or not, so the refusals expected below
    // come from the decoder.
    ASSERT_TRUE(encode_page_summaries(out, e, &kind));
    Received r;
    decode_page_summaries(kind, 3, 1, 2, out.data, out.length, nullptr, 0, sinks_into(r));
    EXPECT_EQ(r.summaries_calls, c.accepted ? 1u : 0u) << c.pages.size() << " pages";
    out.release();
    clear_entry(e);
  }
}

// Builds a text entry with a different value in every member of a page and across neighbouring
// pages. The caller releases it with clear_entry.
ColumnStats text_entry(uint32_t pages) {
  ColumnStats e;
  e.table = 4;
  e.column = 2;
  e.form = kFormText;
  e.type = 4;
  e.bigrams = 1;
  e.pages = pages;
  // Widening pages first makes the product 64-bit, and the extra byte keeps the request above zero
  // when there are no pages.
  e.texts = static_cast<TextSummary*>(mem_alloc(uint64_t{pages} * sizeof(TextSummary) + 1));
  for (uint32_t i = 0; i < pages; ++i) {
    TextSummary s;
    s.page = i + 1;
    s.stamp = 77 + i;
    s.low_prefix[0] = 10 + i;
    s.low_prefix[1] = 20 + i;
    s.high_prefix[0] = 30 + i;
    s.high_prefix[1] = 40 + i;
    s.low_suffix = 50 + i;
    s.high_suffix = 60 + i;
    s.shortest = static_cast<uint16_t>(1 + i);
    s.longest = static_cast<uint16_t>(9 + i);
    // Fills the bigram bytes with 0x11 for the first page, 0x22 for the second and 0x33 for the
    // third. None is zero, so bigrams that a decoder left out can be told from stored ones.
    std::memset(s.bigrams, static_cast<int>(0x11 * (i + 1)), 32);
    e.texts[i] = s;
  }
  return e;
}

TEST(SidecarCodec, TextSummariesTakeBigramsOnlyFromAMatchingCompanion) {
  ColumnStats e = text_entry(2);
  ColumnStats other = text_entry(3);
  BlobWriter text, bigrams, wrong;
  uint16_t kind = 0;
  ASSERT_TRUE(encode_page_summaries(text, e, &kind));
  ASSERT_EQ(kind, kBlobTextSummaries);
  ASSERT_TRUE(encode_text_bigrams(bigrams, e));
  // This companion is well formed in itself but covers three pages, while the text payload it is
  // offered with covers two.
  ASSERT_TRUE(encode_text_bigrams(wrong, other));

  Received with;
  decode_page_summaries(kind, 4, 2, 4, text.data, text.length, bigrams.data, bigrams.length, sinks_into(with));
  ASSERT_EQ(with.texts.size(), 2u);
  EXPECT_EQ(with.flags & kSummaryBigrams, kSummaryBigrams);
  EXPECT_EQ(std::memcmp(with.texts.data(), e.texts, 2 * sizeof(TextSummary)), 0);

  // A companion that does not fit and one that is absent must end alike: the summaries are
  // delivered, their bigrams are zero and the flag is off. The vector type is spelled out because
  // a bare braced list of a pointer and nullptr has no common type to deduce.
  for (const BlobWriter* companion : std::vector<const BlobWriter*>{&wrong, nullptr}) {
    Received without;
    decode_page_summaries(kind, 4, 2, 4, text.data, text.length, companion == nullptr ? nullptr : companion->data,
                          companion == nullptr ? 0 : companion->length, sinks_into(without));
    ASSERT_EQ(without.texts.size(), 2u);
    EXPECT_EQ(without.flags & kSummaryBigrams, 0);
    const uint8_t zero[32] = {};
    // The second page was encoded with bigram bytes of 0x22, so zeros here mean that the decoder
    // cleared them. The suffix checked next shows that the rest of the summary survived.
    EXPECT_EQ(std::memcmp(without.texts[1].bigrams, zero, 32), 0);
    EXPECT_EQ(without.texts[1].high_suffix, e.texts[1].high_suffix);
  }
  text.release();
  bigrams.release();
  wrong.release();
  clear_entry(e);
  clear_entry(other);
}

TEST(SidecarCodec, GeoSummariesKeepTheirBoxes) {
  ColumnStats e;
  e.form = kFormGeo;
  e.pages = 2;
  e.useless = 1;  // never stored for the geo-point form
  e.geos = static_cast<GeoSummary*>(mem_alloc(2 * sizeof(GeoSummary)));
  e.geos[0] = GeoSummary{1, 5, -10.5, 20.25, 3.0, 4.0};
  // The negative infinity has to come back unchanged, and the comparison below goes by bytes, so
  // any conversion or rounding of a coordinate on the way would show.
  e.geos[1] = GeoSummary{4, 6, 1.0, 0.0, -std::numeric_limits<double>::infinity(), 0.5};
  BlobWriter out;
  uint16_t kind = 0;
  ASSERT_TRUE(encode_page_summaries(out, e, &kind));
  EXPECT_EQ(kind, kBlobGeoSummaries);
  Received r;
  decode_page_summaries(kind, 1, 1, 9, out.data, out.length, nullptr, 0, sinks_into(r));
  ASSERT_EQ(r.geos.size(), 2u);
  // The entry was marked useless before it was encoded, so a flag byte of zero shows that the mark
  // was dropped for this form.
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(std::memcmp(r.geos.data(), e.geos, 2 * sizeof(GeoSummary)), 0);
  out.release();
  clear_entry(e);
}

// A key entry collecting filters: page 0 with 1,024 blocks, page 1 none,
// page 2 an empty filter, page 3 two blocks.
ColumnStats filtered_entry() {
  ColumnStats e = key_entry({1, 2, 3, 4});
  e.collecting = 1;
  e.folds = 2;
  e.filter_offsets = static_cast<uint32_t*>(mem_alloc(4 * 4));
  e.filter_lengths = static_cast<uint16_t*>(mem_alloc(4 * 2));
  // kNoFilter and 0 are different states: the second page has no filter at all, whereas the third
  // has one that owns no block. Both add nothing to the total of 1024 + 0 + 2 = 1026 blocks.
  const uint16_t lengths[4] = {1024, kNoFilter, 0, 2};
  const uint32_t offsets[4] = {0, 0, 1024, 1024};
  std::memcpy(e.filter_lengths, lengths, sizeof lengths);
  std::memcpy(e.filter_offsets, offsets, sizeof offsets);
  e.blocks_used = e.blocks_capacity = 1026;
  e.filter_blocks = static_cast<uint8_t*>(mem_alloc(1026 * kFilterBlockBytes));
  for (uint32_t i = 0; i < 1026 * kFilterBlockBytes; ++i) e.filter_blocks[i] = static_cast<uint8_t>(i * 7);
  return e;
}

TEST(SidecarCodec, ValueFilterBlockCountsAreChecked) {
  ColumnStats e = filtered_entry();
  BlobWriter out;
  ASSERT_TRUE(encode_value_filters(out, e));
  // The head repeats the total number of blocks at offset 12, which the decoder can hold against
  // the sum of the per-page counts.
  EXPECT_EQ(u32_at(out.data, 12), 1026u);
  Received r;
  decode_value_filters(3, 1, out.data, out.length, sinks_into(r));
  ASSERT_EQ(r.filter_calls, 1u);
  EXPECT_EQ(r.filter_counts, (std::vector<uint16_t>{1024, kNoFilter, 0, 2}));
  // The first blocks are running sums of the counts: 0, then 1024 for each later page, since the
  // second and third add none. The second page's 1024 differs from the 0 in the entry's own
  // offsets, which is harmless because a page without a filter owns no block.
  EXPECT_EQ(r.filter_firsts, (std::vector<uint32_t>{0, 1024, 1024, 1024}));
  EXPECT_EQ(r.folds, 2);

  // Each row overwrites one field of a valid payload. The true counts add up to 1026, so a head of
  // 1027 or 1025 contradicts them by one block in either direction.
  const struct {
    const char* what;
    uint64_t offset;
    uint32_t width;
    uint32_t value;
  } damages[] = {
      {"a page of 1,025 blocks", 64, 2, 1025},
      {"one block more in the head", 12, 4, 1027},
      {"one block less in the head", 12, 4, 1025},
      {"another block size", 2, 1, 4},
  };
  for (const auto& d : damages) {
    // Every row starts from a fresh copy, so the damages do not add up and a refusal belongs to
    // the row that is named in the message.
    std::vector<uint8_t> bytes(out.data, out.data + out.length);
    std::memcpy(bytes.data() + d.offset, &d.value, d.width);
    Received bad;
    decode_value_filters(3, 1, bytes.data(), bytes.size(), sinks_into(bad));
    EXPECT_EQ(bad.filter_calls, 0u) << d.what;
  }
  out.release();
  clear_entry(e);
}

TEST(SidecarCodec, PlannerSharesOutsideZeroToOneAreSkipped) {
  PlannerMemorySlot slots[5] = {};
  // 1.0 is the inclusive upper end and stays, while 1.5, NaN and -0.01 are dropped. The valid 0.25
  // stands behind two bad shares, so it arrives only if the decoder skips single slots instead of
  // stopping at the first bad one.
  const float shares[5] = {1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f, -0.01f};
  for (int i = 0; i < 5; ++i) slots[i] = PlannerMemorySlot{1, static_cast<uint16_t>(i), 0, 1, 4, shares[i]};
  BlobWriter out;
  ASSERT_TRUE(encode_planner_memory(out, slots, 5));
  Received r;
  decode_planner_memory(out.data, out.length, sinks_into(r));
  // NaN is unequal even to itself, so this comparison could not hold if the NaN slot had been
  // delivered.
  EXPECT_EQ(r.shares, (std::vector<float>{1.0f, 0.25f}));
  out.release();
}

TEST(SidecarCodec, WorkloadSlotsRoundTripAndTheirCountIsBounded) {
  // Zero-initialised, so slot 1, which is never set, counts as unused like slot 3.
  ColumnWorkloadSlot slots[4] = {};
  slots[0] = ColumnWorkloadSlot{2, 3, 1, 1, 10, 4, 1000, 900, 90};
  // The largest 32-bit and 64-bit values show that the counters are stored at full width.
  slots[2] = ColumnWorkloadSlot{5, 0, 0, 1, 0xFFFFFFFFu, 7, ~uint64_t{0}, 1, 2};
  slots[3] = ColumnWorkloadSlot{9, 9, 6, 0, 1, 1, 1, 1, 1};  // unused: not written
  BlobWriter out;
  ASSERT_TRUE(encode_column_workload(out, slots, 4));
  Received r;
  decode_column_workload(out.data, out.length, sinks_into(r));
  // Only used slots are written, one after the other, so slot 2 comes back at index 1.
  ASSERT_EQ(r.slots.size(), 2u);
  EXPECT_EQ(std::memcmp(&r.slots[0], &slots[0], sizeof(ColumnWorkloadSlot)), 0);
  EXPECT_EQ(std::memcmp(&r.slots[1], &slots[2], sizeof(ColumnWorkloadSlot)), 0);

  // Without the two optional arrays the sums read 0.
  const uint64_t required = 64 * 6 + 2 * 8;  // the sixth array, rows visited, starts at 384
  Received short_one;
  decode_column_workload(out.data, required, sinks_into(short_one));
  ASSERT_EQ(short_one.slots.size(), 2u);
  EXPECT_EQ(short_one.slots[0].rows_visited, 1000u);
  EXPECT_EQ(short_one.slots[0].rows_tested, 0u);
  EXPECT_EQ(short_one.slots[0].rows_kept, 0u);
  Received shorter;
  decode_column_workload(out.data, required - 1, sinks_into(shorter));
  EXPECT_TRUE(shorter.slots.empty());

  for (const uint32_t m : {0u, 513u}) {
    // The buffer allows 40 bytes a slot and 64 bytes of padding for each of the eight arrays, so
    // the refusal does not hang on a payload that is too short for its count.
    std::vector<uint8_t> bytes(64 + 64 * 8 + uint64_t{m} * 40, 0);
    put_u32(bytes.data(), 0, m);
    Received none;
    decode_column_workload(bytes.data(), bytes.size(), sinks_into(none));
    EXPECT_TRUE(none.slots.empty()) << m;
  }
  out.release();
}

// What the measure sink was lent, copied out with the bounds' bytes.
struct Measured {
  uint32_t calls = 0;
  MeasuredTable table;
  std::vector<MeasuredColumn> columns;
  std::vector<std::string> min_bytes, max_bytes;
};

SidecarSinks measure_into(Measured& r) {
  SidecarSinks s;
  s.context = &r;
  s.table_measure = [](void* c, const MeasuredTable& m) {
    auto& r = *static_cast<Measured*>(c);
    ++r.calls;
    r.table = m;
    // The column array is lent for the length of the call only. The copied pointer is cleared so
    // that no test follows it afterwards.
    r.table.column = nullptr;
    for (uint32_t i = 0; i < m.columns; ++i) {
      const MeasuredColumn& col = m.column[i];
      r.columns.push_back(col);
      auto bytes = [](const Value& v) {
        // The payload is a byte length only for kinds that have bytes. For a number it holds the
        // number itself, and using that as a string length would read far out of bounds.
        return value_has_bytes(v.kind) ? std::string(value_bytes(v), v.payload) : std::string();
      };
      r.min_bytes.push_back(bytes(col.min));
      r.max_bytes.push_back(bytes(col.max));
    }
  };
  return s;
}

TEST(SidecarCodec, ATableMeasureRoundTripsWithItsBoundsBytes) {
  MeasuredColumn columns[3];
  std::snprintf(columns[0].name, sizeof columns[0].name, "amount");
  columns[0].type = 1;
  columns[0].values = 10;
  columns[0].nones = 2;
  columns[0].empties = 1;
  columns[0].distinct = 7;
  columns[0].seen = 1;
  columns[0].min.kind = ValueKind::number;
  columns[0].min.payload = 0x3100000000000005ull;
  columns[0].max.kind = ValueKind::datetime_ms;  // payload and data both carry the moment
  columns[0].max.payload = 0x0102030405060708ull;
  columns[0].max.data = 999;
  std::snprintf(columns[1].name, sizeof columns[1].name, "note");
  columns[1].type = 4;
  columns[1].seen = 1;
  columns[1].max_cut = 1;
  // The low bound contains a non-ASCII letter, so its length in bytes exceeds its length in
  // letters. The high bound fills its copy to the last byte, the longest bound that is still
  // valid.
  const std::string low = "Ärger", high(kScanBoundBytes, 'z');
  copy_bound(columns[1].min, columns[1].min_bytes,
             Value{ValueKind::text, 0, {}, low.size(), reinterpret_cast<uintptr_t>(low.data())});
  copy_bound(columns[1].max, columns[1].max_bytes,
             Value{ValueKind::text, 0, {}, high.size(), reinterpret_cast<uintptr_t>(high.data())});
  std::snprintf(columns[2].name, sizeof columns[2].name, "never");  // no value seen
  columns[2].type = 8;
  columns[2].nones = 12;
  MeasuredTable m;
  m.table = 4;
  m.fingerprint = 0xFEEDFACECAFEBEEFull;
  m.rows = 12;
  m.columns = 3;
  m.column = columns;
  BlobWriter out;
  ASSERT_TRUE(encode_table_measure(out, m));
  Measured r;
  // Decoded under table 9 although the record was written for table 4, so that the two sources of
  // the table number can be told apart.
  decode_table_measure(9, out.data, out.length, measure_into(r));
  ASSERT_EQ(r.calls, 1u);
  EXPECT_EQ(r.table.table, 9);  // the entry's table, not the record's
  EXPECT_EQ(r.table.fingerprint, m.fingerprint);
  EXPECT_EQ(r.table.rows, 12u);
  ASSERT_EQ(r.columns.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const MeasuredColumn &a = r.columns[i], &b = columns[i];
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.nones, b.nones);
    EXPECT_EQ(a.empties, b.empties);
    EXPECT_EQ(a.distinct, b.distinct);
    EXPECT_EQ(a.seen, b.seen);
    EXPECT_EQ(a.min_cut, b.min_cut);
    EXPECT_EQ(a.max_cut, b.max_cut);
    EXPECT_EQ(a.min.kind, b.min.kind);
    EXPECT_EQ(a.max.kind, b.max.kind);
    EXPECT_EQ(a.min.payload, b.min.payload);
    EXPECT_EQ(a.max.payload, b.max.payload);
  }
  // The data member is compared for the datetime bound alone. For text it holds an address, which
  // may differ after decoding, so text bounds are compared by the bytes that the sink copied.
  EXPECT_EQ(r.columns[0].max.data, 999u);
  EXPECT_EQ(r.min_bytes[1], low);
  EXPECT_EQ(r.max_bytes[1], high);

  // A bound of an unknown kind or longer than its copy, a column count past
  // 64, a payload cut short: nothing reaches the sink.
  const uint64_t record = align64(64);  // the first column's record
  std::vector<std::vector<uint8_t>> damaged;
  for (const auto& [at, byte] :
       std::vector<std::pair<uint64_t, uint8_t>>{{record + 304, 13}, {record + 896 + 336, 1}}) {
    damaged.emplace_back(out.data, out.data + out.length);
    damaged.back()[at] = byte;
  }
  // back() is still the copy whose byte 336 the loop set last. Together the two bytes form one
  // little-endian length, 1 + 1 * 256 = 257. Pushing another copy before this line would split the
  // edit over two payloads.
  damaged.back()[record + 896 + 337] = 1;  // 257 bytes
  damaged.emplace_back(out.data, out.data + out.length);
  put_u32(damaged.back().data(), 4, 65);
  // One byte short of the whole record, with every field that remains intact.
  damaged.emplace_back(out.data, out.data + out.length - 1);
  for (size_t i = 0; i < damaged.size(); ++i) {
    Measured none;
    decode_table_measure(9, damaged[i].data(), damaged[i].size(), measure_into(none));
    EXPECT_EQ(none.calls, 0u) << i;
  }
  out.release();
}

TEST(SidecarFormat, TheVeilDependsOnKeyKindTableColumnAndNonce) {
  // 203 is not a multiple of 8, so the veil also has to handle a tail shorter than a 64-bit word.
  std::vector<uint8_t> plain(203);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  auto veiled = [&](uint64_t key, uint16_t kind, uint16_t table, uint16_t column, uint64_t nonce) {
    std::vector<uint8_t> bytes = plain;
    VeilState v{sidecar_veil_seed(key, kind, table, column), nonce, 0, 1};
    sidecar_veil(v, bytes.data(), bytes.size());
    return bytes;
  };
  const std::vector<uint8_t> base = veiled(77, 1, 3, 4, 9);
  EXPECT_NE(base, plain);
  // Each variant changes exactly one of the five inputs of the base call, so an input that the
  // keystream ignored would give bytes equal to the base.
  const std::vector<std::vector<uint8_t>> others = {veiled(78, 1, 3, 4, 9), veiled(77, 2, 3, 4, 9),
                                                    veiled(77, 1, 4, 4, 9), veiled(77, 1, 3, 5, 9),
                                                    veiled(77, 1, 3, 4, 10)};
  for (const auto& o : others) EXPECT_NE(o, base);
  // Unveiling is the same operation, and may go in pieces.
  std::vector<uint8_t> back = base;
  // One state serves all three calls because it carries the position in the keystream. The pieces
  // of 5, 100 and 98 bytes must come in order and without holes, and a fresh state for a later
  // piece would start the stream over.
  VeilState v{sidecar_veil_seed(77, 1, 3, 4), 9, 0, 1};
  sidecar_veil(v, back.data(), 5);
  sidecar_veil(v, back.data() + 5, 100);
  sidecar_veil(v, back.data() + 105, back.size() - 105);
  EXPECT_EQ(back, plain);
  // The content hash is over the plain bytes.
  EXPECT_EQ(sidecar_content_hash(plain.data(), plain.size(), 1, 2),
            xxh64(plain.data(), plain.size()) ^ 1 ^ (uint64_t{2} * 65536));
}

DataProfile sample_profile() {
  DataProfile d;
  d.built_day = 2461001;
  d.pages_at_build = 12;
  d.pages_changed_since = 3;
  d.rows = 5000;
  // The parts add up to the rows: 7 nones, 9 empties and 4984 values make 5000.
  d.nones = 7;
  d.empties = 9;
  d.values = 4984;
  d.distinct = 1234;
  d.meaning = 1;
  d.form = kFormText;
  d.frequent_count = 3;
  d.quantile_count = 65;
  for (uint32_t i = 0; i < 3; ++i) {
    d.frequent_hashes[i] = 0xABCDEF00u + i;
    d.frequent_rows[i] = 100 - i;
  }
  for (uint32_t i = 0; i < 65; ++i) d.quantiles[i] = 1000 + 3 * i;
  // The snapshots run from the newest to the oldest, and the first repeats the figures of the
  // profile itself.
  d.history_count = 2;
  d.history[0] = ProfileSnapshot{2461001, 5000, 7, 9, 1234};
  d.history[1] = ProfileSnapshot{2460990, 4000, 6, 8, 1000};
  return d;
}

// Member by member: the struct has padding that neither side sets.
void expect_same_profile(const DataProfile& a, const DataProfile& b) {
  EXPECT_EQ(a.built_day, b.built_day);
  EXPECT_EQ(a.pages_at_build, b.pages_at_build);
  EXPECT_EQ(a.pages_changed_since, b.pages_changed_since);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.nones, b.nones);
  EXPECT_EQ(a.empties, b.empties);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.distinct, b.distinct);
  EXPECT_EQ(a.meaning, b.meaning);
  EXPECT_EQ(a.form, b.form);
  EXPECT_EQ(a.frequent_count, b.frequent_count);
  EXPECT_EQ(a.quantile_count, b.quantile_count);
  // Runs over the whole array and not just the counted part, so the entries past frequent_count
  // must match as well. The same holds for the quantiles and the history below.
  for (size_t i = 0; i < kProfileFrequent; ++i) {
    EXPECT_EQ(a.frequent_hashes[i], b.frequent_hashes[i]) << i;
    EXPECT_EQ(a.frequent_rows[i], b.frequent_rows[i]) << i;
  }
  for (size_t i = 0; i < kProfileQuantiles; ++i) EXPECT_EQ(a.quantiles[i], b.quantiles[i]) << i;
  EXPECT_EQ(a.history_count, b.history_count);
  for (size_t i = 0; i < kProfileHistory; ++i) {
    EXPECT_EQ(a.history[i].day, b.history[i].day) << i;
    EXPECT_EQ(a.history[i].rows, b.history[i].rows) << i;
    EXPECT_EQ(a.history[i].nones, b.history[i].nones) << i;
    EXPECT_EQ(a.history[i].empties, b.history[i].empties) << i;
    EXPECT_EQ(a.history[i].distinct, b.history[i].distinct) << i;
  }
}

TEST(SidecarCodec, DataProfilesNeedTheirCountsAndTakeEachValidCompanion) {
  const DataProfile d = sample_profile();
  BlobWriter values, counts, history, meaning;
  ASSERT_TRUE(encode_profile_values(values, d));
  ASSERT_TRUE(encode_profile_counts(counts, d));
  ASSERT_TRUE(encode_profile_history(history, d));
  ASSERT_TRUE(encode_profile_meaning(meaning, d));
  EXPECT_EQ(counts.length, 64u);
  EXPECT_EQ(meaning.length, 64u);
  // These are views into the writers' buffers and own nothing, so the writers may be released only
  // after the last decode.
  const Payload v{values.data, values.length}, c{counts.data, counts.length}, h{history.data, history.length},
      mn{meaning.data, meaning.length};
  DataProfile back;
  ASSERT_TRUE(decode_data_profile(c, v, h, mn, &back));
  expect_same_profile(back, d);
  // The counts are the one part that a profile cannot do without: missing, or a byte short of
  // their 64, they make the whole decode fail. The other three parts may be left out.
  EXPECT_FALSE(decode_data_profile(Payload{}, v, h, mn, &back));
  EXPECT_FALSE(decode_data_profile(Payload{counts.data, 63}, v, h, mn, &back));
  // Frequent values past 32: the values are left out, the rest stays.
  std::vector<uint8_t> many(values.data, values.data + values.length);
  // The first byte of the values payload is the number of frequent values. It is raised to one
  // past the limit, and the payload is then padded to 512 + 520 = 1032 bytes so that its length is
  // not what fails.
  many[0] = 33;
  many.resize(64 * 8 + 65 * 8, 0);
  DataProfile partial;
  ASSERT_TRUE(decode_data_profile(c, Payload{many.data(), many.size()}, h, Payload{}, &partial));
  EXPECT_EQ(partial.frequent_count, 0);
  // The quantiles share a payload with the frequent values, so they go with them although their
  // own count was valid.
  EXPECT_EQ(partial.quantile_count, 0);
  EXPECT_EQ(partial.history_count, 2);
  EXPECT_EQ(partial.meaning, 0);
  EXPECT_EQ(partial.distinct, 1234u);
  // A history cut inside its last array is left out.
  DataProfile no_history;
  ASSERT_TRUE(decode_data_profile(c, v, Payload{history.data, history.length - 1}, mn, &no_history));
  EXPECT_EQ(no_history.history_count, 0);
  EXPECT_EQ(no_history.quantile_count, 65);
  for (BlobWriter* w : {&values, &counts, &history, &meaning}) w->release();
}

QueryForm form_of(std::initializer_list<uint32_t> tokens, uint32_t runs) {
  QueryForm f;
  // Appends through token_count, which starts at zero in a new form. The list must fit in
  // f.tokens, as nothing checks it here.
  for (uint32_t t : tokens) f.tokens[f.token_count++] = t;
  f.key = query_form_key(f.tokens, f.token_count);
  f.table = 7;
  f.runs = runs;
  f.rows_visited = 10 * runs;
  f.rows_returned = runs;
  f.milliseconds = 3;
  f.newest_day = 2461000;
  // Sets the first and the last of the 30 days, so a daily array that is cut or shifted would
  // show.
  f.daily_runs[0] = runs;
  f.daily_runs[29] = 1;
  for (uint32_t k = 0; k < kFormFilterCounters; ++k) f.filter[k] = 100 + k;
  return f;
}

struct Forms {
  std::vector<QueryForm> got;
};
SidecarSinks form_sinks(Forms& f) {
  SidecarSinks s;
  s.context = &f;
  s.query_form = [](void* c, const QueryForm& form) { static_cast<Forms*>(c)->got.push_back(form); };
  return s;
}

TEST(SidecarCodec, QueryFormsRoundTripWithoutTheirKeys) {
  auto area = std::make_unique<WorkloadMemory>();
  // Zeroes the area so that every form has no tokens until it is set. The encoder goes by the
  // token count, which is why the form that gets just a key below is not written.
  std::memset(static_cast<void*>(area.get()), 0, sizeof(WorkloadMemory));
  area->forms[3] = form_of({1, 5, 9}, 4);
  area->forms[700] = form_of({2}, 1);
  area->forms[9].key = 77;  // no tokens: not stored
  BlobWriter out;
  ASSERT_TRUE(encode_query_forms(out, *area));
  Forms f;
  decode_query_forms(out.data, out.length, form_sinks(f));
  ASSERT_EQ(f.got.size(), 2u);
  QueryForm expected = area->forms[3];
  // The key is not stored, so the decoded form carries zero there. It can be computed again from
  // the tokens, as form_of does.
  expected.key = 0;
  EXPECT_EQ(std::memcmp(&f.got[0], &expected, sizeof expected), 0);
  EXPECT_EQ(f.got[1].token_count, 1);

  // Without the five filter-total arrays: the forms come with zero totals.
  const uint64_t m = 2, t = 4;
  // Walks the arrays as they are laid out, rounding each start up to a multiple of 64. The last
  // two are the token starts, with one more entry than there are forms, and the tokens. For two
  // forms and four tokens they lie at 832 to 844 and 896 to 912, so end is 912.
  uint64_t end = 64;
  for (const uint64_t bytes : {m, m, 2 * m, 4 * m, 8 * m, 8 * m, 8 * m, 4 * m, 120 * m, 4 * (m + 1), 4 * t}) {
    end = (end + 63) / 64 * 64 + bytes;
  }
  Forms short_one;
  decode_query_forms(out.data, end, form_sinks(short_one));
  ASSERT_EQ(short_one.got.size(), 2u);
  EXPECT_EQ(short_one.got[0].filter[0], 0u);
  EXPECT_EQ(short_one.got[0].runs, 4u);
  Forms shorter;
  decode_query_forms(out.data, end - 1, form_sinks(shorter));
  EXPECT_TRUE(shorter.got.empty());

  // A form of 33 tokens, or one whose tokens run past T, is skipped alone.
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  // The token counts are the first array, one byte per form, so offset 64 is the count of the
  // first form. The second form, with its single token, must still arrive.
  bytes[64] = 33;
  Forms bad_count;
  decode_query_forms(bytes.data(), bytes.size(), form_sinks(bad_count));
  ASSERT_EQ(bad_count.got.size(), 1u);
  EXPECT_EQ(bad_count.got[0].token_count, 1);
  bytes = std::vector<uint8_t>(out.data, out.data + out.length);
  // The same walk without its last two arrays: it ends at 816, which rounds up to 832, where the
  // token starts begin. The second form's start is the entry at 836, where 4 replaces the true
  // value 3.
  uint64_t starts = 64;
  for (const uint64_t b : {m, m, 2 * m, 4 * m, 8 * m, 8 * m, 8 * m, 4 * m, 120 * m})
    starts = (starts + 63) / 64 * 64 + b;
  starts = (starts + 63) / 64 * 64;
  put_u32(bytes.data(), starts + 4, 4);  // the second form would start at T
  Forms past;
  decode_query_forms(bytes.data(), bytes.size(), form_sinks(past));
  ASSERT_EQ(past.got.size(), 1u);
  EXPECT_EQ(past.got[0].token_count, 3);
  out.release();
}

TEST(SidecarCodec, LinkProfilesRoundTripWithTheReservedArrayZero) {
  LinkProfile links[2] = {link_profile_new(), link_profile_new()};
  links[0].table = 3;
  links[0].column = 4;
  links[0].junction = 9;
  links[0].target = 5;
  // Larger than 32 bits can hold, so a narrowed count would not come back equal.
  links[0].links = 123456789012ull;
  links[0].p99[1] = 77;
  links[0].max_seen[1] = 99;
  links[1].table = 6;
  links[1].pages_frac[0] = 0.125f;
  BlobWriter out;
  ASSERT_TRUE(encode_link_profiles(out, links, 2));
  std::vector<LinkProfile> got;
  SidecarSinks s;
  s.context = &got;
  s.link_profile = [](void* c, const LinkProfile& p) { static_cast<std::vector<LinkProfile>*>(c)->push_back(p); };
  decode_link_profiles(out.data, out.length, s);
  ASSERT_EQ(got.size(), 2u);
  // Compared by bytes because a new link profile holds NaN in fields that were not set, and NaN
  // would fail a comparison by value.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(&got[i], &links[i], sizeof(LinkProfile)), 0) << i;
  EXPECT_TRUE(std::isnan(got[0].pages_frac[1]));
  got.clear();
  decode_link_profiles(out.data, out.length - 1, s);
  EXPECT_TRUE(got.empty());
  out.release();
}

std::vector<uint8_t> usage_image(uint64_t key) {
  PlannerMemorySlot planner[kMemorySlots] = {};
  ColumnWorkloadSlot workload[kMemorySlots] = {};
  planner[7] = PlannerMemorySlot{1, 2, 0, 1, 5, 0.5f};
  workload[9] = ColumnWorkloadSlot{1, 2, 0, 1, 3, 1, 30, 30, 3};
  uint64_t length = 0;
  uint8_t* image = stats_usage_export(key, planner, kMemorySlots, workload, kMemorySlots, nullptr, &length);
  EXPECT_NE(image, nullptr);
  // The export hands over an allocated image that the caller must free. It is copied into a vector
  // first so that the tests can edit and cut it freely.
  std::vector<uint8_t> bytes(image, image + length);
  mem_free(image);
  return bytes;
}

bool image_valid(const std::vector<uint8_t>& bytes, uint64_t key) {
  SidecarDirectory d = sidecar_read_directory(SidecarSource{-1, bytes.data(), bytes.size()}, key);
  // The result is saved before the directory is released, and the release is made for a refused
  // image as well as for an accepted one.
  const bool ok = d.ok;
  sidecar_directory_free(d);
  return ok;
}

// The checksum covers the 60 bytes before it, so this has to run after an edit. Otherwise the edit
// would be refused for its checksum and the check of the field itself would never be reached.
void fix_header_crc(std::vector<uint8_t>& bytes) { put_u32(bytes.data(), 60, crc32(bytes.data(), 60)); }

TEST(SidecarFormat, HeaderChecksRefuseEveryDamageButTheInformationFields) {
  const uint64_t key = 0x1234567890ABCDEFull;
  const std::vector<uint8_t> image = usage_image(key);
  ASSERT_TRUE(image_valid(image, key));
  EXPECT_FALSE(image_valid(image, key + 1));
  // Any byte of the first 60 changed without a new checksum.
  for (uint64_t i = 0; i < 60; ++i) {
    std::vector<uint8_t> bytes = image;
    bytes[i] ^= 0x20;
    EXPECT_FALSE(image_valid(bytes, key)) << "byte " << i;
  }
  const struct {
    const char* what;
    uint64_t offset;
    uint32_t width;
    uint64_t value;
    // Whether the image must still be accepted once its checksum fits again. A header size of 63
    // is refused but 200 is not, and the budget, the day of save and the blob bytes may hold other
    // values without harm.
    bool valid;
  } edits[] = {
      {"signature byte", 0, 1, 0x88, false},
      {"letter", 3, 1, 'X', false},
      {"last letter", 5, 1, 'U', false},
      {"line end", 7, 1, 0x0D, false},
      {"version 2", 8, 2, 2, false},
      {"header size 63", 10, 2, 63, false},
      {"header size 200", 10, 2, 200, true},
      {"budget", 12, 4, 33, true},
      {"generation", 24, 8, 2, false},
      {"day of save", 36, 4, 7, true},
      {"blob bytes", 40, 8, 123456789, true},
      {"entry count 1,000,001", 56, 4, 1000001, false},
      {"directory past the end", 48, 8, 1u << 20, false},
  };
  for (const auto& e : edits) {
    std::vector<uint8_t> bytes = image;
    std::memcpy(bytes.data() + e.offset, &e.value, e.width);
    fix_header_crc(bytes);
    EXPECT_EQ(image_valid(bytes, key), e.valid) << e.what;
  }
  // Tries every shorter length from the empty image up to one byte missing. The image has no spare
  // byte at its end, so each cut must be refused.
  for (uint64_t length = 0; length < image.size(); ++length) {
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(image_valid(cut, key)) << length;
  }
}

TEST(SidecarFormat, AMillionEntriesAreAcceptedWhenTheFileHoldsThem) {
  const uint64_t key = 5;
  const uint32_t count = kSidecarMaxEntries;
  // The 64-byte header is followed by the 16-byte directory head and then the entries, which
  // therefore start at offset 80.
  std::vector<uint8_t> bytes(64 + 16 + uint64_t{count} * kSidecarEntryBytes, 0);
  SidecarEntry e;  // empty blobs of kind 0 at offset 0: inside the file
  for (uint32_t i = 0; i < count; ++i) sidecar_entry_store(e, bytes.data() + 80 + uint64_t{i} * kSidecarEntryBytes);
  // The directory head is filled from the stored entries, so it comes after the loop that writes
  // them. The header then points at the directory with offset 64 and the same count.
  sidecar_fill_directory_head(bytes.data() + 64, bytes.data() + 80, count);
  sidecar_fill_header(bytes.data(), key, 3, 1, 1, 0, 64, count, 25);
  EXPECT_TRUE(image_valid(bytes, key));
  // One byte less cuts the last entry, so a count within the limit is still refused when the file
  // cannot hold it.
  bytes.pop_back();
  EXPECT_FALSE(image_valid(bytes, key));
}

}  // namespace
}  // namespace zeq
