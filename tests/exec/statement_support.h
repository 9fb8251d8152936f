// Test support for the statement road: a database with a people table whose
// rows are known, opened through a handle, and the calls of the worker with
// the handle's message at hand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/decimal64.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "handle/handle_support.h"
#include "schema/schema.h"
#include "table/row_test_support.h"
#include "zeq.h"

namespace zeq::stmttest {

using filetest::ScratchDir;
using handletest::HandleGuard;

// Supplies the statement tests with files of known content and with short calls to the worker.
// PeopleDb and TablesDb create a file in a scratch directory, fill it in one committed transaction
// and close it again; a test then opens its own handle. person() is the one formula for the rows,
// so tests can work out expected counts from it. Setup writes rows directly, not through
// statements, so it doesn't lean on the code under test.
inline DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

// The statement through the worker, as a host runs it; its result.
inline int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(handle_of(db), text.data(), static_cast<int32_t>(text.size()), nullptr, 0, 0);
}

// The table's column names in order, space-separated.
inline std::string column_names(const TableRecord& t) {
  std::string out;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    if (!out.empty()) out += ' ';
    // A name may fill all 64 bytes and leave no NUL, so its length is bounded by the field.
    out.append(t.columns[c].name, fixed_field_length(t.columns[c].name, 64));
  }
  return out;
}

struct Person {
  uint64_t id;
  std::string name;
  int64_t age;  // -1 none
};

inline Person person(uint32_t i) {
  // Row 7 has no age, row 8 has 28, and row 50 is back at 20 because i % 50 wraps; ages run from
  // 20 to 69.
  return Person{i, "p" + std::to_string(i), i % 7 == 0 ? -1 : static_cast<int64_t>(20 + i % 50)};
}

inline rowtest::Cell number_cell(int64_t v) {
  // The sign is passed apart from the magnitude: -5 goes in as 1 and 5, 5 as 0 and 5.
  return rowtest::u64_cell(v < 0 ? decimal64_from_parts(1, static_cast<uint64_t>(-v), 0)
                                 : decimal64_from_parts(0, static_cast<uint64_t>(v), 0));
}

// A file with table people (id, name, age) holding rows 1 to `rows`.
class PeopleDb {
 public:
  explicit PeopleDb(uint32_t rows) {
    path_ = dir_.file("people.zeq");
    DatabaseHandle* h = create_impl(path_.c_str());
    EXPECT_NE(h, nullptr);
    // A constructor can't use ASSERT_NE, which returns a value from the function, so the null
    // handle is left by hand.
    if (h == nullptr) return;
    EXPECT_EQ(begin_txn(h), 0);
    table_ = rowtest::add_table(h->database, "people", kIdRuleManual,
                                {{"id", code_of(ColumnType::number)},
                                 {"name", code_of(ColumnType::text32)},
                                 {"age", code_of(ColumnType::number)}});
    // The table was added directly to the database and not by a statement, so the change of schema
    // is flagged by hand before the commit.
    h->write.schema_changed = 1;
    Database& db = h->database;
    for (uint32_t i = 1; i <= rows; ++i) {
      const Person p = person(i);
      // The cells must follow the column order given to add_table: id, name, age. A negative age
      // is stored as none, not as a number.
      rowtest::Row row{rowtest::u64_cell(p.id), rowtest::text(p.name),
                       p.age < 0 ? rowtest::none() : number_cell(p.age)};
      rowtest::Pending pending(row);
      Outcome<TableRowMap*> map = database_rowmap(db, table_);
      EXPECT_TRUE(map.status.ok());
      Outcome<uint64_t> r = append_row(db.file, db.header, db.catalog, db.schema, *map.value, table_,
                                       pending.values.data(), pending.states.data(), pending.count(), true, false);
      EXPECT_TRUE(r.status.ok()) << static_cast<int>(r.status.code);
    }
    EXPECT_EQ(commit_with_callback(h), 0) << h->message;
    close_impl(h);
  }

  const std::string& path() const { return path_; }
  uint16_t table() const { return table_; }
  DatabaseHandle* open() const { return open_impl(path_.c_str()); }
  DatabaseHandle* open_readonly() const { return open_readonly_impl(path_.c_str()); }

 private:
  ScratchDir dir_;
  std::string path_;
  uint16_t table_ = 0;
};

// A file whose tables the builder adds (inside a committed transaction).
class TablesDb {
 public:
  template <typename Build>
  explicit TablesDb(Build build) {
    path_ = dir_.file("tables.zeq");
    DatabaseHandle* h = create_impl(path_.c_str());
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return;
    EXPECT_EQ(begin_txn(h), 0);
    build(h->database);
    h->write.schema_changed = 1;
    EXPECT_EQ(commit_with_callback(h), 0) << h->message;
    close_impl(h);
  }
  const std::string& path() const { return path_; }
  DatabaseHandle* open() const { return open_impl(path_.c_str()); }

 private:
  ScratchDir dir_;
  std::string path_;
};

struct Answer {
  int32_t result;
  std::string message;
  std::string out;
};

inline Answer exec(DatabaseHandle* h, const std::string& text, bool preview = false, uint32_t capacity = 0) {
  std::string buffer(capacity, '\0');
  const int32_t r = dsl_exec_worker(h, text.data(), static_cast<int32_t>(text.size()),
                                    capacity != 0 ? buffer.data() : nullptr, capacity, preview ? 1 : 0);
  // The message is copied, so a later call on the handle can't change this answer. Building `out`
  // from c_str() ends it at the first NUL and drops the unused rest of the buffer.
  Answer a{r, h != nullptr ? std::string(h->message) : std::string(), std::string(buffer.c_str())};
  return a;
}

}  // namespace zeq::stmttest
