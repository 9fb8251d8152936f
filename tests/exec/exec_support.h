// Test support for the statement bodies: a new database with its system
// tables inside an open transaction, statements parsed from text, and rows
// appended cell by cell.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../handle/handle_support.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "rows/system_table_setup.h"
#include "table/row_append.h"

namespace zeq::exectest {

using handletest::HandleGuard;
using handletest::ScratchDir;

// A new database made without the system-table set-up.
inline DatabaseHandle* create_bare(const char* path) { return create_impl(path); }

// A new database, its system tables made (or none at all), a transaction open.
struct BodyFixture {
  ScratchDir dir;
  std::string path = dir.file("t.zeq");
  HandleGuard h;
  explicit BodyFixture(bool system_tables = true) : h{create_bare(path.c_str())} {
    EXPECT_NE(h.h, nullptr);
    EXPECT_EQ(begin_txn(h.h), 0);
    if (system_tables) {
      EXPECT_TRUE(ensure_all_system_tables(h->database).ok());
    }
  }
  std::string message() const { return std::string(h->message); }
};

// One statement parsed from text (kept alive with it).
struct Parsed {
  explicit Parsed(std::string text) : text_(std::move(text)) {
    parser_init(&parser_, text_.data(), text_.size());
    ok = parse_statement(&parser_, &statement);
  }
  ~Parsed() { free_statement(&statement); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  std::string text_;
  Parser parser_{};
  Statement statement{};
  bool ok = false;
  const DdlPayload& ddl() const { return statement.ddl; }
};

// A cell as append_row takes it: bytes in the cell encoding and a state.
struct Cell {
  std::vector<uint8_t> bytes;
  uint8_t state = 0;
};

inline Cell none_cell() { return Cell{{}, 1}; }
inline Cell datetime_cell_of(int32_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  Cell c;
  c.bytes.resize(7);
  std::memcpy(c.bytes.data(), &day, 4);
  c.bytes[4] = hour;
  c.bytes[5] = minute;
  c.bytes[6] = second;
  return c;
}
inline Cell number_bits(uint64_t bits) {
  Cell c;
  c.bytes.resize(8);
  std::memcpy(c.bytes.data(), &bits, 8);
  return c;
}

inline Outcome<uint64_t> append_cells(DatabaseHandle& h, uint16_t table_id, const std::vector<Cell>& cells) {
  Database& db = h.database;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return {rowmap.status, 0};
  std::vector<const uint8_t*> values;
  std::vector<uint8_t> states;
  for (const Cell& c : cells) {
    values.push_back(c.state == 0 ? c.bytes.data() : nullptr);
    states.push_back(c.state);
  }
  return append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table_id, values.data(), states.data(),
                    static_cast<uint16_t>(cells.size()), false, true);
}

}  // namespace zeq::exectest
