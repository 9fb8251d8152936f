// Test support for the database tests: tables with columns, rows appended to
// and rewritten in data pages through the page-write path with their
// row-map entries, row reads, the commit of everything a write changed, and
// a check that every stored page reads back sound.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/file_test_support.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "database/database.h"
#include "platform/file.h"
#include "storage/shadow_commit.h"
#include "schema/row_image.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq::dbtest {

using filetest::ScratchDir;

struct ColumnSpec {
  const char* name;
  uint8_t type;
};

// Adds an ordinary table (id rule none) with its columns; 0 when refused.
inline uint16_t add_table(Database& db, const char* name, std::initializer_list<ColumnSpec> columns) {
  Outcome<uint16_t> table = schema_add_table(&db.schema, name, kTableKindOrdinary, kIdRuleNone);
  if (!table.status.ok()) return 0;
  for (const ColumnSpec& column : columns) {
    if (!schema_add_column(&db.schema, name, column.name, column.type).ok()) return 0;
  }
  return table.value;
}

// A row image of the table under the narrowest layout, its cells filled from
// the seed: texts and blobs get a length prefix that fits their cell.
inline std::vector<uint8_t> make_row(const TableRecord& table, uint32_t seed) {
  uint32_t width = row_image_width(table, nullptr, nullptr);
  std::vector<std::vector<uint8_t>> cells(table.column_count);
  std::vector<const uint8_t*> values(table.column_count, nullptr);
  std::vector<uint8_t> states(table.column_count, 0);
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x);
  };
  for (uint16_t c = 0; c < table.column_count; ++c) {
    uint32_t cell = column_cell_width(table, c, nullptr, nullptr);
    if (cell == 0) {
      states[c] = 2;
      continue;
    }
    cells[c].resize(cell);
    for (auto& b : cells[c]) b = next();
    uint8_t type = table.columns[c].type;
    if (is_text_code(type) || type == code_of(ColumnType::blob)) {
      uint32_t length = (seed + c) % (cell - 1);
      cells[c][0] = static_cast<uint8_t>(length);
      cells[c][1] = static_cast<uint8_t>(length >> 8);
    }
    if (type == code_of(ColumnType::number)) {
      uint64_t v = seed;
      std::memcpy(cells[c].data(), &v, 8);  // the tests read it back as a plain counter
    }
    values[c] = cells[c].data();
  }
  std::vector<uint8_t> row(width);
  Status status = encode_row(width, row.data(), width, table, nullptr, values.data(), states.data(), table.column_count,
                             nullptr);
  EXPECT_TRUE(status.ok()) << static_cast<int>(status.code);
  return row;
}

// The counter a number cell of make_row holds at the cell's offset.
inline uint64_t number_at(const std::vector<uint8_t>& row, const TableRecord& table, uint16_t column) {
  uint32_t offset = cell_offset(table, column, nullptr, nullptr);
  uint64_t v = 0;
  if (offset + 8 <= row.size()) std::memcpy(&v, row.data() + offset, 8);
  return v;
}

inline std::vector<uint8_t> page_buffer() { return std::vector<uint8_t>(kCatalogPageBytes); }

// Appends a row to the table's last data page when it has room, else to a
// new page, and records it in the row map.
inline Status append_row(Database& db, uint16_t table_id, const std::vector<uint8_t>& row, uint64_t* row_number) {
  const TableRecord* table = schema_table_by_id(db.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  uint32_t width = row_image_width(*table, nullptr, nullptr);
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return rowmap.status;

  uint32_t* pages = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(db.catalog.current, kPageKindData, table_id, &pages, &count);
  if (!status.ok()) return status;
  std::vector<uint8_t> image = page_buffer();
  uint32_t page = 0;
  bool reuse = false;
  DataPageHead head;
  if (count > 0) {
    page = pages[count - 1];
    status = read_table_page(db.file, db.catalog, page, image.size(), image.data());
    if (status.ok()) {
      read_data_page_head(image, &head);
      reuse = head.stride == width && head.rows < page_row_capacity(width) && head.rows < 65535;
    }
  }
  mem_free(pages);
  if (!status.ok()) return status;
  if (!reuse) {
    std::fill(image.begin(), image.end(), 0);
    head = DataPageHead{};
    head.stride = width;
  }
  uint16_t slot = head.rows;
  std::memcpy(image.data() + 64 + uint64_t{slot} * width, row.data(), width);
  head.rows = static_cast<uint16_t>(slot + 1);
  write_data_page_head(image, head);

  uint32_t landed = 0;
  if (reuse) {
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, image.data());
    if (!written.status.ok()) return written.status;
    landed = written.value;
    if (landed != page && !rowmap_move_page(*rowmap.value, page, landed)) return status_of(ErrorCode::out_of_memory);
  } else {
    Outcome<uint32_t> added = catalog_add_page(db.file, db.header, db.catalog, image.data(), table_id, kPageKindData);
    if (!added.status.ok()) return added.status;
    landed = added.value;
  }
  CatalogEntry* entry = cat_mut(db.catalog, landed);
  entry->rows = head.rows;
  entry->free = static_cast<uint32_t>(data_page::row_area_bytes - uint64_t{head.rows} * width);
  RowMapEntry mapped;
  mapped.page = landed;
  mapped.slot = slot;
  Outcome<uint64_t> added_row = rowmap_add_row(*rowmap.value, mapped);
  if (row_number != nullptr) *row_number = added_row.value;
  return added_row.status;
}

// Rewrites a stored row in place on its page (through a shadow page when the
// page is a committed one).
inline Status rewrite_row(Database& db, uint16_t table_id, uint64_t row, const std::vector<uint8_t>& image) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return rowmap.status;
  const RowMapEntry* entry = rowmap_get(*rowmap.value, row);
  if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
  uint32_t page = entry->page;
  uint16_t slot = entry->slot;
  std::vector<uint8_t> buffer = page_buffer();
  Status status = read_table_page(db.file, db.catalog, page, buffer.size(), buffer.data());
  if (!status.ok()) return status;
  DataPageHead head;
  read_data_page_head(buffer, &head);
  if (image.size() != head.stride) return status_of(ErrorCode::invalid_argument);
  std::memcpy(buffer.data() + 64 + uint64_t{slot} * head.stride, image.data(), image.size());
  Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, buffer.data());
  if (!written.status.ok()) return written.status;
  if (written.value != page && !rowmap_move_page(*rowmap.value, page, written.value)) {
    return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

// The stored image of a row; empty when it cannot be read.
inline std::vector<uint8_t> read_row(Database& db, uint16_t table_id, uint64_t row) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return {};
  const RowMapEntry* entry = rowmap_get(*rowmap.value, row);
  if (entry == nullptr || entry->page == kRowMapNoPage) return {};
  std::vector<uint8_t> buffer = page_buffer();
  if (!read_table_page(db.file, db.catalog, entry->page, buffer.size(), buffer.data()).ok()) return {};
  DataPageHead head;
  read_data_page_head(buffer, &head);
  if (entry->slot >= head.rows || head.stride == 0) return {};
  const uint8_t* start = buffer.data() + 64 + uint64_t{entry->slot} * head.stride;
  return std::vector<uint8_t>(start, start + head.stride);
}

inline uint64_t covered_rows(Database& db, uint16_t table_id) {
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok() || rowmap.value->version == nullptr) return 0;
  return rowmap.value->version->covered;
}

// Rows a read-only open of the file finds in the table; -1 when the table is
// missing, -2 when the file does not open.
inline int64_t rows_on_disk(const std::string& path, const char* table) {
  Database db;
  if (!open_database(path.c_str(), true, &db).ok()) return -2;
  int64_t rows = -1;
  if (const TableRecord* record = schema_table_by_name(db.schema, table)) {
    rows = static_cast<int64_t>(covered_rows(db, record->id));
  }
  close_database(db);
  return rows;
}

// Every row of a table, each page read once; a row that cannot be read is
// empty.
inline std::vector<std::vector<uint8_t>> table_rows(Database& db, uint16_t table_id) {
  std::vector<std::vector<uint8_t>> rows;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok() || rowmap.value->version == nullptr) return rows;
  std::map<uint32_t, std::vector<uint8_t>> pages;
  for (uint64_t i = 0; i < rowmap.value->version->covered; ++i) {
    const RowMapEntry* entry = rowmap_get(*rowmap.value, i);
    auto found = pages.find(entry->page);
    if (found == pages.end()) {
      std::vector<uint8_t> buffer = page_buffer();
      if (!read_table_page(db.file, db.catalog, entry->page, buffer).ok()) buffer.clear();
      found = pages.emplace(entry->page, std::move(buffer)).first;
    }
    const std::vector<uint8_t>& page = found->second;
    if (page.empty()) {
      rows.emplace_back();
      continue;
    }
    uint32_t stride = load_u32_le(page.size(), page.data(), 2);
    rows.emplace_back(page.begin() + 64 + entry->slot * stride, page.begin() + 64 + (entry->slot + 1) * stride);
  }
  return rows;
}

// Rewrites rows 0, step, 2 * step ... below `below` of the table as
// make_row(seed + row).
inline Status rewrite_every(Database& db, uint16_t table_id, uint64_t step, uint64_t below, uint32_t seed) {
  for (uint64_t row = 0; row < below; row += step) {
    Status status = rewrite_row(db, table_id, row,
                                make_row(*schema_table_by_id(db.schema, table_id), static_cast<uint32_t>(seed + row)));
    if (!status.ok()) return status;
  }
  return status_ok();
}

// Appends `count` rows of make_row(seed), make_row(seed + 1), ... to the
// named table.
inline Status append_rows(Database& db, const char* name, uint32_t count, uint32_t seed) {
  const TableRecord* table = schema_table_by_name(db.schema, name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t id = table->id;
  for (uint32_t i = 0; i < count; ++i) {
    Status status = append_row(db, id, make_row(*schema_table_by_id(db.schema, id), seed + i), nullptr);
    if (!status.ok()) return status;
  }
  return status_ok();
}

// Adds file-owned catalog entries until there are `entries`, so that the
// next commit grows the catalog copies.
inline Status grow_catalog(Database& db, uint32_t entries) {
  Status status;
  while (status.ok() && catalog_entry_count(db.catalog) < entries) {
    Outcome<uint32_t> entry = catalog_append_entry(db.header, db.catalog);
    status = entry.status;
    if (status.ok()) catalog_set_page_owner(db.catalog, entry.value, kPageKindFile, 0);
  }
  return status;
}

// Saves the changed row maps, writes the schema when it changed (or when
// asked), and commits.
inline Status commit_all(Database& db, bool schema_changed = false) {
  bool lengths_moved = false;
  Status status = save_changed_rowmaps(db, &lengths_moved);
  if (status.ok() && (schema_changed || lengths_moved)) status = write_schema_pages(db);
  if (status.ok()) status = commit_database(db);
  return status;
}

// Every page the catalog lists as data, junction, row-map or schema page
// reads back through its frame with sound checks.
inline void expect_pages_sound(Database& db) {
  std::vector<uint8_t> buffer = page_buffer();
  uint32_t count = catalog_entry_count(db.catalog);
  for (uint32_t page = 0; page < count; ++page) {
    const CatalogEntry* entry = cat_get(db.catalog, page);
    if (entry->kind != kPageKindData && entry->kind != kPageKindJunction && entry->kind != kPageKindRowMap &&
        entry->kind != kPageKindSchema) {
      continue;
    }
    Status status = read_table_page(db.file, db.catalog, page, buffer.size(), buffer.data());
    EXPECT_TRUE(status.ok()) << "page " << page << " kind " << int{entry->kind} << " code "
                             << static_cast<int>(status.code);
  }
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Closes a database when the test ends, whatever happened.
class ScopedDatabase {
 public:
  ScopedDatabase() = default;
  ~ScopedDatabase() { close_database(db); }
  ScopedDatabase(const ScopedDatabase&) = delete;
  ScopedDatabase& operator=(const ScopedDatabase&) = delete;
  Database* operator->() { return &db; }
  Database& operator*() { return db; }
  Database db;
};

// A new database at the path holding table "t" (n number, s text) with 40
// rows from make_row(first_seed) on, committed.
inline void make_forty_row_base(const std::string& path, uint32_t first_seed) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  ASSERT_NE(add_table(*db, "t", {{"n", 1}, {"s", 6}}), 0);
  ASSERT_TRUE(append_rows(*db, "t", 40, first_seed).ok());
  ASSERT_TRUE(commit_all(*db, true).ok());
}

// What a transaction does to a copy of a base file when nothing fails: the
// state before and after (as a fingerprint function sees a database) and the
// writes and syncs it made, as the file-fault layer counts them.
template <typename Fingerprint>
struct LearnedCommit {
  Fingerprint before;
  Fingerprint after;
  uint32_t writes = 0;
  uint32_t syncs = 0;
};

// Copies `base` to `path`, runs the transaction there with faults counted
// and none injected, and reopens it read-only; `what` labels the failures.
template <typename Fingerprint, typename Transaction>
LearnedCommit<Fingerprint> learn_commit(const std::string& base, const std::string& path,
                                        Fingerprint (*print)(Database&), Transaction transaction,
                                        const std::string& what) {
  LearnedCommit<Fingerprint> out;
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  {
    ScopedDatabase db;
    EXPECT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
    out.before = print(*db);
    platform::file_fault_install(platform::FileFaultPlan{});
    EXPECT_TRUE(transaction(*db).ok()) << what << thread_last_error().message;
    platform::FileFaultCounters counters = platform::file_fault_counters();
    platform::file_fault_clear();
    out.writes = counters.writes;
    out.syncs = counters.syncs;
  }
  ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), true, &*db).ok()) << what;
  out.after = print(*db);
  EXPECT_NE(out.before, out.after) << what;
  return out;
}

// Opens the file read-write into `db` after a failed or cut commit and checks
// that it shows exactly the state before or the state after (as `print`
// sees a database), with sound pages and no commit left in progress. Answers
// whether it opened; `*saw_after` says which state it showed.
template <typename Fingerprint, typename Print>
bool reopen_shows_one_state(ScopedDatabase& db, const std::string& path, const Fingerprint& before,
                            const Fingerprint& after, Print print, const std::string& what, bool* saw_after) {
  Status status = open_database(path.c_str(), false, &*db);
  EXPECT_TRUE(status.ok()) << what << " code " << static_cast<int>(status.code);
  if (!status.ok()) return false;
  Fingerprint seen = print(*db);
  *saw_after = seen == after;
  EXPECT_TRUE(seen == before || *saw_after) << what;
  expect_pages_sound(*db);
  EXPECT_EQ(db->header.commit_in_progress, 0) << what;
  return true;
}

}  // namespace zeq::dbtest
