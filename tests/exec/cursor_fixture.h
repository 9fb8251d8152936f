// A handle over a scratch database with one table of every readable column
// type, rows written through the engine's own appender in a committed
// transaction, and cursors opened over it through the engine's road inside
// a call on the handle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "database/database.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "exec/cursor_open.h"
#include "exec/result_cursor.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "lang/parse/parser.h"
#include "lang/resolve/resolver.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "support/values.h"
#include "table/cell_value.h"
#include "table/row_append.h"

namespace zeq::cursortest {

inline Value number_value(double x) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal64_from_double(x);
  return v;
}
using testing::bool_value;
using testing::text_value;

// One cell to write: a value, or none (state 1) or empty (state 2).
struct CellSpec {
  uint8_t state = 1;
  Value value;
  std::string bytes;  // the text or blob the value points at
};
inline CellSpec val(const Value& v) { return CellSpec{0, v, {}}; }
inline CellSpec none() { return CellSpec{1, {}, {}}; }
inline CellSpec empty() { return CellSpec{2, {}, {}}; }
inline CellSpec txt(const std::string& s) {
  CellSpec c{0, {}, s};
  c.value.kind = ValueKind::text;
  return c;
}
inline CellSpec blob(const std::string& s) {
  CellSpec c{0, {}, s};
  c.value.kind = ValueKind::blob;
  return c;
}

struct ColumnDef {
  const char* name;
  uint8_t type;
  uint8_t decimals = 0;  // stored form: declared decimals + 1, 0 none
};

class CursorDb {
 public:
  explicit CursorDb(std::vector<ColumnDef> columns = default_columns(), const char* table = "items")
      : columns_(std::move(columns)) {
    path_ = dir_.file("c.zeq");
    h_ = create_impl(path_.c_str());
    EXPECT_NE(h_, nullptr);
    EXPECT_EQ(begin_txn(h_), 0);
    Outcome<uint16_t> t = schema_add_table(&h_->database.schema, table, kTableKindOrdinary, kIdRuleNone);
    EXPECT_TRUE(t.status.ok());
    table_ = t.value;
    for (const ColumnDef& c : columns_) {
      EXPECT_TRUE(schema_add_column(&h_->database.schema, table, c.name, c.type).ok());
    }
    TableRecord* record = schema_table_by_id(h_->database.schema, table_);
    for (size_t i = 0; i < columns_.size(); ++i) record->columns[i].decimals = columns_[i].decimals;
    h_->write.schema_changed = 1;
    EXPECT_EQ(commit_with_callback(h_), 0);
  }
  ~CursorDb() { close(); }
  CursorDb(const CursorDb&) = delete;
  CursorDb& operator=(const CursorDb&) = delete;

  static std::vector<ColumnDef> default_columns() {
    return {{"n", 1, 0}, {"amount", 1, 3}, {"name", 7},   {"flag", 3},  {"day", 8},
            {"at", 9},   {"ts", 10},       {"place", 13}, {"data", 14}, {"tms", 11}};
  }

  // Rows appended in one committed transaction.
  void add_rows(const std::vector<std::vector<CellSpec>>& rows) {
    ASSERT_EQ(begin_txn(h_), 0);
    for (const auto& row : rows) append(row);
    h_->write.schema_changed = 1;
    ASSERT_EQ(commit_with_callback(h_), 0);
  }

  void append(const std::vector<CellSpec>& row) {
    Database& db = h_->database;
    const TableRecord& t = *schema_table_by_id(db.schema, table_);
    std::vector<std::vector<uint8_t>> cells(t.column_count);
    std::vector<const uint8_t*> values(t.column_count, nullptr);
    std::vector<uint8_t> states(t.column_count, 1);
    for (uint16_t i = 0; i < t.column_count && i < row.size(); ++i) {
      CellSpec c = row[i];
      states[i] = c.state;
      if (c.state != 0) continue;
      if (c.value.kind == ValueKind::text || c.value.kind == ValueKind::blob) {
        c.value.payload = c.bytes.size();
        value_set_bytes(c.value, c.bytes.data());
      }
      cells[i].assign(16 + c.bytes.size() + 2, 0);
      Outcome<uint32_t> n = value_to_cell(c.value, t.columns[i].type, false, cells[i]);
      ASSERT_TRUE(n.status.ok()) << "column " << i << " code " << static_cast<int>(n.status.code);
      cells[i].resize(n.value);
      values[i] = cells[i].data();
    }
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table_);
    ASSERT_TRUE(rowmap.status.ok());
    Outcome<uint64_t> r = append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table_, values.data(),
                                     states.data(), t.column_count, true, false);
    ASSERT_TRUE(r.status.ok()) << static_cast<int>(r.status.code);
  }

  // The context a statement of the handle would run in.
  ExecContext context() {
    Database& db = h_->database;
    for (uint16_t i = 0; i < db.schema.table_count; ++i) (void)database_rowmap(db, db.schema.tables[i].id);
    ExecContext c{};
    c.database = &db;
    c.catalog_holder = &db.catalog;
    c.schema = &db.schema;
    c.tables = db.rowmaps.rowmaps;
    c.table_ids = reinterpret_cast<int16_t*>(db.rowmaps.table_ids);
    c.table_count = static_cast<uint32_t>(db.rowmaps.count);
    return c;
  }

  // A listed cursor over the text (dsl_open_impl), or an unlisted one that
  // sees the open transaction (cursor_open), as the exports call them; null
  // with the code.
  ResultCursor* open(const std::string& text, ErrorCode* code = nullptr, bool listed = true) {
    statement_call_enter(*h_);
    CursorOpened o = listed ? dsl_open_impl(*h_, text.data(), static_cast<int32_t>(text.size()))
                            : cursor_open(*h_, text.data(), static_cast<int32_t>(text.size()), true);
    statement_call_leave(*h_);
    if (code != nullptr) *code = o.code;
    if (o.cursor == nullptr && code == nullptr)
      ADD_FAILURE() << text << ": code " << static_cast<int>(o.code) << " " << h_->message;
    return o.cursor;
  }

  void close() {
    if (h_ != nullptr) close_impl(h_);
    h_ = nullptr;
  }

  DatabaseHandle* handle() { return h_; }
  uint16_t table() const { return table_; }
  const std::string& path() const { return path_; }

 private:
  filetest::ScratchDir dir_;
  std::string path_;
  DatabaseHandle* h_ = nullptr;
  uint16_t table_ = 0;
  std::vector<ColumnDef> columns_;
};

// Every row of a cursor as the text getter gives it, cells joined by "|",
// none as "~" and empty as "''".
inline std::vector<std::string> read_texts(ResultCursor* c, int32_t* last = nullptr) {
  std::vector<std::string> rows;
  int32_t step = 0;
  while ((step = result_next_impl(c)) == 1) {
    std::string row;
    for (int32_t i = 0; i < result_column_count_impl(c); ++i) {
      char text[512];
      int32_t state = -1;
      EXPECT_GE(result_get_text_impl(c, i, text, sizeof(text), &state), 0);
      if (i > 0) row += "|";
      row += state == 1 ? "~" : state == 2 ? "''" : text;
    }
    rows.push_back(row);
  }
  if (last != nullptr) *last = step;
  return rows;
}

}  // namespace zeq::cursortest
