// The bulk road of the import against the one-row road: each case imports
// the same rows twice into copies of one database, once with the bulk road
// and once with every row through insert_row_impl, and the two files must
// hold the same table records, catalog entries, decoded page bytes, row maps
// and statistics, and the two imports must answer the same report, code,
// message and handle error. Failing cells and sources show that nothing of
// a failed import stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/memory.h"
#include "database/database.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "exec/body_faults_support.h"
#include "rows/bulk_rows.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"
#include "storage/catalog_pages.h"
#include "support/stats_check.h"
#include "systables/system_cells.h"
#include "table/table_pages.h"
#include "import_support.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

std::string hex_bytes(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Every table's record, row map and data pages (catalog entry and decoded
// bytes) as text.
std::string page_state(const std::string& path) {
  Database db;
  if (!open_database(path.c_str(), true, &db).ok()) return "the file does not open";
  std::string out;
  std::vector<uint8_t> page(kPageBytes);
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const TableRecord& t = db.schema.tables[i];
    if (t.kind != kTableKindOrdinary) continue;
    out += "table " + std::string(t.name, strnlen(t.name, sizeof t.name)) + " rule " + std::to_string(t.id_rule) +
           " next " + std::to_string(t.next_id) + " rows " + std::to_string(t.rowmap_length) + "\n";
    for (uint16_t c = 0; c < t.column_count; ++c) {
      out += "  column " + std::string(t.columns[c].name, strnlen(t.columns[c].name, sizeof t.columns[c].name)) +
             " type " + std::to_string(t.columns[c].type) + " flags " + std::to_string(t.columns[c].flags) + "\n";
    }
    Outcome<TableRowMap*> rowmap = database_rowmap(db, t.id);
    if (!rowmap.status.ok()) {
      out += "  rowmap error\n";
      continue;
    }
    for (uint64_t r = 0; r < rowmap_entry_count(*rowmap.value); ++r) {
      const RowMapEntry* e = rowmap_get(*rowmap.value, r);
      out += "  row " + std::to_string(r) + " page " + std::to_string(e->page) + " slot " + std::to_string(e->slot) +
             " flag " + std::to_string(e->flag) + "\n";
    }
    PageIterator it;
    page_iter_init(&it, db.catalog, kPageKindData, t.id);
    uint32_t p = 0;
    while (page_iter_next(&it, &p)) {
      const CatalogEntry* e = cat_get(db.catalog, p);
      out += "  page " + std::to_string(p) + " rows " + std::to_string(e->rows) + " dead " + std::to_string(e->dead) +
             " free " + std::to_string(e->free) + " low " + std::to_string(e->low) + " high " +
             std::to_string(e->high) + " summary " + hex_bytes(e->summary, sizeof e->summary) + "\n";
      if (!read_table_page(db.file, db.catalog, p, kPageBytes, page.data()).ok()) {
        out += "  page unreadable\n";
        continue;
      }
      out += "  bytes " + hex_bytes(page.data(), page.size()) + "\n";
    }
  }
  close_database(db);
  return out;
}

std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  auto cut = [&](const std::string& s) { return s.substr(start, std::min<size_t>(160, s.find('\n', start) - start)); };
  return "\n  bulk:    " + cut(a) + "\n  one-row: " + cut(b);
}

struct Case {
  const char* name;
  std::vector<std::string> setup;  // statements before the import
  ImportRequest request;
  std::vector<ZeqColumnSpec> specs;
  std::vector<Cells> rows;
  int32_t fail_at = 0;   // the source fails to read this row
  uint64_t checked = 0;  // source columns whose texts come checked
};

// One import's outcome and the file it left.
struct Landed {
  Status status;
  ZeqImportReport report;
  int32_t last_error = 0;
  std::string message;
  std::string pages;
  std::string stats;
  std::vector<std::string> rows;
};

Landed land(const std::string& path, const Case& c, bool bulk) {
  std::filesystem::remove(path);
  DatabaseHandle* h = create_impl(path.c_str());
  EXPECT_NE(h, nullptr);
  Landed out;
  if (h == nullptr) return out;
  for (const std::string& s : c.setup) EXPECT_GE(exec(h, s).result, 0) << s;
  bulk_rows_set_enabled(bulk);
  const ImportOutcome run = import_rows(h, c.request, c.specs, c.rows, c.fail_at, c.checked);
  bulk_rows_set_enabled(true);
  out.status = run.status;
  out.report = run.report;
  out.last_error = h->last_error;
  out.message = h->message;
  if (table_exists(h, c.request.target)) {
    out.stats = zeq::testing::table_stats(reinterpret_cast<ZeqDb*>(h), c.request.target);
    out.rows = query_rows(h, std::string("from ") + c.request.target);
  }
  EXPECT_EQ(h->write.txn.open, 0);
  close_impl(h);
  out.pages = page_state(path);
  return out;
}

void expect_same(const Case& c, const Landed& bulk, const Landed& one) {
  EXPECT_EQ(bulk.status.code, one.status.code) << c.name;
  EXPECT_EQ(bulk.report.rows_read, one.report.rows_read) << c.name;
  EXPECT_EQ(bulk.report.rows_written, one.report.rows_written) << c.name;
  EXPECT_EQ(bulk.report.rows_skipped, one.report.rows_skipped) << c.name;
  EXPECT_EQ(bulk.report.adjustments, one.report.adjustments) << c.name;
  EXPECT_EQ(bulk.report.error_row, one.report.error_row) << c.name;
  EXPECT_EQ(bulk.report.error_column, one.report.error_column) << c.name;
  EXPECT_STREQ(bulk.report.message, one.report.message) << c.name;
  EXPECT_EQ(bulk.last_error, one.last_error) << c.name;
  EXPECT_EQ(bulk.message, one.message) << c.name;
  EXPECT_TRUE(bulk.pages == one.pages) << c.name << first_difference(bulk.pages, one.pages);
  EXPECT_EQ(bulk.stats, one.stats) << c.name;
  EXPECT_EQ(bulk.rows, one.rows) << c.name;
}

std::string note_of(size_t i) {
  // Mostly short, now and then one for the wider text tiers.
  if (i % 97 == 5) return std::string(700 + i % 300, static_cast<char>('a' + i % 26));
  if (i % 13 == 0) return std::string(40 + i % 60, 'n');
  return "note " + std::to_string(i);
}

std::vector<Cells> events(size_t n, size_t first_id = 1) {
  std::vector<Cells> rows;
  for (size_t i = 0; i < n; ++i) {
    Cells row;
    row.push_back(std::to_string(first_id + i));
    row.push_back("2024-03-" + std::to_string(10 + i % 18) + " 1" + std::to_string(i % 10) + ":30:0" +
                  std::to_string(i % 10));
    row.push_back(i % 11 == 3 ? std::nullopt : std::optional<std::string>(std::to_string(i % 1000)));
    row.push_back(i % 7 == 2 ? std::optional<std::string>("") : std::optional<std::string>(note_of(i)));
    row.push_back(std::to_string(i % 500) + "." + std::to_string(i % 100));
    rows.push_back(row);
  }
  return rows;
}

std::vector<ZeqColumnSpec> event_specs() {
  return {spec("id", 1, 0), spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)};
}

Case created(const char* name, size_t n) {
  Case c{name, {}, {}, event_specs(), events(n)};
  c.request.target = "events";
  c.request.mode = TargetMode::create;
  return c;
}

// Rows of the events case that one page holds, read off the one-row road.
size_t rows_per_page(const std::string& path) {
  Landed one = land(path, created("probe", 3000), false);
  Database db;
  EXPECT_TRUE(open_database(path.c_str(), true, &db).ok());
  const TableRecord* t = table_named(db.schema, "events");
  size_t most = 0;
  if (t != nullptr) {
    PageIterator it;
    page_iter_init(&it, db.catalog, kPageKindData, t->id);
    uint32_t p = 0;
    while (page_iter_next(&it, &p)) most = std::max<size_t>(most, cat_get(db.catalog, p)->rows);
  }
  close_database(db);
  return most;
}

std::vector<Case> cases(size_t per_page) {
  std::vector<Case> all;
  all.push_back(created("Empty", 0));
  all.push_back(created("OneRow", 1));
  all.push_back(created("ExactlyAPage", per_page));
  all.push_back(created("APageAndOne", per_page + 1));
  all.push_back(created("ThreePages", 3 * per_page));
  {
    // Ids that do not rise: settled at the end, not row by row.
    Case c = created("IdsOutOfOrder", 400);
    std::swap(c.rows[10][0], c.rows[300][0]);
    all.push_back(c);
  }
  {
    // A repeated id moves the source ids to a column of their own.
    Case c = created("IdsRepeat", 300);
    c.rows[200][0] = "5";
    all.push_back(c);
  }
  {
    // The settling reads back pages the import wrote before its end.
    Case c = created("IdsOutOfOrderOverPages", 3 * per_page + 9);
    std::swap(c.rows[3][0], c.rows[3 * per_page + 4][0]);
    all.push_back(c);
  }
  {
    Case c = created("IdsRepeatOverPages", 3 * per_page + 9);
    c.rows[3 * per_page + 2][0] = "7";
    all.push_back(c);
  }
  {
    Case c = created("NoneAndEmptyCells", 50);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      for (size_t k = 1; k < c.rows[i].size(); ++k) {
        if ((i + k) % 3 == 0) c.rows[i][k] = std::nullopt;
        if ((i + k) % 5 == 0) c.rows[i][k] = "";
      }
    }
    all.push_back(c);
  }
  {
    Case c = created("LongTextsOnly", 200);
    for (size_t i = 0; i < c.rows.size(); ++i) c.rows[i][3] = std::string(1000 + i % 24, 'x');
    all.push_back(c);
  }
  {
    Case c = created("FailingCellMidFile", 2 * per_page);
    c.rows[per_page + 7][4] = "12.5.3";
    all.push_back(c);
  }
  {
    // Checked texts beside a text column that still needs its check: a
    // label present, absent, or no UTF-8 at all.
    for (const char* name : {"CheckedBesideUnchecked", "UncheckedBadTextBesideChecked", "EveryTextChecked"}) {
      Case c = created(name, per_page + 40);
      c.specs.push_back(spec("label", 7, 5));
      c.checked = std::string(name) == "EveryTextChecked" ? 0x3F : uint64_t{1} << 3;
      for (size_t i = 0; i < c.rows.size(); ++i) {
        c.rows[i].push_back(i % 3 == 0 ? std::nullopt : std::optional<std::string>("caf\xc3\xa9 " + std::to_string(i)));
      }
      if (std::string(name) == "UncheckedBadTextBesideChecked") c.rows[per_page + 5][5] = "bad \xc3( text";
      all.push_back(c);
    }
  }
  {
    Case c = created("TextOverItsLimit", 100);
    c.rows[60][3] = std::string(1500, 'y');
    all.push_back(c);
  }
  {
    Case c = created("SourceFailsMidFile", per_page + 20);
    c.fail_at = per_page + 3;
    all.push_back(c);
  }
  {
    Case c = created("BadValuesStoredAsNone", 120);
    c.request.bad_value_policy = 2;
    for (size_t i = 0; i < c.rows.size(); i += 9) c.rows[i][2] = "many";
    all.push_back(c);
  }
  {
    Case c = created("BadValuesSkipTheRow", 120);
    c.request.bad_value_policy = 1;
    for (size_t i = 0; i < c.rows.size(); i += 9) c.rows[i][4] = "much";
    all.push_back(c);
  }
  {
    // Rows after the rows a table holds, numbered by the table.
    Case c{"AppendNumbered",
           {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: text  amount: "
            "number]",
            "insert events [[user_id: 1 note: \"x\"] [user_id: 2 note: \"y\"]]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(per_page + 30)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    // Ids given to a numbered table are probed row by row.
    Case c{"AppendGivenIds",
           {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: text  amount: "
            "number]",
            "insert events [[user_id: 1 note: \"x\"]]"},
           {},
           event_specs(),
           events(200, 10)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c{"AppendGivenIdTaken",
           {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: text  amount: "
            "number]",
            "insert events [[user_id: 1 note: \"x\"] [user_id: 2 note: \"y\"]]"},
           {},
           event_specs(),
           events(50, 1)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    // The id of a row the import wrote three pages before: the probe reads
    // pages that have left the batch.
    Case c{"AppendGivenIdTakenOverPages",
           {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: text  amount: "
            "number]",
            "insert events [[user_id: 1 note: \"x\"]]"},
           {},
           event_specs(),
           events(3 * per_page + 9, 10)};
    c.rows.back()[0] = "15";
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c{"UniqueColumnRepeats",
           {"table/create events [ts: datetime  user_id: number [unique]  note: text  amount: number]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(60)};
    c.rows[40][2] = c.rows[4][2];
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c = all.back();
    c.name = "UniqueOffUnderPolicyOne";
    c.request.conflict_policy = 1;
    all.push_back(c);
  }
  {
    // The repeat of a row on the first page, three pages on.
    Case c{"UniqueRepeatsOverPages",
           {"table/create events [ts: datetime  user_id: number [unique]  note: text  amount: number]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(3 * per_page + 9)};
    for (size_t i = 0; i < c.rows.size(); ++i) c.rows[i][2] = std::to_string(i);
    c.rows[3 * per_page + 5][2] = c.rows[2][2];
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c{"RequiredColumnMissing",
           {"table/create events [ts: datetime  user_id: number [required]  note: text  amount: number]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(40)};
    c.rows[30][2] = std::nullopt;
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c{"ComputedColumnBeside",
           {"table/create events [ts: datetime  user_id: number  note: text  amount: number  twice: number "
            "computed [amount * 2]]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(80)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    Case c{"LinkColumnBeside",
           {"table/create tag [name: text]", "insert tag [[name: \"a\"] [name: \"b\"]]",
            "table/create events [ts: datetime  user_id: number  tag_link: link tag [max-links: 2]  note: text  "
            "amount: number]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(per_page + 3)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  {
    // Rows whose layouts take turns, so that the page the last row went to
    // is not the one the next row's layout asks for.
    Case c = created("LayoutsTakeTurns", 3 * per_page);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (i % 4 == 1) c.rows[i][3] = std::string(120 + i % 7, 'm');
      if (i % 4 == 3) c.rows[i][3] = std::string(900, 'w');
    }
    all.push_back(c);
  }
  {
    // A table already holding pages of rows of several layouts: the new rows
    // go first into the room those pages have.
    Case c{"AppendIntoPagesWithRoom",
           {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: text  amount: "
            "number]",
            "insert events [[user_id: 1 note: \"x\"] [user_id: 2 note: \"" + std::string(300, 'w') +
                "\"] [user_id: 3 note: \"" + std::string(900, 'v') + "\"]]"},
           {},
           {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
           events(2 * per_page)};
    c.request.target = "events";
    c.request.mode = TargetMode::append;
    all.push_back(c);
  }
  return all;
}

TEST(BulkImport, LandsWhatTheOneRowRoadLands) {
  ScratchDir dir;
  const std::string bulk_path = dir.file("bulk.zeq");
  const std::string one_path = dir.file("one.zeq");
  const size_t per_page = rows_per_page(one_path);
  ASSERT_GT(per_page, 10u);
  for (const Case& c : cases(per_page)) {
    const Landed bulk = land(bulk_path, c, true);
    const Landed one = land(one_path, c, false);
    expect_same(c, bulk, one);
  }
}

// The outcomes the comparison rests on, for the cases whose answer matters
// beyond sameness.
TEST(BulkImport, AFailedImportLeavesNothingOfItsRows) {
  ScratchDir dir;
  const std::string path = dir.file("bulk.zeq");
  const size_t per_page = rows_per_page(path);
  for (const Case& c : cases(per_page)) {
    const std::string name = c.name;
    if (name != "FailingCellMidFile" && name != "SourceFailsMidFile" && name != "TextOverItsLimit" &&
        name != "RequiredColumnMissing" && name != "UniqueColumnRepeats" && name != "UniqueRepeatsOverPages" &&
        name != "AppendGivenIdTakenOverPages" && name != "UncheckedBadTextBesideChecked") {
      continue;
    }
    const Landed bulk = land(path, c, true);
    EXPECT_FALSE(bulk.status.ok()) << name;
    EXPECT_NE(bulk.report.error_row, 0) << name;
    EXPECT_NE(bulk.report.message[0], 0) << name;
    // A created target is gone; the existing ones keep the rows they held
    // before (one row given by its setup, none in the others).
    const size_t before = name == "AppendGivenIdTakenOverPages" ? 1 : 0;
    EXPECT_EQ(bulk.rows.size(), before) << name;
    if (c.setup.empty()) {
      EXPECT_EQ(bulk.pages, "") << name;
    }
  }
  const std::vector<Case> all = cases(per_page);
  const auto at = std::find_if(all.begin(), all.end(),
                               [](const Case& c) { return std::string(c.name) == "FailingCellMidFile"; });
  ASSERT_NE(at, all.end());
  const Case failing = *at;
  const Landed bulk = land(path, failing, true);
  EXPECT_EQ(bulk.status.code, ErrorCode::conversion_error);
  EXPECT_EQ(bulk.report.error_row, static_cast<int64_t>(per_page + 8));
  EXPECT_EQ(bulk.report.error_column, 4);
}

// A page no row goes into again leaves the batch as soon as it is full, so
// that the page images an import holds do not grow with its rows; the
// one-row road keeps every page to the commit.
TEST(BulkImport, AnImportHoldsAFewPageImagesHoweverManyPagesItWrites) {
  ScratchDir dir;
  const std::string path = dir.file("many.zeq");
  const size_t per_page = rows_per_page(path);
  constexpr size_t kPages = 40;
  const Case c = created("ManyPages", kPages * per_page);
  uint64_t grew[2] = {};
  for (const bool bulk : {true, false}) {
    std::filesystem::remove(path);
    DatabaseHandle* h = create_impl(path.c_str());
    ASSERT_NE(h, nullptr);
    // What the write holds for a rollback's reload is the handle's, not
    // the import's: charged before the measure.
    ASSERT_TRUE(hold_reopen_reserve(*h));
    MemoryBudget& budget = memory_budget();
    memory_peak_reset();
    const uint64_t before = budget.in_use.load();
    bulk_rows_set_enabled(bulk);
    const ImportOutcome run = import_rows(h, c.request, c.specs, c.rows);
    bulk_rows_set_enabled(true);
    grew[bulk ? 0 : 1] = budget.peak.load() - before;
    EXPECT_TRUE(run.status.ok()) << h->message;
    EXPECT_EQ(run.report.rows_written, kPages * per_page);
    close_impl(h);
  }
  EXPECT_GT(grew[1], kPages * kBatchPageBytes) << "the one-row road's peak";
  // The pages still filled, the page write's own buffers and the row map.
  EXPECT_LT(grew[0], 12 * kBatchPageBytes) << "the bulk road's peak";
}

// The bulk road leaves unchecked only the texts its caller says it checked:
// a text beside them that is no UTF-8 is refused as the one-row road
// refuses it, and a row whose other text is absent goes in as there.
TEST(BulkImport, OnlyTheTextsTheCallerCheckedGoUnchecked) {
  ScratchDir dir;
  const struct {
    const char* b;  // nullptr: b stays empty
    ErrorCode code;
  } rows[] = {{"bad \xc3( text", ErrorCode::invalid_value},
              {nullptr, ErrorCode::none},
              {"caf\xc3\xa9", ErrorCode::none}};
  for (const auto& row : rows) {
    std::string answers[2];
    for (const bool bulk : {true, false}) {
      const std::string path = dir.file(bulk ? "texts_bulk.zeq" : "texts_one.zeq");
      std::filesystem::remove(path);
      DatabaseHandle* h = create_impl(path.c_str());
      ASSERT_NE(h, nullptr);
      ASSERT_GE(exec(h, "table/create t [a: text  b: text]").result, 0);
      {
        std::lock_guard<std::recursive_mutex> builder(h->batch.builder_lock);
        ASSERT_GE(begin_txn(h), 0);
        BulkRows run;
        ASSERT_TRUE(bulk_rows_begin(run, *h, "t"));
        ASSERT_TRUE((bulk ? bulk_row_create(run) : row_create_impl(*h, "t")).ok());
        ASSERT_TRUE(set_text_bytes_impl(*h, 0, "fine", 4).ok());
        if (row.b != nullptr) {
          ASSERT_TRUE(set_text_bytes_impl(*h, 1, row.b, static_cast<uint32_t>(std::strlen(row.b))).ok());
        }
        const Outcome<uint64_t> inserted = bulk ? bulk_insert_row(run, uint64_t{1}) : insert_row_impl(*h);
        bulk_rows_pause(run);
        EXPECT_EQ(inserted.status.code, row.code) << (row.b != nullptr ? row.b : "(none)");
        answers[bulk ? 0 : 1] = std::to_string(static_cast<int32_t>(inserted.status.code)) + " " + h->message;
        if (inserted.status.ok()) {
          EXPECT_EQ(query_rows(h, "from t show [a b]"),
                    std::vector<std::string>{std::string("fine|") + (row.b != nullptr ? row.b : "~")});
        }
      }
      close_impl(h);
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

TEST(BulkImport, TheCsvImportTakesTheBulkRoadToTheSameFile) {
  ScratchDir dir;
  const std::string csv = dir.file("events.csv");
  {
    std::ofstream out(csv, std::ios::binary);
    out << "id,ts,user_id,note,amount\n";
    const std::vector<Cells> rows = events(5000);
    for (const Cells& row : rows) {
      for (size_t k = 0; k < row.size(); ++k) out << (k ? "," : "") << row[k].value_or("");
      out << "\n";
    }
  }
  std::string states[2];
  for (const bool bulk : {true, false}) {
    const std::string path = dir.file(bulk ? "csv_bulk.zeq" : "csv_one.zeq");
    ZeqDb* db = zeq_create(path.c_str());
    ASSERT_NE(db, nullptr);
    ZeqCsvImportOptions options = {};
    options.version = 1;
    options.header = 1;
    options.create_if_missing = 1;
    ZeqImportReport report;
    bulk_rows_set_enabled(bulk);
    const int32_t rc = zeq_csv_import(db, csv.c_str(), "events", nullptr, 0, &options, &report);
    bulk_rows_set_enabled(true);
    EXPECT_EQ(rc, 0) << zeq_last_error_message(db);
    EXPECT_EQ(report.rows_written, 5000u);
    states[bulk ? 0 : 1] = zeq::testing::table_stats(db, "events");
    zeq_close(db);
    states[bulk ? 0 : 1] += page_state(path);
  }
  EXPECT_TRUE(states[0] == states[1]) << first_difference(states[0], states[1]);
}

// A power cut (a write or a sync failing) anywhere in a bulk import of
// more than two pages: the file holds the table before the import or the
// import whole, never part of its rows.
TEST(BulkImport, AWriteOrSyncFailingAnywhereLeavesTheFileBeforeOrWhole) {
  const bodyfaults::BodyDb db(
      {"table/create events [id: number [autoincrement]  ts: datetime  user_id: number  note: "
       "text  amount: number]",
       "insert events [[user_id: 1 note: \"x\"]]", "table/create after [n: number]"});
  ScratchDir dir;
  const size_t per_page = rows_per_page(dir.file("probe.zeq"));
  Case c{"PowerCut",
         {},
         {},
         {spec("ts", 10, 1), spec("user_id", 1, 2), spec("note", 7, 3), spec("amount", 1, 4)},
         events(2 * per_page + 5)};
  c.request.target = "events";
  c.request.mode = TargetMode::append;
  auto run = [&](DatabaseHandle* h) {
    const ImportOutcome out = import_rows(h, c.request, c.specs, c.rows);
    return out.status.ok() ? 0 : -static_cast<int32_t>(out.status.code);
  };
  db.reset();
  DatabaseHandle* h = db.open();
  ASSERT_NE(h, nullptr);
  platform::file_fault_install(platform::FileFaultPlan{});
  ASSERT_EQ(run(h), 0);
  const platform::FileFaultCounters counted = platform::file_fault_counters();
  platform::file_fault_clear();
  close_impl(h);
  const std::string whole = bodyfaults::file_state(db.work());
  ASSERT_NE(whole, db.before());
  ASSERT_GT(counted.writes, 0u);
  for (const bool sync : {false, true}) {
    const uint32_t last = (sync ? counted.syncs : counted.writes) + 1;
    for (uint32_t ordinal = 1; ordinal <= last; ++ordinal) {
      const std::string what = faulttest::fault_name(sync, ordinal);
      db.reset();
      h = db.open();
      ASSERT_NE(h, nullptr) << what;
      faulttest::install_fault_at(sync, ordinal);
      const int32_t r = run(h);
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      EXPECT_EQ(h->write.txn.open, 0) << what;
      if (!tripped) {
        EXPECT_EQ(r, 0) << what;
      }
      if (r < 0) {
        EXPECT_EQ(h->last_error, -r) << what;
      }
      EXPECT_EQ(stmttest::exec(h, "insert after [n: 1]").result, 1) << what;
      close_impl(h);
      const std::string state = bodyfaults::file_state(db.work());
      // A sync failing after the commit's point may report the failure over
      // a whole import.
      EXPECT_TRUE(state == db.before() || state == whole)
          << what << " (" << r << "): the file holds a mix"
          << bodyfaults::first_difference(state, r < 0 ? db.before() : whole);
      if (r >= 0) {
        EXPECT_TRUE(state == whole) << what;
      }
    }
  }
}

}  // namespace
}  // namespace zeq::importtest
