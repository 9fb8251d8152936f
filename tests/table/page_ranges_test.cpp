// Page id ranges and column summaries, the page choice they drive, the id
// probe and the junction readers, checked against brute force over the
// catalog, the stored pages and the junction rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "table/id_index.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/refusal_support.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using namespace rowtest;

// Copies the page numbers, so the list can be freed while the vector is still compared.
std::vector<uint32_t> to_vector(const PageList& list) {
  return std::vector<uint32_t>(list.pages, list.pages + list.count);
}

// ---- Page choice on the catalog alone ----------------------------------------------

struct EntryFixture {
  // A catalog with no stored pages behind it. Entries are filled in by hand, which allows ranges
  // that real rows would hardly produce.
  CatalogHolder holder;
  EntryFixture(uint32_t n) { EXPECT_TRUE(catalog_holder_init(holder, n).ok()); }
  ~EntryFixture() {
    // The holder is released first and its frame map is then freed by a call of its own.
    catalog_holder_release(holder);
    framemap_free(holder.frames);
  }
  // The default second range runs from 1 to 0. With its low end above its high end it is empty, so
  // data pages need not pass one.
  void set(uint32_t page, uint8_t kind, uint16_t owner, uint32_t rows, uint64_t low, uint64_t high, uint64_t low2 = 1,
           uint64_t high2 = 0) {
    catalog_set_page_owner(holder, page, kind, owner);
    CatalogEntry* e = cat_mut(holder, page);
    e->rows = rows;
    e->low = low;
    e->high = high;
    set_entry_second_range(*e, low2, high2);
  }
};

TEST(PageRanges, CandidatesAndSortedSetsAgreeWithBruteForce) {
  std::mt19937_64 rng(7);
  EntryFixture f(600);
  const uint64_t edges[] = {0, 1, 5, 9, 10, 1000, ~uint64_t{0} - 1, ~uint64_t{0}};
  // One draw in three is an edge value and the others are below 40. In so small a span, equal
  // bounds, touching ranges and reversed ranges come up often.
  auto pick = [&]() { return rng() % 3 == 0 ? edges[rng() % 8] : rng() % 40; };
  // The first three entries stay as the setup made them, while the brute force below still walks
  // from page 0 and filters them itself.
  for (uint32_t p = 3; p < 600; ++p) {
    uint8_t kind = rng() % 4 == 0 ? kPageKindJunction : kPageKindData;
    uint16_t owner = static_cast<uint16_t>(1 + rng() % 3);
    uint64_t a = pick(), b = pick(), c = pick(), d = pick();
    // About one page in five has no rows. Its range may look fine, but it must never be chosen.
    f.set(p, kind, owner, rng() % 5 == 0 ? 0 : 1 + rng() % 9, a, b, c, d);
  }
  // The entries were changed by hand, so the index is rebuilt from them before the first query.
  ASSERT_TRUE(catalog_rebuild_index(f.holder));
  for (int q = 0; q < 400; ++q) {
    const uint8_t kind = q % 2 == 0 ? kPageKindData : kPageKindJunction;
    const uint16_t owner = static_cast<uint16_t>(1 + rng() % 3);
    // Side 0 selects the first range and side 1 the second. Only junction pages are asked for
    // their second range here.
    const uint8_t side = kind == kPageKindJunction ? static_cast<uint8_t>(rng() % 2) : 0;
    // Half of the queries ask for a single value. In the others low and high are drawn separately,
    // so low can be above high.
    uint64_t low = pick(), high = rng() % 2 == 0 ? low : pick();
    std::vector<uint32_t> expected;
    std::vector<PageMinMax> ranges;
    for (uint32_t p = 0; p < 600; ++p) {
      const CatalogEntry* e = cat_get(f.holder, p);
      uint64_t lo = 0, hi = 0;
      entry_range(*e, side, &lo, &hi);
      // Skipped pages are missing from both models: another kind or owner, no rows, or a range
      // with its low end above its high end.
      if (e->kind != kind || e->owner != owner || e->rows == 0 || lo > hi) continue;
      ranges.push_back({p, lo, hi});
      // Both ends count as inside: a page holding 5 to 9 meets a query for 9 to 12, because 5 <=
      // 12 and 9 >= 9.
      if (lo <= high && hi >= low) expected.push_back(p);
    }
    Outcome<PageList> got = minmax_candidate_pages(f.holder, owner, kind, side, low, high);
    ASSERT_TRUE(got.status.ok());
    // A reversed query needs its own case. Asking for 9 to 5 against a page of 1 to 20 passes both
    // comparisons, since 1 <= 5 and 20 >= 9, yet no value lies in it and the answer must be empty.
    EXPECT_EQ(to_vector(got.value), low <= high ? expected : std::vector<uint32_t>{}) << low << " " << high;
    page_list_free(&got.value);

    Outcome<PageMinMaxSet> set = load_page_minmax(f.holder, owner, kind, side);
    ASSERT_TRUE(set.status.ok());
    // The scan collected the ranges in page order and the sort is stable, so pages with the same
    // low end keep that order. The loaded set must do the same.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const PageMinMax& x, const PageMinMax& y) { return x.low < y.low; });
    ASSERT_EQ(set.value.count, ranges.size());
    std::vector<uint32_t> in_set_order;
    for (uint32_t i = 0; i < set.value.count; ++i) {
      EXPECT_EQ(set.value.entries[i].page, ranges[i].page) << "ties keep their page order";
      if (low <= high && ranges[i].low <= high && ranges[i].high >= low) in_set_order.push_back(ranges[i].page);
    }
    // This list follows the order of the set, by low end, while the candidates above come in page
    // order. That is why a second expected vector is kept.
    Outcome<PageList> ranged = minmax_pages_in_range(set.value, low, high);
    ASSERT_TRUE(ranged.status.ok());
    EXPECT_EQ(to_vector(ranged.value), in_set_order);
    page_list_free(&ranged.value);
    page_minmax_free(&set.value);
  }
}

TEST(PageRanges, EmptyRangesAndDeadPagesAreNeverCandidates) {
  EntryFixture f(8);
  // Page 3 has rows but an empty range, as when none of them has an id. Page 4 covers 1 to 100 but
  // has no rows, so neither 7 nor 50 may lead to it.
  f.set(3, kPageKindData, 1, 4, kEmptyRangeLow, kEmptyRangeHigh);
  f.set(4, kPageKindData, 1, 0, 1, 100);
  f.set(5, kPageKindData, 1, 2, 7, 7);
  // A range at the very top of 64 bits must match only that value. A signed comparison would read
  // it as -1 and place it below everything else.
  f.set(6, kPageKindData, 1, 2, ~uint64_t{0}, ~uint64_t{0});
  for (uint64_t id : {uint64_t{0}, uint64_t{7}, uint64_t{50}, ~uint64_t{0}}) {
    Outcome<PageList> got = minmax_candidate_pages(f.holder, 1, kPageKindData, 0, id, id);
    std::vector<uint32_t> expected;
    if (id == 7) expected = {5};
    if (id == ~uint64_t{0}) expected = {6};  // the largest value, never -1
    EXPECT_EQ(to_vector(got.value), expected) << id;
    page_list_free(&got.value);
  }
  Outcome<PageList> reversed = minmax_candidate_pages(f.holder, 1, kPageKindData, 0, 8, 6);
  EXPECT_EQ(reversed.value.count, 0u);
  // Page 5 admits 7, but a probe that was not switched on must answer false, here with an unopened
  // file record and an empty schema.
  IdProbe off;
  FileRecord none;
  Schema schema;
  EXPECT_FALSE(unique_probe_pages(none, f.holder, schema, off, 7).value);
}

// ---- Ranges of stored rows ---------------------------------------------------------------

// Per page, the ids of its live rows and the cells of each column, from the images.
struct PageFacts {
  std::vector<uint64_t> ids;
  uint32_t live = 0;
  std::vector<std::vector<Bytes>> cells;  // per column, per live row; empty Bytes = no value
};

// Builds the facts from the stored page images alone, without using the ranges or summaries, so
// that they can serve as the truth these are checked against.
std::map<uint32_t, PageFacts> scan_pages(RowDb& db, uint16_t t) {
  std::map<uint32_t, PageFacts> out;
  const TableRecord& table = db.table(t);
  const ColumnLookup id = find_id_column(table);
  std::vector<uint8_t> buffer(kPageBytes);
  for (uint32_t page : data_pages(db.d(), t)) {
    EXPECT_TRUE(read_table_page(db.d().file, db.d().catalog, page, buffer.size(), buffer.data()).ok());
    DataPageHead head;
    read_data_page_head(buffer, &head);
    PageFacts& facts = out[page];
    facts.cells.resize(table.column_count);
    for (uint32_t s = 0; s < head.rows; ++s) {
      // Rows start 64 bytes into the page, one stride apart: with a stride of 32, slot 2 starts at
      // byte 128. The slot is widened to 64 bits before the multiplication.
      const uint8_t* row = buffer.data() + 64 + uint64_t{s} * head.stride;
      // A nonzero first byte marks a slot whose row is not live. It still takes up its place, so
      // the loop has to step over it.
      if (row[0] != 0) continue;
      ++facts.live;
      for (uint16_t c = 0; c < table.column_count; ++c) {
        CellView cell = read_row_cell(head.stride, row, table, &head.levels, c, &head.blob_bits);
        Bytes bytes;
        // Cells without a value stay as empty Bytes. A text of length zero ends up the same way,
        // so the summary check below counts it as having no value.
        if (cell.state == CellState::value && cell.data != nullptr) bytes.assign(cell.data, cell.data + cell.length);
        if (id.found && c == id.index && bytes.size() == 8) facts.ids.push_back(load_u64_le(8, bytes.data(), 0));
        // Runs for each live row, with or without a value, so every column's list is as long as
        // the live count.
        facts.cells[c].push_back(bytes);
      }
    }
  }
  return out;
}

// A table with random appends and deletions, plus a record of what must be left. The set and the
// map hold the same ids and have to be changed together.
struct RangedTable {
  RowDb db;
  uint16_t t = 0;
  std::set<uint64_t> live_ids;
  std::map<uint64_t, uint64_t> row_of_id;
  RangedTable(uint32_t rows, uint64_t seed) {
    // The columns differ in how their values repeat: unique ids, a few short texts with gaps, one
    // single number with gaps, and long notes. That gives the column summaries different states to
    // report, and the notes spread the rows over pages.
    t = add_table(db.d(), "items", kIdRuleManual,
                  {{"id", code_of(ColumnType::number)},
                   {"name", code_of(ColumnType::text16)},
                   {"size", code_of(ColumnType::number)},
                   {"note", code_of(ColumnType::text1024)}});
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> rows_held;
    for (uint32_t i = 0; i < rows; ++i) {
      // Drawn again only while a live row holds the id. The id of a deleted row may return,
      // possibly on another page.
      uint64_t id = 1 + rng() % 100000;
      while (live_ids.count(id) != 0) id = 1 + rng() % 100000;
      Row row = {u64_cell(id), rng() % 3 == 0 ? empty() : text(rng() % 2 ? "same" : "v" + std::to_string(i % 7)),
                 rng() % 4 == 0 ? none() : u64_cell(0x31C0000000000000ull), text(std::string(rng() % 300, 'n'))};
      Outcome<uint64_t> r = db.append(t, row);
      EXPECT_TRUE(r.status.ok());
      live_ids.insert(id);
      row_of_id[id] = r.value;
      // Any live row can be picked, even the one just added. The set entry is erased through the
      // iterator's key, so the map entry has to go last.
      if (rng() % 5 == 0 && !live_ids.empty()) {  // delete one of the rows so far
        auto it = std::next(row_of_id.begin(), static_cast<long>(rng() % row_of_id.size()));
        EXPECT_TRUE(db.remove(t, it->second).ok());
        live_ids.erase(it->first);
        row_of_id.erase(it);
      }
    }
  }
};

TEST(PageRanges, WritesKeepRangesAroundTheLiveIdsAndTheRebuildMakesThemExact) {
  RangedTable f(800, 11);
  std::map<uint32_t, PageFacts> facts = scan_pages(f.db, f.t);
  ASSERT_GT(facts.size(), 3u);
  for (auto& [page, pf] : facts) {
    const CatalogEntry* e = cat_get(f.db.d().catalog, page);
    // Before the rebuild a range only has to enclose the live ids. It may be wider, because
    // deleting a row does not shrink it.
    for (uint64_t id : pf.ids) EXPECT_TRUE(e->low <= id && id <= e->high) << "page " << page << " id " << id;
  }
  // Two separate passes: the first makes the id ranges exact, the second works out the column
  // summaries. The facts scanned earlier are used to check both.
  ASSERT_TRUE(rebuild_id_index(f.db.d().file, f.db.d().catalog, f.db.d().schema, f.t, nullptr, nullptr).ok());
  ASSERT_TRUE(rebuild_column_summaries(f.db.d().file, f.db.d().catalog, f.db.d().schema, f.t).ok());
  for (auto& [page, pf] : facts) {
    const CatalogEntry* e = cat_get(f.db.d().catalog, page);
    // A page left without live ids must get the empty range and not keep its old bounds, or
    // lookups would go on reading it for nothing.
    if (pf.ids.empty()) {
      EXPECT_EQ(e->low, kEmptyRangeLow);
      EXPECT_EQ(e->high, kEmptyRangeHigh);
    } else {
      EXPECT_EQ(e->low, *std::min_element(pf.ids.begin(), pf.ids.end()));
      EXPECT_EQ(e->high, *std::max_element(pf.ids.begin(), pf.ids.end()));
    }
    for (uint16_t c = 0; c < 4; ++c) {
      uint8_t expected = 0;
      if (pf.live > 0) {
        uint32_t present = 0;
        bool equal = true;
        const Bytes* first = nullptr;
        for (const Bytes& b : pf.cells[c]) {
          if (b.empty()) continue;
          ++present;
          if (first == nullptr) first = &b;
          else if (b != *first) equal = false;
        }
        // State 1 means no live row has a value, 3 that all have the same one, 2 that all have one
        // but they differ, and 0 covers a mix or a page without live rows. Three rows with "same",
        // "same" and "v1" give 2; if one of them is empty, the state is 0.
        expected = present == 0 ? 1 : present == pf.live ? (equal ? 3 : 2) : 0;
      }
      EXPECT_EQ(summary_state(e->summary, c), expected) << "page " << page << " column " << c;
    }
  }
  // The probe finds exactly the live ids, through the ranges.
  IdProbe probe;
  probe.probe_on = 1;
  Outcome<PageMinMaxSet> set = load_page_minmax(f.db.d().catalog, f.t, kPageKindData, 0);
  ASSERT_TRUE(set.status.ok());
  // The probe now refers to the loaded entries, so they are freed once, through the probe, after
  // the last lookup.
  probe.set = set.value;
  probe.loaded = 1;
  probe.id_column = 1;
  probe.table_id = f.t;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    // At most 800 of the 100000 possible ids are live, so most draws are absent. Many of those
    // still fall inside a page's range, where only the stored rows can show that the id is
    // missing.
    const uint64_t id = 1 + rng() % 100000;
    Outcome<bool> found = unique_probe_pages(f.db.d().file, f.db.d().catalog, f.db.d().schema, probe, id);
    ASSERT_TRUE(found.status.ok());
    EXPECT_EQ(found.value, f.live_ids.count(id) != 0) << id;
  }
  page_minmax_free(&probe.set);
}

TEST(PageRanges, RebuildsOnEdgeTables) {
  RowDb db;
  // The id rebuild answers column_not_found both for a table without an id column and for an
  // unknown table. The summary rebuild needs no id column and reports the unknown table as such.
  const uint16_t plain = add_table(db.d(), "plain", kIdRuleNone, {{"name", code_of(ColumnType::text16)}});
  ASSERT_TRUE(db.append(plain, {text("a")}).status.ok());
  EXPECT_EQ(rebuild_id_index(db.d().file, db.d().catalog, db.d().schema, plain, nullptr, nullptr).code,
            ErrorCode::column_not_found);
  EXPECT_EQ(rebuild_id_index(db.d().file, db.d().catalog, db.d().schema, 999, nullptr, nullptr).code,
            ErrorCode::column_not_found);
  EXPECT_EQ(rebuild_column_summaries(db.d().file, db.d().catalog, db.d().schema, 999).code, ErrorCode::table_not_found);
  ASSERT_TRUE(rebuild_column_summaries(db.d().file, db.d().catalog, db.d().schema, plain).ok());
  // A single row with a value counts as all live rows having the same one, which is state 3.
  EXPECT_EQ(summary_state(cat_get(db.d().catalog, data_pages(db.d(), plain)[0])->summary, 0), 3);

  // A page whose only row with id 7 was deleted no longer admits 7; a
  // cancelled pass answers 60001 after the first page.
  const uint16_t t = add_table(db.d(), "ids", kIdRuleManual, {{"id", code_of(ColumnType::number)}});
  Outcome<uint64_t> r = db.append(t, {u64_cell(7)});
  ASSERT_TRUE(db.remove(t, r.value).ok());
  const uint32_t page = data_pages(db.d(), t)[0];
  // Deleting the row leaves the high end at 7. The range is now too wide but still correct, and
  // only a rebuild narrows it.
  EXPECT_EQ(cat_get(db.d().catalog, page)->high, 7u);
  int calls = 0;
  // The lambda captures nothing, so it converts to a plain function pointer, and its call count
  // travels through the context pointer. Returning 0 asks the pass to stop.
  ProgressCheck stop = [](void* c, const char* stage, uint32_t, uint32_t) {
    EXPECT_STREQ(stage, "rebuild_id_index");
    ++*static_cast<int*>(c);
    return 0;
  };
  EXPECT_EQ(rebuild_id_index(db.d().file, db.d().catalog, db.d().schema, t, stop, &calls).code, ErrorCode::cancelled);
  EXPECT_EQ(calls, 1);
  // The page was finished before the stop was noticed, so it keeps its new empty range even though
  // the pass reports that it was cancelled.
  EXPECT_EQ(cat_get(db.d().catalog, page)->low, kEmptyRangeLow);
  EXPECT_EQ(cat_get(db.d().catalog, page)->high, kEmptyRangeHigh);
}

// ---- Junction readers ------------------------------------------------------------------

struct JunctionFixture {
  // Two tables that link to each other and a junction table for one of the two links. Pages of
  // pairs are added as raw images, and the pairs are kept in a list for the brute force.
  RowDb db;
  uint16_t a = 0, b = 0, j = 0;
  std::vector<std::tuple<uint64_t, uint64_t, bool>> pairs;  // first, second, live
  std::vector<uint32_t> pages;

  JunctionFixture() {
    a = add_table(db.d(), "people", kIdRuleNone, {{"name", code_of(ColumnType::text16)}, {"pets_link", 0}});
    b = add_table(db.d(), "pets", kIdRuleNone, {{"name", code_of(ColumnType::text16)}, {"owner_link", 0}});
    // The targets can be set only now, because each table needs the number of the other.
    db.table(a).columns[1].link_target = b;
    db.table(b).columns[1].link_target = a;
    // Only the link column of the first table, at index 1, gets a junction. The other table's link
    // stays without one, which the link search test relies on.
    Outcome<uint16_t> made = schema_add_junction_table(&db.d().schema, a, 1, "_jct_people_pets");
    EXPECT_TRUE(made.status.ok());
    j = made.value;
  }

  // One junction page of the pairs, with the ranges its entry keeps.
  void add_page(const std::vector<std::tuple<uint64_t, uint64_t, bool>>& rows) {
    std::vector<uint8_t> image(kPageBytes, 0);
    // The low ends start at the largest value and the high ends at 0, so the first pair replaces
    // both.
    uint64_t lo1 = kEmptyRangeLow, hi1 = 0, lo2 = kEmptyRangeLow, hi2 = 0;
    uint32_t live = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto [x, y, alive] = rows[i];
      uint8_t* row = image.data() + 64 + i * kJunctionRowBytes;
      row[0] = alive ? 0 : 1;
      store_u64_le(kJunctionRowBytes, row, kJunctionFirstOffset, x);
      store_u64_le(kJunctionRowBytes, row, kJunctionSecondOffset, y);
      // Dead pairs widen the ranges as well. A page can therefore admit a row number that only a
      // dead pair holds, and is then read without giving a target.
      lo1 = std::min(lo1, x), hi1 = std::max(hi1, x), lo2 = std::min(lo2, y), hi2 = std::max(hi2, y);
      live += alive;
      pairs.push_back(rows[i]);
    }
    // The page head holds the number of slots, dead ones included, at byte 0 and the stride at
    // byte 2. The catalog entry below counts live pairs only.
    store_u16_le(kPageBytes, image.data(), 0, static_cast<uint16_t>(rows.size()));
    store_u32_le(kPageBytes, image.data(), 2, kJunctionStride);
    Outcome<uint32_t> page = catalog_add_page(db.d().file, db.d().header, db.d().catalog, image.data(), j,
                                              kPageKindJunction);
    ASSERT_TRUE(page.status.ok());
    // The ranges and the row count are written to the entry by hand, because adding a page image
    // does not go through the row writes that would maintain them.
    CatalogEntry* e = cat_mut(db.d().catalog, page.value);
    e->rows = live;
    e->low = lo1;
    e->high = hi1;
    set_entry_second_range(*e, lo2, hi2);
    pages.push_back(page.value);
  }
};

TEST(JunctionReaders, FindLinkForwardReverseAndFallback) {
  JunctionFixture f;
  // The column was created in lower case, so this also checks that link names match without regard
  // to case.
  LinkDescription own = schema_find_link(f.db.d().schema, f.a, "PETS_LINK");
  EXPECT_EQ(own.found, 1);
  EXPECT_EQ(own.forward, 1);
  EXPECT_EQ(own.junction_table, f.j);
  EXPECT_EQ(own.other_table, f.b);
  // pets.owner_link has no junction; people.pets_link seen from pets is reverse.
  LinkDescription reverse = schema_find_link(f.db.d().schema, f.b, "pets_link");
  EXPECT_EQ(reverse.found, 1);
  EXPECT_EQ(reverse.forward, 0);
  EXPECT_EQ(reverse.junction_table, f.j);
  EXPECT_EQ(reverse.other_table, f.a);
  // A link column without a junction, an unknown table and an unknown name all come back as not
  // found.
  EXPECT_EQ(schema_find_link(f.db.d().schema, f.b, "owner_link").found, 0);
  EXPECT_EQ(schema_find_link(f.db.d().schema, 999, "pets_link").found, 0);
  EXPECT_EQ(schema_find_link(f.db.d().schema, f.a, "nothing").found, 0);
  // A non-link column of the name falls back to the reverse search.
  char* name = f.db.table(f.b).columns[0].name;
  // The name field is cleared first because only nine bytes are copied, without a terminator; the
  // zeros that follow end the string.
  std::memset(name, 0, 64);
  std::memcpy(name, "pets_link", 9);  // pets has a text column named like people's link
  LinkDescription fallback = schema_find_link(f.db.d().schema, f.b, "pets_link");
  EXPECT_EQ(fallback.found, 1);
  EXPECT_EQ(fallback.forward, 0);
}

TEST(JunctionReaders, CollectedTargetsAgreeWithTheRowsAndReadOnlyAdmittingPages) {
  JunctionFixture f;
  std::mt19937_64 rng(5);
  for (int p = 0; p < 12; ++p) {
    std::vector<std::tuple<uint64_t, uint64_t, bool>> rows;
    // Page 0 can hold first numbers 0 to 29, page 1 holds 20 to 49, and so on, so a forward lookup
    // meets few pages. The second numbers spread over 0 to 499, so a reverse lookup meets nearly
    // all of them.
    const uint64_t base = p * 20;  // clustered first row numbers, scattered second ones
    for (int i = 0; i < 60; ++i) rows.emplace_back(base + rng() % 30, rng() % 500, rng() % 6 != 0);
    f.add_page(rows);
  }
  uint32_t counted = 0;
  // Returning null makes the reader fall back to the stored page, so this provider changes no
  // result and just counts how many pages were asked for.
  JunctionPageProvider counting{[](void* u, uint32_t, const CatalogHolder&,
                                   const JunctionPageProvider&) -> const uint8_t* {
                                  ++*static_cast<uint32_t*>(u);
                                  return nullptr;
                                },
                                &counted};
  // The largest possible first number is 249 and the largest second one 499, so the last lookups
  // find nothing in either direction.
  for (uint64_t x = 0; x < 520; x += 3) {
    for (uint8_t forward : {uint8_t{1}, uint8_t{0}}) {
      // A multiset, because the order of the targets is not fixed and the same pair may have been
      // drawn more than once.
      std::multiset<uint64_t> expected;
      for (auto [first, second, alive] : f.pairs) {
        if (!alive) continue;
        if (forward && first == x) expected.insert(second);
        if (!forward && second == x) expected.insert(first);
      }
      uint32_t admitting = 0;
      for (uint32_t page : f.pages) {
        uint64_t lo = 0, hi = 0;
        // A forward lookup matches the first number and collects the second, so it is judged by
        // the first range. A reverse lookup swaps both.
        entry_range(*cat_get(f.db.d().catalog, page), forward ? 0 : 1, &lo, &hi);
        admitting += lo <= x && x <= hi;
      }
      counted = 0;
      TargetList got = junction_collect_targets(f.db.d().file, f.db.d().catalog, f.j, x, forward, &counting);
      ASSERT_TRUE(got.status.ok());
      EXPECT_EQ(std::multiset<uint64_t>(got.rows, got.rows + got.count), expected) << x << " " << int{forward};
      // The pages read and the calls to the provider must both equal the number of admitting
      // pages: none is skipped, and none outside its range is touched.
      EXPECT_EQ(got.pages_read, admitting);
      EXPECT_EQ(counted, admitting);
      // Without targets the array is a null pointer, and the reader must not hand back an empty
      // allocation.
      EXPECT_EQ(got.rows == nullptr, expected.empty());
      target_list_free(&got);
    }
  }
  // A provider's image is taken instead of the stored page.
  std::vector<uint8_t> held(kPageBytes, 0);
  // The image claims one slot. Its flag byte is still zero from the fill, so that pair counts as
  // live.
  store_u16_le(kPageBytes, held.data(), 0, 1);
  // The first number is taken from a pair of page 0, so it lies inside that page's range.
  // Otherwise the page would not be read and the provider never asked for it.
  store_u64_le(kPageBytes, held.data(), 64 + kJunctionFirstOffset, f.pairs.empty() ? 0 : std::get<0>(f.pairs[0]));
  store_u64_le(kPageBytes, held.data(), 64 + kJunctionSecondOffset, 99999);
  struct Held {
    uint32_t page;
    const uint8_t* image;
  } h{f.pages[0], held.data()};
  JunctionPageProvider provider{[](void* u, uint32_t page, const CatalogHolder&, const JunctionPageProvider&) {
                                  auto* hh = static_cast<Held*>(u);
                                  // Only the one page is replaced; for the others null sends the
                                  // reader back to the stored images.
                                  return page == hh->page ? hh->image : nullptr;
                                },
                                &h};
  TargetList got = junction_collect_targets(f.db.d().file, f.db.d().catalog, f.j, std::get<0>(f.pairs[0]), 1,
                                            &provider);
  ASSERT_TRUE(got.status.ok());
  // Stored second numbers are below 500, so 99999 can only have come from the provided image.
  EXPECT_NE(std::find(got.rows, got.rows + got.count, 99999u), got.rows + got.count);
  target_list_free(&got);
  std::vector<uint8_t> page(kPageBytes);
  TargetList list;
  EXPECT_EQ(junction_scan_page(f.db.d().file, f.db.d().catalog, nullptr, 0, nullptr, f.pages[0], 0, 1, &list).code,
            ErrorCode::invalid_argument);
}

TEST(PageRanges, EveryAllocationRefusedInTurn) {
  JunctionFixture f;
  for (int p = 0; p < 3; ++p) {
    std::vector<std::tuple<uint64_t, uint64_t, bool>> rows;
    for (int i = 0; i < 40; ++i) rows.emplace_back(i % 5, i, true);  // 8 targets of row 0 a page: the array grows
    f.add_page(rows);
  }
  const uint16_t t = add_table(f.db.d(), "ids", kIdRuleManual, {{"id", code_of(ColumnType::number)}});
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_TRUE(f.db.append(t, {u64_cell(id)}).status.ok());
  Database& d = f.db.d();
  struct Op {
    const char* what;
    std::function<ErrorCode()> run;
  };
  // Each operation frees its result whether or not it succeeded and returns just the code, so it
  // can be run again for the next refusal.
  const std::vector<Op> ops = {
      {"junction_collect_targets",
       [&] {
         TargetList got = junction_collect_targets(d.file, d.catalog, f.j, 0, 1, nullptr);
         const ErrorCode code = got.status.code;
         // Success must mean the complete answer: 8 targets on each of 3 pages make 24. A
         // shortened list has to come with an error.
         EXPECT_TRUE(code != ErrorCode::none || got.count == 24u);
         target_list_free(&got);
         return code;
       }},
      {"minmax_candidate_pages",
       [&] {
         // The second numbers run from 0 to 39, so the query for 0 to 100 admits all three pages
         // and the list really has to be allocated.
         Outcome<PageList> got = minmax_candidate_pages(d.catalog, f.j, kPageKindJunction, 1, 0, 100);
         page_list_free(&got.value);
         return got.status.code;
       }},
      {"load_page_minmax",
       [&] {
         Outcome<PageMinMaxSet> got = load_page_minmax(d.catalog, f.j, kPageKindJunction, 0);
         page_minmax_free(&got.value);
         return got.status.code;
       }},
      {"rebuild_id_index", [&] { return rebuild_id_index(d.file, d.catalog, d.schema, t, nullptr, nullptr).code; }},
      {"rebuild_column_summaries", [&] { return rebuild_column_summaries(d.file, d.catalog, d.schema, t).code; }},
  };
  for (const Op& op : ops) {
    // A first run without refusals shows that the operation works on this data, so the errors that
    // follow come from the refused allocations.
    EXPECT_EQ(op.run(), ErrorCode::none) << op.what;
    const uint32_t runs = refusal::each_refusal(op.run, [&](ErrorCode code, uint32_t run) {
      EXPECT_EQ(code, ErrorCode::out_of_memory) << op.what << " run " << run;
    });
    // At least one refusal must have taken place, or the operation allocated nothing and the check
    // above never ran.
    EXPECT_GT(runs, 0u) << op.what;
  }
}

}  // namespace
}  // namespace zeq
