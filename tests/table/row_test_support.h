// Test support for the row-layer tests: a database in a scratch directory,
// pending rows built from per-column cells, the transaction the tests roll
// back (the pinned snapshot) or commit, and reading a stored row's cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "database/version_pins.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/table_pages.h"

namespace zeq::rowtest {

using Bytes = std::vector<uint8_t>;

// One column's pending cell: its state and its bytes in the cell encoding.
struct Cell {
  // 0 is a cell with a value, 1 is what none() gives and 2 what empty() gives. A default cell is
  // therefore empty.
  uint8_t state = 2;
  Bytes bytes;
  bool operator==(const Cell&) const = default;
};
using Row = std::vector<Cell>;

inline Cell none() { return Cell{1, {}}; }
inline Cell empty() { return Cell{2, {}}; }
// The bytes are a 16-bit little-endian length and then the text: "abc" becomes 03 00 61 62 63. The
// text must not exceed 65,535 bytes, or the prefix cannot hold its length.
inline Cell text(const std::string& s) {
  Cell c{0, Bytes(2 + s.size())};
  store_u16_le(c.bytes.size(), c.bytes.data(), 0, static_cast<uint16_t>(s.size()));
  std::memcpy(c.bytes.data() + 2, s.data(), s.size());
  return c;
}
inline Cell blob(uint32_t length, uint8_t seed) {
  Cell c{0, Bytes(2 + length)};
  store_u16_le(c.bytes.size(), c.bytes.data(), 0, static_cast<uint16_t>(length));
  // Byte i is seed + 7 * i modulo 256, so seed 250 gives 250, 1, 8. Neighbouring bytes differ,
  // which lets a shifted or cut blob show up in a comparison.
  for (uint32_t i = 0; i < length; ++i) c.bytes[2 + i] = static_cast<uint8_t>(seed + i * 7);
  return c;
}
inline Cell u64_cell(uint64_t v) {
  Cell c{0, Bytes(8)};
  store_u64_le(8, c.bytes.data(), 0, v);
  return c;
}
inline Cell fixed(uint32_t width, uint8_t seed) {
  Cell c{0, Bytes(width)};
  // The pattern starts at seed * 31 modulo 256 and rises by one: seed 9 gives 23, 24, 25.
  for (uint32_t i = 0; i < width; ++i) c.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return c;
}
inline Cell geo(double lat, double lon) {
  Cell c{0, Bytes(16)};
  store_f64_le(16, c.bytes.data(), 0, lat);
  store_f64_le(16, c.bytes.data(), 8, lon);
  return c;
}

// The pointer and state arrays append_row and update_row take.
struct Pending {
  // These point into the cells of the Row given to the constructor, so that Row must outlive the
  // Pending and stay unchanged meanwhile.
  std::vector<const uint8_t*> values;
  std::vector<uint8_t> states;
  explicit Pending(const Row& row) {
    for (const Cell& c : row) {
      // Cells in state 1 or 2 pass a null pointer, as does a state 0 cell without bytes; the state
      // array tells them apart.
      values.push_back(c.state == 0 && !c.bytes.empty() ? c.bytes.data() : nullptr);
      states.push_back(c.state);
    }
  }
  uint16_t count() const { return static_cast<uint16_t>(states.size()); }
};

struct RowDb {
  // The order of these members matters: path is built from dir, and db is destroyed before dir.
  filetest::ScratchDir dir;
  std::string path = dir.file("rows.zeq");
  dbtest::ScopedDatabase db;

  RowDb() { EXPECT_TRUE(create_database(path.c_str(), &*db).ok()); }

  Database& d() { return *db; }
  TableRecord& table(uint16_t id) { return *schema_table_by_id(db->schema, id); }
  // The map is looked up on every call, so no reference is carried across a reopen or a rollback.
  // The id must name a table of the schema.
  TableRowMap& rowmap(uint16_t id) {
    Outcome<TableRowMap*> m = database_rowmap(*db, id);
    EXPECT_TRUE(m.status.ok());
    return *m.value;
  }

  // Gives the new row's number. With accept the caller's own id cell is used, as the model test
  // does for given ids; without it the tests leave that cell empty.
  Outcome<uint64_t> append(uint16_t id, const Row& row, bool defer = true, bool accept = false) {
    Pending p(row);
    return append_row(db->file, db->header, db->catalog, db->schema, rowmap(id), id, p.values.data(), p.states.data(),
                      p.count(), defer, accept);
  }
  Status update(uint16_t id, uint64_t r, const Row& row, bool defer = true) {
    Pending p(row);
    return update_row(db->file, db->header, db->catalog, db->schema, rowmap(id), id, r, p.values.data(),
                      p.states.data(), p.count(), defer);
  }
  Status remove(uint16_t id, uint64_t r, bool defer = true) {
    return delete_row(db->file, db->header, db->catalog, rowmap(id), db->schema, id, r, defer);
  }

  // The stored row as cells (state and bytes: texts and blobs their prefix
  // and bytes, other cells their whole width); the status of read_row.
  Status read(uint16_t id, uint64_t r, Row* out) {
    std::vector<uint8_t> buffer(kPageBytes);
    RowView view = read_row(db->file, db->catalog, db->schema, rowmap(id), id, r, buffer.data());
    if (!view.status.ok()) return view.status;
    DataPageHead head;
    // read_row_cell needs the text levels and blob bits of the page the row lies on, so the head
    // is taken from the same buffer that read_row filled.
    read_data_page_head(buffer, &head);
    const TableRecord& t = table(id);
    out->assign(t.column_count, Cell{});
    for (uint16_t c = 0; c < t.column_count; ++c) {
      CellView cell = read_row_cell(view.row_length, view.row, t, &head.levels, c, &head.blob_bits);
      if (!cell.status.ok()) return cell.status;
      Cell& o = (*out)[c];
      o.state = static_cast<uint8_t>(cell.state);
      // A cell without data keeps its state and has empty bytes.
      if (cell.data == nullptr) continue;
      uint64_t n = cell.length;
      if (is_text_code(t.columns[c].type) || t.columns[c].type == code_of(ColumnType::blob)) {
        // Only the prefix and the bytes it counts are kept. For "abc" in an 18-byte cell n is 5
        // and the other 13 bytes are dropped, so the result is the same at any stored width. A
        // prefix reaching past the cell gives corrupted.
        n = 2 + load_u16_le(cell.length, cell.data, 0);
        if (n > cell.length) return status_of(ErrorCode::corrupted);
      }
      // The bytes are copied out because the page buffer ends with this call.
      o.bytes.assign(cell.data, cell.data + n);
    }
    return status_ok();
  }

  Status commit() { return dbtest::commit_all(*db, true); }
};

// The transaction the tests roll back: the pinned catalog with a schema copy
// and every cached row map pinned.
class Txn {
 public:
  // Takes the catalog snapshot first, then adds the schema copy to it, then pins the row maps.
  // Changes made before this point survive a rollback.
  explicit Txn(Database& db) : db_(db), set_(std::make_unique<VersionPinSet>()) {
    EXPECT_TRUE(open_catalog_snapshot(&snapshot_, db.catalog, db.header, &db.schema).ok());
    EXPECT_TRUE(snapshot_copy_schema(snapshot_, db.schema).ok());
    begin_snapshot(db, *set_);
  }
  // Leaving scope without rollback() keeps the changes and only releases what was held.
  ~Txn() { finish(); }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  void rollback() {
    if (done_) return;
    restore_catalog_snapshot(snapshot_, db_.catalog, &db_.header, &db_.schema);
    // This runs second because it is handed db_.schema, which the line before has just restored.
    restore_pinned_versions(db_, db_.schema, *set_);
    done_ = true;
  }
  void finish() {
    // Makes a second call harmless, so the destructor can follow an explicit finish() or
    // rollback().
    if (done_) return;
    free_catalog_snapshot(snapshot_);
    release_pin_set(&db_, *set_);
    done_ = true;
  }

 private:
  // The database object must outlive the Txn. Closing and reopening it in place is fine once the
  // Txn is done.
  Database& db_;
  CatalogSnapshot snapshot_;
  std::unique_ptr<VersionPinSet> set_;
  bool done_ = false;
};

// Adds an ordinary table with the given rule and columns (with flags).
struct ColumnDef {
  const char* name;
  uint8_t type;
  uint8_t flags = 0;
};
inline uint16_t add_table(Database& db, const char* name, uint8_t id_rule, std::initializer_list<ColumnDef> columns) {
  Outcome<uint16_t> table = schema_add_table(&db.schema, name, kTableKindOrdinary, id_rule);
  EXPECT_TRUE(table.status.ok());
  for (const ColumnDef& c : columns) {
    EXPECT_TRUE(schema_add_column(&db.schema, name, c.name, c.type).ok()) << c.name;
  }
  TableRecord* t = schema_table_by_id(db.schema, table.value);
  uint16_t i = 0;
  // Flags are set by position after all columns are added, so the list order must be the column
  // order of the new table. A computed column is thus added as a plain one and marked here.
  for (const ColumnDef& c : columns) t->columns[i++].flags = c.flags;
  return table.value;
}

inline std::vector<uint32_t> data_pages(Database& db, uint16_t table_id) {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  EXPECT_TRUE(catalog_list_pages(db.catalog.current, kPageKindData, table_id, &pages, &count).ok());
  // The list is allocated by the call and owned by the caller, so it is copied into a vector and
  // then freed.
  std::vector<uint32_t> out(pages, pages + count);
  mem_free(pages);
  return out;
}

// Reads the page anew on each call and returns the head by value, so a head taken earlier does not
// follow later changes to the page.
inline DataPageHead stored_head(Database& db, uint32_t page) {
  std::vector<uint8_t> buffer(kPageBytes);
  EXPECT_TRUE(read_table_page(db.file, db.catalog, page, buffer.size(), buffer.data()).ok());
  DataPageHead head;
  read_data_page_head(buffer, &head);
  return head;
}

}  // namespace zeq::rowtest
