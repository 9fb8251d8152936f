/*
 * Turns statistics records into flat payloads and back. An encoder appends a zeroed 64-byte head,
 * reserves its arrays, checks the writer for failure and only then fills them. A decoder checks
 * the head, bounds the arrays against the payload's length and passes rebuilt records to a sink
 * callback, or fills the caller's profile. Array order and widths are not stored in the payload,
 * so each encoder and its decoder must list the same arrays in the same order. Input that fails a
 * check is dropped silently, as a whole or by the record or optional part.
 */
#include "stats/sidecar_codec.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "stats/sidecar_format.h"
#include "stats/stats_keys.h"

namespace zeq {

static_assert(std::endian::native == std::endian::little, "payload arrays are read in place");
// The workload encoder and decoder list the slot's fields by hand; a new field that changes the
// slot's size stops the build here.
static_assert(sizeof(ColumnWorkloadSlot) == 40);

namespace {

// The index counts elements of T, not bytes. Nothing is bounded here: callers first check the
// 64-byte head or go through ArrayReader.
template <class T>
T rd(const uint8_t* array, uint64_t i) {
  T v;
  std::memcpy(&v, array + i * sizeof(T), sizeof(T));
  return v;
}
// Where T is deduced, the field's own type sets the stride, so it must equal the width given to
// `reserve`. A 4-byte stamp widened to 8 bytes would run over the array behind it.
template <class T>
void wr(uint8_t* array, uint64_t i, T v) {
  std::memcpy(array + i * sizeof(T), &v, sizeof(T));
}

// Array starts of a payload being read, each bounded by what is left.
struct ArrayReader {
  const uint8_t* payload;
  uint64_t length;
  uint64_t at = 64;
  bool ok = true;

  // Returns the start of the next array of n elements and moves past it. The size test divides
  // instead of multiplying, so a huge n cannot wrap: with 128 bytes in all and the array at 64,
  // (128 - 64) / 8 = 8 elements fit and 10 fail. A failure sticks, so one look at `ok` after
  // several calls covers them all, and no pointer may be read before that look.
  const uint8_t* next(uint64_t n, uint64_t width) {
    if (!ok) return nullptr;
    const uint64_t start = align64(at);
    if (start > length || (width != 0 && n > (length - start) / width)) {
      ok = false;
      return nullptr;
    }
    at = start + n * width;
    return payload + start;
  }
};

// Array offsets of a payload being written: reserved first, filled after,
// so a growth of the buffer moves nothing that is still to be written.
struct ArrayPlan {
  BlobWriter& out;
  // Link profiles use all 24 entries. `reserve` does not check the count, so a layout with more
  // arrays needs a larger table.
  uint64_t offsets[24] = {};
  uint32_t count = 0;

  // Stores an offset because a later reservation may move the buffer. A refused append leaves
  // offset 0, the start of the buffer, so `out.failed` must be tested before the arrays are
  // written.
  void reserve(uint64_t n, uint64_t width) {
    uint8_t* at = out.append_array(n * width);
    offsets[count++] = at == nullptr ? 0 : static_cast<uint64_t>(at - out.data);
  }
  uint8_t* operator[](uint32_t i) const { return out.data + offsets[i]; }
};

// The pointer goes stale once a later append grows the buffer, so the head is filled before any
// array is reserved. Readers align from the payload's start and the writer from the buffer's
// start; the two agree when the payload begins at an aligned length such as 0.
uint8_t* head(BlobWriter& out) { return out.append(64); }

}  // namespace

// Extends the buffer by n zeroed bytes and returns their start. Capacity starts at 4096 and
// doubles: at length 4000, another 5000 bytes need 9000, so it goes through 8192 to 16384. Once an
// append has failed, all later ones return null, which lets encoders test once after many
// reservations.
uint8_t* BlobWriter::append(uint64_t n) {
  if (failed != 0) return nullptr;
  // Must come before the sum `length + n` is formed, which could otherwise wrap and look small
  // enough to fit.
  if (n > UINT64_MAX - length) {
    failed = 1;
    return nullptr;
  }
  if (length + n > capacity) {
    uint64_t next = capacity == 0 ? 4096 : capacity;
    while (next < length + n) {
      // Without this stop the doubling would wrap to 0 and the loop would never end.
      if (next > UINT64_MAX / 2) {
        failed = 1;
        return nullptr;
      }
      next *= 2;
    }
    void* grown = mem_realloc(data, next);
    // `data` and `capacity` are replaced only after success, so a refused growth leaves the writer
    // holding its old block for release().
    if (grown == nullptr) {
      failed = 1;
      return nullptr;
    }
    data = static_cast<uint8_t*>(grown);
    capacity = next;
  }
  uint8_t* at = data + length;
  // Padding, unused head bytes and skipped arrays are never written later and rely on this to be
  // zero.
  if (n > 0) std::memset(at, 0, n);
  length += n;
  return at;
}

// Pads to the next aligned offset, then appends. An array of no elements still adds the padding,
// which ArrayReader needs, as it rejects an aligned start past the end. Something must have been
// appended before: on an empty writer the zero-byte padding append returns the null data pointer,
// which counts as a refusal here.
uint8_t* BlobWriter::append_array(uint64_t n) {
  if (append(align64(length) - length) == nullptr) return nullptr;
  return append(n);
}

void BlobWriter::release() {
  mem_free(data);
  *this = BlobWriter{};
}

// ---- Page summaries ------------------------------------------------------------

bool encode_page_summaries(BlobWriter& out, const ColumnStats& e, uint16_t* kind) {
  // Writes one array per field rather than one record per page. The page and stamp arrays are
  // common to the three forms; the form decides which arrays follow, and the blob kind returned
  // through `kind` tells the decoder which form it was.
  const uint32_t n = e.pages;
  *kind = e.form == kFormKey ? kBlobKeySummaries : (e.form == kFormText ? kBlobTextSummaries : kBlobGeoSummaries);
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  uint32_t flags = 0;
  if (e.form == kFormText && e.bigrams != 0) flags |= kSummaryBigrams;
  if (e.form != kFormGeo) {
    // A column marked as collecting keeps that flag only if it has filter lengths.
    if (e.collecting != 0 && e.filter_lengths != nullptr) flags |= kSummaryCollecting;
    if (e.useless != 0) flags |= kSummaryUseless;
    if (e.over_budget != 0) flags |= kSummaryOverBudget;
  }
  // The layout number; the decoder drops a payload with any other value here.
  wr<uint32_t>(h, 0, 1);
  wr<uint32_t>(h + 4, 0, n);
  wr<uint32_t>(h + 8, 0, flags);
  h[12] = e.folds;
  h[13] = e.form;
  wr<uint64_t>(h + 16, 0, e.build_ms);
  wr<uint32_t>(h + 24, 0, e.last_use_day);
  wr<uint32_t>(h + 28, 0, e.bigram_last_use_day);
  ArrayPlan a{out};
  // The order of these reservations is the format: the indexes used in the loop below and the
  // decoder's calls to `next` both follow it.
  a.reserve(n, 4);
  a.reserve(n, 4);
  if (e.form == kFormKey) {
    a.reserve(n, 8);
    a.reserve(n, 8);
  } else if (e.form == kFormText) {
    for (int i = 0; i < 6; ++i) a.reserve(n, 8);
    a.reserve(n, 2);
    a.reserve(n, 2);
  } else {
    for (int i = 0; i < 4; ++i) a.reserve(n, 8);
  }
  if (out.failed != 0) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (e.form == kFormKey) {
      const KeySummary& s = e.keys[i];
      wr(a[0], i, s.page);
      wr(a[1], i, s.stamp);
      wr(a[2], i, s.least);
      wr(a[3], i, s.greatest);
    } else if (e.form == kFormText) {
      const TextSummary& s = e.texts[i];
      wr(a[0], i, s.page);
      wr(a[1], i, s.stamp);
      wr(a[2], i, s.low_prefix[0]);
      wr(a[3], i, s.low_prefix[1]);
      wr(a[4], i, s.high_prefix[0]);
      wr(a[5], i, s.high_prefix[1]);
      wr(a[6], i, s.low_suffix);
      wr(a[7], i, s.high_suffix);
      wr(a[8], i, s.shortest);
      wr(a[9], i, s.longest);
    } else {
      const GeoSummary& s = e.geos[i];
      wr(a[0], i, s.page);
      wr(a[1], i, s.stamp);
      wr(a[2], i, s.lat_low);
      wr(a[3], i, s.lat_high);
      wr(a[4], i, s.lon_low);
      wr(a[5], i, s.lon_high);
    }
  }
  return true;
}

// Writes 32 bytes per page in the order of the summaries and without page numbers, so the decoder
// can only pair the two payloads by position. Reads `texts`, so it is for columns of the text
// form.
bool encode_text_bigrams(BlobWriter& out, const ColumnStats& e) {
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, e.pages);
  ArrayPlan a{out};
  a.reserve(e.pages, 32);
  if (out.failed != 0) return false;
  for (uint32_t i = 0; i < e.pages; ++i) std::memcpy(a[0] + uint64_t{i} * 32, e.texts[i].bigrams, 32);
  return true;
}

// Rebuilds the records of one column and hands them to the sink, which then owns the allocation,
// as nothing here frees it after the call. The bigram payload is optional and used for the text
// form alone.
void decode_page_summaries(uint16_t kind, uint16_t table, uint16_t column, uint8_t type, const uint8_t* p,
                           uint64_t length, const uint8_t* bigrams, uint64_t bigram_length, const SidecarSinks& sinks) {
  if (sinks.page_summaries == nullptr || p == nullptr || length < 64 || rd<uint32_t>(p, 0) != 1) return;
  if (kind != kBlobKeySummaries && kind != kBlobTextSummaries && kind != kBlobGeoSummaries) return;
  const uint32_t n = rd<uint32_t>(p + 4, 0);
  uint32_t flags = rd<uint32_t>(p + 8, 0);
  ArrayReader r{p, length};
  const uint8_t* a[10] = {};
  a[0] = r.next(n, 4);
  a[1] = r.next(n, 4);
  // The number of 8-byte arrays in the form: least and greatest for keys, four prefix and two
  // suffix words for texts, four coordinates for geo.
  const int wide = kind == kBlobKeySummaries ? 2 : (kind == kBlobTextSummaries ? 6 : 4);
  for (int i = 0; i < wide; ++i) a[2 + i] = r.next(n, 8);
  if (kind == kBlobTextSummaries) {
    a[8] = r.next(n, 2);
    a[9] = r.next(n, 2);
  }
  if (!r.ok) return;
  const uint8_t form = kind == kBlobKeySummaries ? kFormKey : (kind == kBlobTextSummaries ? kFormText : kFormGeo);
  const uint64_t size = form == kFormKey ? sizeof(KeySummary)
                                         : (form == kFormText ? sizeof(TextSummary) : sizeof(GeoSummary));
  // Passing the array checks limits n to a quarter of the payload's length, so the product cannot
  // overflow. An empty column still gets room for one record, so null can only mean refused
  // memory.
  void* records = mem_alloc(uint64_t{n == 0 ? 1 : n} * size);
  if (records == nullptr) return;
  // Bigrams are taken only if their own page count equals n and all of them are present: 100 pages
  // need 64 + 3200 = 3264 bytes. Otherwise the summaries load without them.
  const bool with_bigrams = form == kFormText && bigrams != nullptr && bigram_length >= 64 &&
                            rd<uint32_t>(bigrams, 0) == n && bigram_length - 64 >= uint64_t{n} * 32;
  bool ordered = true;
  for (uint32_t i = 0; i < n && ordered; ++i) {
    const uint32_t page = rd<uint32_t>(a[0], i);
    // Page numbers must rise strictly. For pages 3, 7, 7 the third fails, the loop ends and the
    // whole payload is dropped.
    if (i > 0 && page <= rd<uint32_t>(a[0], i - 1)) ordered = false;
    if (form == kFormKey) {
      KeySummary& s = static_cast<KeySummary*>(records)[i];
      s = KeySummary{page, rd<uint32_t>(a[1], i), rd<uint64_t>(a[2], i), rd<uint64_t>(a[3], i)};
    } else if (form == kFormText) {
      // Constructed first, so the bigrams hold their defaults when none are loaded.
      TextSummary& s = *new (static_cast<TextSummary*>(records) + i) TextSummary();
      s.page = page;
      s.stamp = rd<uint32_t>(a[1], i);
      s.low_prefix[0] = rd<uint64_t>(a[2], i);
      s.low_prefix[1] = rd<uint64_t>(a[3], i);
      s.high_prefix[0] = rd<uint64_t>(a[4], i);
      s.high_prefix[1] = rd<uint64_t>(a[5], i);
      s.low_suffix = rd<uint64_t>(a[6], i);
      s.high_suffix = rd<uint64_t>(a[7], i);
      s.shortest = rd<uint16_t>(a[8], i);
      s.longest = rd<uint16_t>(a[9], i);
      if (with_bigrams) std::memcpy(s.bigrams, bigrams + 64 + uint64_t{i} * 32, 32);
    } else {
      GeoSummary& s = static_cast<GeoSummary*>(records)[i];
      s = GeoSummary{page,
                     rd<uint32_t>(a[1], i),
                     rd<double>(a[2], i),
                     rd<double>(a[3], i),
                     rd<double>(a[4], i),
                     rd<double>(a[5], i)};
    }
  }
  if (!ordered) {
    mem_free(records);
    return;
  }
  // Unknown bits are cleared. The bigram bit follows what was really loaded, not what the stored
  // flags claim.
  flags &= kSummaryCollecting | kSummaryUseless | kSummaryOverBudget;
  if (with_bigrams) flags |= kSummaryBigrams;
  if (form == kFormGeo) flags = 0;
  sinks.page_summaries(sinks.context, table, column, type, form, static_cast<uint8_t>(flags),
                       form == kFormKey ? static_cast<KeySummary*>(records) : nullptr,
                       form == kFormText ? static_cast<TextSummary*>(records) : nullptr,
                       form == kFormGeo ? static_cast<GeoSummary*>(records) : nullptr, n, rd<uint64_t>(p + 16, 0),
                       rd<uint32_t>(p + 24, 0), rd<uint32_t>(p + 28, 0));
}

// ---- Value filters ---------------------------------------------------------------

bool encode_value_filters(BlobWriter& out, const ColumnStats& e) {
  // Packs the filters of all pages into one run of blocks plus a count per page. Offsets are not
  // stored, since a running sum of the counts gives them back.
  const uint32_t n = e.pages;
  uint64_t total = 0;
  // kNoFilter is a marker and not a length, so it adds no blocks; it is still written to the count
  // array, which keeps it distinct from a length of 0.
  for (uint32_t i = 0; i < n; ++i) total += e.filter_lengths[i] == kNoFilter ? 0 : e.filter_lengths[i];
  // The total has to fit the 32-bit head field; this refusal comes before anything is appended.
  if (total > 0xFFFFFFFFu) return false;
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  // The decoder requires exactly these values in bytes 0, 1, 2, 4 and 5; it does not look at byte
  // 3.
  h[0] = 0;
  h[1] = 1;
  h[2] = 8;
  // Gives 10, 5, 2 and 1 for folds of 0, 1, 2 and 3, and stays at 1 above that, where the shift
  // would reach 0.
  h[3] = static_cast<uint8_t>(e.folds <= 3 ? 10u >> e.folds : 1u);
  h[4] = 1;
  h[5] = 1;
  h[6] = e.folds;
  wr<uint32_t>(h + 8, 0, n);
  wr<uint32_t>(h + 12, 0, static_cast<uint32_t>(total));
  wr<uint32_t>(h + 16, 0, e.queries);
  wr<uint32_t>(h + 20, 0, e.pages_tested);
  wr<uint32_t>(h + 24, 0, e.pages_pruned);
  ArrayPlan a{out};
  a.reserve(n, 2);
  a.reserve(total, kFilterBlockBytes);
  if (out.failed != 0) return false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t count = e.filter_lengths[i];
    wr(a[0], i, count);
    if (count == kNoFilter || count == 0) continue;
    // Source blocks are found through each page's own offset and may lie anywhere in
    // `filter_blocks`; the copy closes the gaps.
    std::memcpy(a[1] + at * kFilterBlockBytes, e.filter_blocks + uint64_t{e.filter_offsets[i]} * kFilterBlockBytes,
                uint64_t{count} * kFilterBlockBytes);
    at += count;
  }
  return true;
}

// Checks the counts and turns them into offsets, then gives the sink three allocations that it
// owns from then on: offsets, counts and blocks.
void decode_value_filters(uint16_t table, uint16_t column, const uint8_t* p, uint64_t length,
                          const SidecarSinks& sinks) {
  if (sinks.value_filters == nullptr || p == nullptr || length < 64) return;
  if (p[0] != 0 || p[1] != 1 || p[2] != 8 || p[4] != 1 || p[5] != 1) return;
  const uint32_t n = rd<uint32_t>(p + 8, 0);
  const uint32_t total = rd<uint32_t>(p + 12, 0);
  if (total > (uint32_t{1} << 30)) return;
  ArrayReader r{p, length};
  const uint8_t* counts = r.next(n, 2);
  const uint8_t* blocks = r.next(total, kFilterBlockBytes);
  if (!r.ok) return;
  auto* lengths = static_cast<uint16_t*>(mem_alloc(uint64_t{n == 0 ? 1 : n} * 2));
  auto* firsts = static_cast<uint32_t*>(mem_alloc(uint64_t{n == 0 ? 1 : n} * 4));
  auto* copy = static_cast<uint8_t*>(mem_alloc(uint64_t{total == 0 ? 1 : total} * kFilterBlockBytes));
  bool ok = lengths != nullptr && firsts != nullptr && copy != nullptr;
  uint64_t sum = 0;
  for (uint32_t i = 0; ok && i < n; ++i) {
    const uint16_t count = rd<uint16_t>(counts, i);
    // A page may have at most 1024 blocks; one larger count rejects the whole payload.
    if (count != kNoFilter && count > 1024) ok = false;
    lengths[i] = count;
    // Counts of 4, kNoFilter, 0 and 6 give offsets 0, 4, 4 and 4 and a sum of 10. The sum is kept
    // in 64 bits; if this cast ever cut it, the sum would already exceed the total allowed above
    // and be refused below.
    firsts[i] = static_cast<uint32_t>(sum);
    if (count != kNoFilter) sum += count;
  }
  // Equality guarantees that each offset plus its count stays inside the copied blocks.
  if (!ok || sum != total) {
    mem_free(lengths);
    mem_free(firsts);
    mem_free(copy);
    return;
  }
  std::memcpy(copy, blocks, uint64_t{total} * kFilterBlockBytes);
  // A fold value above 8 is replaced by 0 and the filters are still delivered.
  const uint8_t folds = p[6] > 8 ? 0 : p[6];
  sinks.value_filters(sinks.context, table, column, n, firsts, lengths, copy, total, folds);
}

// ---- Column workload and planner memory -------------------------------------------

bool encode_column_workload(BlobWriter& out, const ColumnWorkloadSlot* slots, uint32_t count) {
  // Counts the used slots first, because the arrays are sized before they are filled. The fill
  // loop must skip by the same test, or it would write past them.
  uint32_t m = 0;
  for (uint32_t i = 0; i < count; ++i) m += slots[i].in_use != 0 ? 1 : 0;
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, m);
  ArrayPlan a{out};
  a.reserve(m, 2);
  a.reserve(m, 2);
  a.reserve(m, 1);
  a.reserve(m, 4);
  a.reserve(m, 4);
  a.reserve(m, 8);
  a.reserve(m, 8);
  a.reserve(m, 8);
  if (out.failed != 0) return false;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnWorkloadSlot& s = slots[i];
    if (s.in_use == 0) continue;
    wr(a[0], at, s.table);
    wr(a[1], at, s.column);
    wr(a[2], at, s.predicate);
    wr(a[3], at, s.filters);
    wr(a[4], at, s.seeks);
    wr(a[5], at, s.rows_visited);
    wr(a[6], at, s.rows_tested);
    wr(a[7], at, s.rows_kept);
    ++at;
  }
  return true;
}

// Passes the stored slots to the sink one by one. The slot is a local that ends with each round,
// so a sink must copy what it keeps.
void decode_column_workload(const uint8_t* p, uint64_t length, const SidecarSinks& sinks) {
  if (sinks.column_workload == nullptr || p == nullptr || length < 64) return;
  const uint32_t m = rd<uint32_t>(p, 0);
  if (m == 0 || m > kMemorySlots) return;
  ArrayReader r{p, length};
  // A braced list is evaluated from left to right, so these calls walk the arrays in the encoder's
  // order. The same calls as function arguments would have no fixed order.
  const uint8_t* a[8] = {r.next(m, 2), r.next(m, 2), r.next(m, 1), r.next(m, 4), r.next(m, 4), r.next(m, 8)};
  if (!r.ok) return;
  // The last two arrays are optional: when the payload ends before them, both values are 0 and the
  // rest of each slot is still used.
  a[6] = r.next(m, 8);
  a[7] = r.next(m, 8);
  const bool sums = r.ok;
  for (uint32_t i = 0; i < m; ++i) {
    ColumnWorkloadSlot s;
    s.table = rd<uint16_t>(a[0], i);
    s.column = rd<uint16_t>(a[1], i);
    s.predicate = rd<uint8_t>(a[2], i);
    s.in_use = 1;
    s.filters = rd<uint32_t>(a[3], i);
    s.seeks = rd<uint32_t>(a[4], i);
    s.rows_visited = rd<uint64_t>(a[5], i);
    s.rows_tested = sums ? rd<uint64_t>(a[6], i) : 0;
    s.rows_kept = sums ? rd<uint64_t>(a[7], i) : 0;
    sinks.column_workload(sinks.context, s);
  }
}

// Same scheme as the column workload: count the used slots, reserve, then pack them without gaps,
// so slot positions are not kept.
bool encode_planner_memory(BlobWriter& out, const PlannerMemorySlot* slots, uint32_t count) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < count; ++i) m += slots[i].in_use != 0 ? 1 : 0;
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, m);
  ArrayPlan a{out};
  a.reserve(m, 2);
  a.reserve(m, 2);
  a.reserve(m, 1);
  a.reserve(m, 4);
  a.reserve(m, 4);
  if (out.failed != 0) return false;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const PlannerMemorySlot& s = slots[i];
    if (s.in_use == 0) continue;
    wr(a[0], at, s.table);
    wr(a[1], at, s.column);
    wr(a[2], at, s.predicate);
    wr(a[3], at, s.observations);
    wr(a[4], at, s.share);
    ++at;
  }
  return true;
}

void decode_planner_memory(const uint8_t* p, uint64_t length, const SidecarSinks& sinks) {
  if (sinks.planner_memory == nullptr || p == nullptr || length < 64) return;
  const uint32_t m = rd<uint32_t>(p, 0);
  if (m == 0 || m > kMemorySlots) return;
  ArrayReader r{p, length};
  const uint8_t* a[5] = {r.next(m, 2), r.next(m, 2), r.next(m, 1), r.next(m, 4), r.next(m, 4)};
  if (!r.ok) return;
  for (uint32_t i = 0; i < m; ++i) {
    const float share = rd<float>(a[4], i);
    // Written as a negated range test so that a NaN, which fails both comparisons, is skipped too.
    // Only that slot is lost; the others still reach the sink.
    if (!(share >= 0.0f && share <= 1.0f)) continue;
    sinks.planner_memory(sinks.context, rd<uint16_t>(a[0], i), rd<uint16_t>(a[1], i), rd<uint8_t>(a[2], i),
                         rd<uint32_t>(a[3], i), share);
  }
}

// ---- Data profiles ----------------------------------------------------------------

bool encode_profile_values(BlobWriter& out, const DataProfile& d) {
  // The counts are cut to the capacity of the profile's arrays, so the loops below cannot read
  // beyond them. The decoder refuses larger counts instead of cutting them.
  const uint8_t f = d.frequent_count > kProfileFrequent ? kProfileFrequent : d.frequent_count;
  const uint8_t q = d.quantile_count > kProfileQuantiles ? kProfileQuantiles : d.quantile_count;
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  h[0] = f;
  h[1] = q;
  h[2] = d.form;
  ArrayPlan a{out};
  a.reserve(f, 8);
  a.reserve(f, 8);
  a.reserve(q, 8);
  if (out.failed != 0) return false;
  for (uint32_t i = 0; i < f; ++i) {
    wr(a[0], i, d.frequent_hashes[i]);
    wr(a[1], i, d.frequent_rows[i]);
  }
  for (uint32_t i = 0; i < q; ++i) wr(a[2], i, d.quantiles[i]);
  return true;
}

// Fixed fields in a single 64-byte block, without arrays. Bytes 12 to 15 and 56 to 63 stay zero,
// and the 8-byte fields start at 16.
bool encode_profile_counts(BlobWriter& out, const DataProfile& d) {
  uint8_t* p = out.append(64);
  if (p == nullptr) return false;
  wr<uint32_t>(p, 0, d.built_day);
  wr<uint32_t>(p + 4, 0, d.pages_at_build);
  // Saturates instead of wrapping: 5,000,000,000 changed pages are stored as 4,294,967,295, where
  // a plain cast would give 705,032,704.
  wr<uint32_t>(p + 8, 0,
               d.pages_changed_since > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(d.pages_changed_since));
  wr<uint64_t>(p + 16, 0, d.rows);
  wr<uint64_t>(p + 24, 0, d.nones);
  wr<uint64_t>(p + 32, 0, d.empties);
  wr<uint64_t>(p + 40, 0, d.values);
  wr<uint64_t>(p + 48, 0, d.distinct);
  return true;
}

// One 4-byte array of days and four 8-byte arrays, each with one element per snapshot, in the
// order of `history`.
bool encode_profile_history(BlobWriter& out, const DataProfile& d) {
  const uint32_t m = d.history_count > kProfileHistory ? kProfileHistory : d.history_count;
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, m);
  ArrayPlan a{out};
  a.reserve(m, 4);
  for (int i = 0; i < 4; ++i) a.reserve(m, 8);
  if (out.failed != 0) return false;
  for (uint32_t i = 0; i < m; ++i) {
    const ProfileSnapshot& s = d.history[i];
    wr(a[0], i, s.day);
    wr(a[1], i, s.rows);
    wr(a[2], i, s.nones);
    wr(a[3], i, s.empties);
    wr(a[4], i, s.distinct);
  }
  return true;
}

// Takes a full 64-byte block for one byte; the decoder is content with a single byte.
bool encode_profile_meaning(BlobWriter& out, const DataProfile& d) {
  uint8_t* p = out.append(64);
  if (p == nullptr) return false;
  p[0] = d.meaning;
  return true;
}

// Only the counts are required. Each of the other three payloads may be missing or malformed,
// which leaves its part of the profile at the defaults without failing the call. The result is
// built in a local, so *out is untouched when false is returned.
bool decode_data_profile(Payload counts, Payload values, Payload history, Payload meaning, DataProfile* out) {
  if (counts.data == nullptr || counts.length < 64) return false;
  DataProfile d;
  const uint8_t* c = counts.data;
  d.built_day = rd<uint32_t>(c, 0);
  d.pages_at_build = rd<uint32_t>(c + 4, 0);
  d.pages_changed_since = rd<uint32_t>(c + 8, 0);
  d.rows = rd<uint64_t>(c + 16, 0);
  d.nones = rd<uint64_t>(c + 24, 0);
  d.empties = rd<uint64_t>(c + 32, 0);
  d.values = rd<uint64_t>(c + 40, 0);
  d.distinct = rd<uint64_t>(c + 48, 0);
  if (values.data != nullptr && values.length >= 64) {
    const uint8_t f = values.data[0], q = values.data[1];
    ArrayReader r{values.data, values.length};
    const uint8_t* hashes = r.next(f, 8);
    const uint8_t* rows = r.next(f, 8);
    const uint8_t* keys = r.next(q, 8);
    // The counts come from the payload and index fixed arrays, so they are tested before anything
    // is stored. On failure the form keeps its default as well.
    if (r.ok && f <= kProfileFrequent && q <= kProfileQuantiles) {
      d.frequent_count = f;
      d.quantile_count = q;
      d.form = values.data[2];
      for (uint32_t i = 0; i < f; ++i) {
        d.frequent_hashes[i] = rd<uint64_t>(hashes, i);
        d.frequent_rows[i] = rd<uint64_t>(rows, i);
      }
      for (uint32_t i = 0; i < q; ++i) d.quantiles[i] = rd<uint64_t>(keys, i);
    }
  }
  if (history.data != nullptr && history.length >= 64) {
    const uint32_t m = rd<uint32_t>(history.data, 0);
    ArrayReader r{history.data, history.length};
    const uint8_t* a[5] = {r.next(m, 4), r.next(m, 8), r.next(m, 8), r.next(m, 8), r.next(m, 8)};
    // A history with too many snapshots is dropped whole, not shortened.
    if (r.ok && m <= kProfileHistory) {
      d.history_count = static_cast<uint8_t>(m);
      for (uint32_t i = 0; i < m; ++i) {
        ProfileSnapshot& s = d.history[i];
        s.day = rd<uint32_t>(a[0], i);
        s.rows = rd<uint64_t>(a[1], i);
        s.nones = rd<uint64_t>(a[2], i);
        s.empties = rd<uint64_t>(a[3], i);
        s.distinct = rd<uint64_t>(a[4], i);
      }
    }
  }
  if (meaning.data != nullptr && meaning.length > 0) d.meaning = meaning.data[0];
  *out = d;
  return true;
}

// ---- Query forms ---------------------------------------------------------------------

namespace {

// Both passes of the encoder use this test. They must select the same forms, as the first sizes
// the arrays the second fills.
bool form_stored(const QueryForm& f) { return f.key != 0 && f.token_count > 0 && f.token_count <= kFormTokens; }

}  // namespace

// Token lists differ in length, so they go into one flat array with a start offset per form. Two
// forms with 3 and 5 tokens give the offsets 0, 3 and 8. The form's key serves only to select it
// and is not written.
bool encode_query_forms(BlobWriter& out, const WorkloadMemory& area) {
  uint32_t m = 0, tokens = 0;
  for (const QueryForm& f : area.forms) {
    if (!form_stored(f)) continue;
    ++m;
    tokens += f.token_count;
  }
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, m);
  wr<uint32_t>(h + 4, 0, tokens);
  ArrayPlan a{out};
  a.reserve(m, 1);
  a.reserve(m, 1);
  a.reserve(m, 2);
  a.reserve(m, 4);
  a.reserve(m, 8);
  a.reserve(m, 8);
  a.reserve(m, 8);
  a.reserve(m, 4);
  // The days of one form lie together: day d of form i is element kFormDays * i + d.
  a.reserve(uint64_t{kFormDays} * m, 4);
  a.reserve(uint64_t{m} + 1, 4);
  a.reserve(tokens, 4);
  // These arrays come last because the decoder accepts a payload that ends before them.
  for (uint32_t k = 0; k < kFormFilterCounters; ++k) a.reserve(m, 8);
  if (out.failed != 0) return false;
  uint32_t i = 0, start = 0;
  for (const QueryForm& f : area.forms) {
    if (!form_stored(f)) continue;
    wr(a[0], i, f.token_count);
    wr(a[1], i, f.truncated);
    wr(a[2], i, f.table);
    wr(a[3], i, f.runs);
    wr(a[4], i, f.rows_visited);
    wr(a[5], i, f.rows_returned);
    wr(a[6], i, f.milliseconds);
    wr(a[7], i, f.newest_day);
    for (uint32_t d = 0; d < kFormDays; ++d) wr(a[8], uint64_t{kFormDays} * i + d, f.daily_runs[d]);
    wr(a[9], i, start);
    for (uint32_t t = 0; t < f.token_count; ++t) wr(a[10], start + t, f.tokens[t]);
    for (uint32_t k = 0; k < kFormFilterCounters; ++k) wr(a[11 + k], i, f.filter[k]);
    start += f.token_count;
    ++i;
  }
  // The closing offset, equal to the token total. The decoder does not read it, since it takes the
  // lengths from the count array.
  wr(a[9], m, start);
  return true;
}

// Rebuilds the forms one at a time in a local that the sink sees only during the call. The key is
// not in the payload, so a form arrives with its default key.
void decode_query_forms(const uint8_t* p, uint64_t length, const SidecarSinks& sinks) {
  if (sinks.query_form == nullptr || p == nullptr || length < 64) return;
  const uint32_t m = rd<uint32_t>(p, 0);
  const uint32_t tokens = rd<uint32_t>(p + 4, 0);
  if (m > kFormSlots || tokens > 32768) return;
  ArrayReader r{p, length};
  const uint8_t* a[16] = {r.next(m, 1),
                          r.next(m, 1),
                          r.next(m, 2),
                          r.next(m, 4),
                          r.next(m, 8),
                          r.next(m, 8),
                          r.next(m, 8),
                          r.next(m, 4),
                          r.next(uint64_t{kFormDays} * m, 4),
                          r.next(uint64_t{m} + 1, 4),
                          r.next(tokens, 4)};
  if (!r.ok) return;
  // Array ends are checked again after these calls, apart from the required ones: if any counter
  // array is missing, all counters keep their defaults and the forms are still delivered.
  for (uint32_t k = 0; k < kFormFilterCounters; ++k) a[11 + k] = r.next(m, 8);
  const bool totals = r.ok;
  for (uint32_t i = 0; i < m; ++i) {
    const uint8_t count = rd<uint8_t>(a[0], i);
    const uint32_t start = rd<uint32_t>(a[9], i);
    // Subtracting instead of adding keeps a start near the 32-bit limit from wrapping. With 8
    // tokens in all, a start of 6 and a count of 3 fail, as only 2 are left. A bad form is skipped
    // and the next one tried.
    if (count == 0 || count > kFormTokens || start > tokens || count > tokens - start) continue;
    QueryForm f;
    for (uint32_t t = 0; t < count; ++t) f.tokens[t] = rd<uint32_t>(a[10], uint64_t{start} + t);
    f.token_count = count;
    f.truncated = rd<uint8_t>(a[1], i);
    f.table = rd<uint16_t>(a[2], i);
    f.runs = rd<uint32_t>(a[3], i);
    f.rows_visited = rd<uint64_t>(a[4], i);
    f.rows_returned = rd<uint64_t>(a[5], i);
    f.milliseconds = rd<uint64_t>(a[6], i);
    f.newest_day = rd<uint32_t>(a[7], i);
    for (uint32_t d = 0; d < kFormDays; ++d) f.daily_runs[d] = rd<uint32_t>(a[8], uint64_t{kFormDays} * i + d);
    for (uint32_t k = 0; k < kFormFilterCounters && totals; ++k) f.filter[k] = rd<uint64_t>(a[11 + k], i);
    sinks.query_form(sinks.context, f);
  }
}

// ---- Link profiles ------------------------------------------------------------------

namespace {

// Must agree entry by entry with the order and sizes of the fields in link_fields: the copies in
// both directions take these widths as they are, so a wrong one would cut a field or overrun it.
constexpr uint8_t kLinkWidths[24] = {2, 2, 2, 2, 4, 8, 4, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr uint32_t kLinkReserved = 21;  // written as zeros, skipped on reading

// The fields in record order, the reserved array left out.
void link_fields(LinkProfile& p, void* fields[24]) {
  // Encoder and decoder share this table of addresses, so their field order cannot drift apart.
  // The addresses point into `p` and last only as long as it does.
  void* f[24] = {&p.table,
                 &p.column,
                 &p.junction,
                 &p.target,
                 &p.built_day,
                 &p.links,
                 &p.junction_pages,
                 &p.owner_rows,
                 &p.target_rows,
                 &p.owners_with_links,
                 &p.targets_with_links,
                 &p.sample[0],
                 &p.sample[1],
                 &p.p50[0],
                 &p.p50[1],
                 &p.p90[0],
                 &p.p90[1],
                 &p.p99[0],
                 &p.p99[1],
                 &p.max_seen[0],
                 &p.max_seen[1],
                 nullptr,
                 &p.pages_frac[0],
                 &p.pages_frac[1]};
  for (int i = 0; i < 24; ++i) fields[i] = f[i];
}

}  // namespace

bool encode_link_profiles(BlobWriter& out, const LinkProfile* profiles, uint32_t count) {
  uint8_t* h = head(out);
  if (h == nullptr) return false;
  wr<uint32_t>(h, 0, count);
  wr<uint32_t>(h + 4, 0, 2);
  ArrayPlan a{out};
  // The reserved array gets its space too; without it the two arrays after it would move and the
  // decoder would read them from the wrong place.
  for (uint32_t k = 0; k < 24; ++k) a.reserve(count, kLinkWidths[k]);
  if (out.failed != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // link_fields needs a profile it may modify, so the encoder works on a copy of the constant
    // input.
    LinkProfile p = profiles[i];
    void* fields[24];
    link_fields(p, fields);
    for (uint32_t k = 0; k < 24; ++k) {
      if (k != kLinkReserved) std::memcpy(a[k] + uint64_t{i} * kLinkWidths[k], fields[k], kLinkWidths[k]);
    }
  }
  return true;
}

void decode_link_profiles(const uint8_t* p, uint64_t length, const SidecarSinks& sinks) {
  if (sinks.link_profile == nullptr || p == nullptr || length < 64) return;
  const uint32_t m = rd<uint32_t>(p, 0);
  // Zero profiles lead to no call at all, and more than 65536 drop the payload whole.
  if (m == 0 || m > 65536) return;
  ArrayReader r{p, length};
  const uint8_t* a[24];
  for (uint32_t k = 0; k < 24; ++k) a[k] = r.next(m, kLinkWidths[k]);
  if (!r.ok) return;
  for (uint32_t i = 0; i < m; ++i) {
    LinkProfile profile;
    void* fields[24];
    link_fields(profile, fields);
    for (uint32_t k = 0; k < 24; ++k) {
      if (k != kLinkReserved) std::memcpy(fields[k], a[k] + uint64_t{i} * kLinkWidths[k], kLinkWidths[k]);
    }
    sinks.link_profile(sinks.context, profile);
  }
}

// ---- Table measure ----------------------------------------------------------------

namespace {

// One measured column, at these offsets in a record of kMeasureColumnBytes.
constexpr uint64_t kMeasureColumnBytes = 896;
constexpr uint32_t kMeasureMaxColumns = 64;
// A record is laid out by fixed offsets and not by the struct, so MeasuredColumn can change its
// padding without changing the format. Each bound has 24 bytes for kind, payload and data, and 256
// bytes of text elsewhere: 352 + 256 = 608 and 608 + 256 = 864, which leaves 32 zero bytes up to
// 896.
constexpr uint64_t kMeasureName = 0, kMeasureType = 256, kMeasureFlags = 260, kMeasureCounts = 264;
constexpr uint64_t kMeasureMin = 304, kMeasureMax = 328, kMeasureMinBytes = 352, kMeasureMaxBytes = 608;

// For kinds with bytes, writes the length, cut to the room available, and the bytes themselves;
// the pointer is left out, as it means nothing after a reload. Other kinds are fully described by
// their two 8-byte words.
void put_bound(uint8_t* at, uint8_t* bytes, const Value& v) {
  at[0] = static_cast<uint8_t>(v.kind);
  if (value_has_bytes(v.kind)) {
    const uint64_t n = v.payload < kScanBoundBytes ? v.payload : kScanBoundBytes;
    wr<uint64_t>(at + 8, 0, n);
    if (n > 0) std::memcpy(bytes, value_bytes(v), n);
    return;
  }
  wr<uint64_t>(at + 8, 0, v.payload);
  wr<uint64_t>(at + 16, 0, v.data);
}

// The reverse of put_bound. Returns false for a kind number above `blob` or a length beyond the
// store. On success a value with bytes points into `store`, which must outlive it.
bool take_bound(const uint8_t* at, const uint8_t* bytes, Value& v, char* store) {
  if (at[0] > static_cast<uint8_t>(ValueKind::blob)) return false;
  v = Value{};
  v.kind = static_cast<ValueKind>(at[0]);
  v.payload = rd<uint64_t>(at + 8, 0);
  if (!value_has_bytes(v.kind)) {
    v.data = rd<uint64_t>(at + 16, 0);
    return true;
  }
  // Has to precede the copy, because the length comes from the payload and `store` holds no more
  // than this.
  if (v.payload > kScanBoundBytes) return false;
  std::memcpy(store, bytes, v.payload);
  value_set_bytes(v, store);
  return true;
}

}  // namespace

// Unlike the other encoders it writes whole records, one per column. With more than 64 columns it
// returns false after the head has been appended and without setting `failed`, so callers must go
// by the return value.
bool encode_table_measure(BlobWriter& out, const MeasuredTable& m) {
  uint8_t* h = head(out);
  if (h == nullptr || m.columns > kMeasureMaxColumns) return false;
  wr<uint32_t>(h, 0, 1);
  wr<uint32_t>(h + 4, 0, m.columns);
  wr<uint64_t>(h + 8, 0, m.fingerprint);
  wr<uint64_t>(h + 16, 0, m.rows);
  uint8_t* a = out.append_array(uint64_t{m.columns} * kMeasureColumnBytes);
  if (a == nullptr) return false;
  for (uint32_t i = 0; i < m.columns; ++i) {
    const MeasuredColumn& c = m.column[i];
    uint8_t* r = a + uint64_t{i} * kMeasureColumnBytes;
    std::memcpy(r + kMeasureName, c.name, sizeof c.name);
    // Ends the name inside its 256 bytes even if the source filled them all; the decoder does the
    // same again on its side.
    r[kMeasureName + sizeof c.name - 1] = 0;
    wr<int32_t>(r + kMeasureType, 0, c.type);
    r[kMeasureFlags] = c.seen;
    r[kMeasureFlags + 1] = c.min_cut;
    r[kMeasureFlags + 2] = c.max_cut;
    const uint64_t counts[] = {c.values, c.nones, c.empties, c.distinct};
    for (uint32_t k = 0; k < 4; ++k) wr<uint64_t>(r + kMeasureCounts, k, counts[k]);
    put_bound(r + kMeasureMin, r + kMeasureMinBytes, c.min);
    put_bound(r + kMeasureMax, r + kMeasureMaxBytes, c.max);
  }
  return true;
}

// The table number is not part of the payload and comes from the caller. One bad bound in any
// column rejects the whole measurement.
void decode_table_measure(uint16_t table, const uint8_t* p, uint64_t length, const SidecarSinks& sinks) {
  if (sinks.table_measure == nullptr || p == nullptr || length < 64 || rd<uint32_t>(p, 0) != 1) return;
  const uint32_t columns = rd<uint32_t>(p + 4, 0);
  if (columns > kMeasureMaxColumns) return;
  ArrayReader reader{p, length};
  const uint8_t* a = reader.next(columns, kMeasureColumnBytes);
  if (!reader.ok) return;
  MeasuredTable m;
  m.table = table;
  m.fingerprint = rd<uint64_t>(p + 8, 0);
  m.rows = rd<uint64_t>(p + 16, 0);
  m.columns = columns;
  auto* column = static_cast<MeasuredColumn*>(mem_alloc(sizeof(MeasuredColumn) * (columns == 0 ? 1 : columns)));
  if (column == nullptr) return;
  bool ok = true;
  for (uint32_t i = 0; i < columns && ok; ++i) {
    const uint8_t* r = a + uint64_t{i} * kMeasureColumnBytes;
    MeasuredColumn& c = *new (&column[i]) MeasuredColumn();
    std::memcpy(c.name, r + kMeasureName, sizeof c.name);
    c.name[sizeof c.name - 1] = 0;
    c.type = rd<int32_t>(r + kMeasureType, 0);
    // Any nonzero byte becomes 1, so the flags hold 0 or 1 whatever was stored.
    c.seen = r[kMeasureFlags] != 0 ? 1 : 0;
    c.min_cut = r[kMeasureFlags + 1] != 0 ? 1 : 0;
    c.max_cut = r[kMeasureFlags + 2] != 0 ? 1 : 0;
    c.values = rd<uint64_t>(r + kMeasureCounts, 0);
    c.nones = rd<uint64_t>(r + kMeasureCounts, 1);
    c.empties = rd<uint64_t>(r + kMeasureCounts, 2);
    c.distinct = rd<uint64_t>(r + kMeasureCounts, 3);
    // The bounds point into this element's own byte arrays, so the column array must stay where it
    // is while they are in use.
    ok = take_bound(r + kMeasureMin, r + kMeasureMinBytes, c.min, c.min_bytes) &&
         take_bound(r + kMeasureMax, r + kMeasureMaxBytes, c.max, c.max_bytes);
  }
  m.column = column;
  // The measurement is only lent: the array is freed right after the call, so a sink that keeps it
  // needs a deep copy like the one scan_cache_put makes.
  if (ok) sinks.table_measure(sinks.context, m);
  mem_free(column);
}

}  // namespace zeq
