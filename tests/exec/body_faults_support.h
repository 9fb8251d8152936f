// Fault injection for the statement bodies, run through the statement road:
// a database built once by statements and copied afresh before every run;
// its state as text (the zone, every table's record and the cells of every
// live row, junctions and system tables included); and the four drivers —
// every allocation refused in turn and every write and every sync failed in
// turn, each outside a batch and inside an explicit one. After each fault the
// call has answered a negative code, no bytes stay in use once the handle
// closes, and the file (and the handle's own view) is the state before the
// statement or the statement whole, never a mix.
//
// The table "after" is left out of the compared state: a failed run writes
// one row into it to show that the handle goes on working.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "database/system_tables.h"
#include "file_fault_support.h"
#include "platform/file.h"
#include "rows/system_table_setup.h"
#include "statement_support.h"
#include "support/values.h"
#include "systables/system_cells.h"
#include "table/refusal_support.h"

namespace zeq::bodyfaults {

using stmttest::exec;

inline void append_hex(std::string* out, const uint8_t* data, uint64_t length) {
  *out += testing::hex({reinterpret_cast<const char*>(data), length});
}

// The database's state as text (see the file's head).
inline std::string database_state(Database& db) {
  std::string out = "zone " + std::to_string(db.header.zone_minutes) + "\n";
  std::vector<uint8_t> page(kPageBytes);
  const SystemTableStore store = system_store(db);
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const TableRecord t = db.schema.tables[i];
    const std::string name(t.name, strnlen(t.name, sizeof t.name));
    out += "table " + name + " kind " + std::to_string(t.kind) + " rule " + std::to_string(t.id_rule) + " next " +
           std::to_string(t.next_id) + " group " + std::to_string(t.unique_group) + "\n";
    for (uint16_t c = 0; c < t.column_count; ++c) {
      const ColumnRecord& col = t.columns[c];
      out += "  column " + std::string(col.name, strnlen(col.name, sizeof col.name)) + " type " +
             std::to_string(col.type) + " flags " + std::to_string(col.flags) + " target " +
             std::to_string(col.link_target) + " max " + std::to_string(col.max_links) + "\n";
    }
    if (name == "after") continue;
    const uint16_t id = t.id;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, id);
    if (!rowmap.status.ok()) {
      out += "  rowmap error " + std::to_string(static_cast<int>(rowmap.status.code)) + "\n";
      continue;
    }
    for (uint64_t r = 0; r < rowmap_entry_count(*rowmap.value); ++r) {
      SystemRow row = read_system_row(store, *rowmap.value, id, r, page.data());
      if (row.status.code == ErrorCode::not_found) continue;
      out += "  row " + std::to_string(r);
      if (!row.status.ok()) {
        out += " error " + std::to_string(static_cast<int>(row.status.code)) + "\n";
        continue;
      }
      const TableRecord& record = *schema_table_by_id(db.schema, id);
      for (uint16_t c = 0; c < record.column_count; ++c) {
        if ((record.columns[c].flags & kColumnFlagComputed) != 0) continue;
        const CellView cell = system_cell(row, record, c);
        out += " ";
        if (!cell.status.ok()) {
          out += "?" + std::to_string(static_cast<int>(cell.status.code));
        } else if (cell.state != CellState::value) {
          out += "~" + std::to_string(static_cast<int>(cell.state));
        } else {
          append_hex(&out, cell.data, cell.length);
        }
      }
      out += "\n";
    }
  }
  return out;
}

inline std::string file_state(const std::string& path) {
  Database db;
  if (!open_database(path.c_str(), true, &db).ok()) return "the file does not open";
  std::string state = database_state(db);
  close_database(db);
  return state;
}

// The last row of the texts that differ, for a readable failure.
inline std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t line = a.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  auto cut = [&](const std::string& s) {
    const std::string line = s.substr(from, s.find('\n', from) - from);
    return line.size() > 160 ? line.substr(0, 160) + "..." : line;
  };
  return "\n  got:      " + cut(a) + "\n  expected: " + cut(b);
}

// Bytes in use less the process's idle scratch buffers, which a refusal may
// give back (memory relief) and the next reader takes again.
inline uint64_t held_bytes() {
  uint64_t scratch = 0;
  ScratchSlot* slots = scratch_slots();
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    if (slots[i].buffer.load() != nullptr) scratch += kScratchBufferBytes;
  }
  return memory_budget().in_use.load() - scratch;
}

// refusal::each_refusal_around with the bytes held compared by held_bytes:
// one unlimited run, then one run for every allocation refused in turn;
// check(code, run) after each refused run's teardown.
template <class Setup, class Op, class Teardown, class Check>
uint32_t each_refusal(Setup&& setup, Op&& op, Teardown&& teardown, Check&& check, uint32_t max_runs = 4000) {
  refusal::Sweep how;
  how.held = &held_bytes;
  how.max_runs = max_runs;
  const uint32_t runs = refusal::each_refusal_swept(setup, op, teardown, check, how);
  EXPECT_LT(runs, max_runs) << "the refusals never ended";
  return runs;
}

// A database made by statements (system tables first), kept as the pristine
// file; every run works on a fresh copy of it.
class BodyDb {
 public:
  explicit BodyDb(const std::vector<std::string>& statements,
                  const std::function<void(DatabaseHandle*)>& more = nullptr) {
    pristine_ = dir_.file("pristine.zeq");
    work_ = dir_.file("work.zeq");
    DatabaseHandle* h = create_impl(pristine_.c_str());
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return;
    EXPECT_EQ(begin_txn(h), 0);
    EXPECT_TRUE(ensure_all_system_tables(h->database).ok());
    h->write.schema_changed = 1;
    EXPECT_EQ(commit_with_callback(h), 0) << h->message;
    for (const std::string& s : statements) {
      const stmttest::Answer a = exec(h, s);
      EXPECT_GE(a.result, 0) << s << ": " << a.message;
    }
    if (more) more(h);
    close_impl(h);
    before_ = file_state(pristine_);
  }

  void reset() const {
    std::filesystem::copy_file(pristine_, work_, std::filesystem::copy_options::overwrite_existing);
  }
  DatabaseHandle* open() const { return open_impl(work_.c_str()); }
  const std::string& work() const { return work_; }
  const std::string& before() const { return before_; }

  // The state after the statements, run cleanly on a fresh copy (inside
  // one batch when `batch`); the first statement's result in *result.
  std::string after(const std::vector<std::string>& statements, bool batch, int32_t* result = nullptr) const {
    reset();
    DatabaseHandle* h = open();
    EXPECT_NE(h, nullptr);
    if (batch) {
      EXPECT_EQ(begin_txn(h), 0);
    }
    for (size_t i = 0; i < statements.size(); ++i) {
      const stmttest::Answer a = exec(h, statements[i]);
      if (i + 1 == statements.size() && result != nullptr) *result = a.result;
    }
    if (batch) {
      EXPECT_EQ(commit_with_callback(h), 0) << h->message;
    }
    close_impl(h);
    return file_state(work_);
  }

 private:
  filetest::ScratchDir dir_;
  std::string pristine_;
  std::string work_;
  std::string before_;
};

inline int64_t after_rows(const std::string& path) { return handletest::rows_on_disk(path, "after"); }

// What the faults are checked against: the states before, after the batch's
// first statement alone, and after the statement whole (alone and in the
// batch), with the clean run's result.
struct Expected {
  std::string before, prior_only, whole, batch_whole;
  int32_t result = 0;
};

// The batch's first statement: one row into the table log.
inline constexpr const char* kPrior = "insert log [n: 7]";

inline Expected expected_states(const BodyDb& db, const std::string& statement) {
  Expected e;
  e.before = db.before();
  e.whole = db.after({statement}, false, &e.result);
  e.prior_only = db.after({kPrior}, true);
  e.batch_whole = db.after({kPrior, statement}, true);
  return e;
}

// Every allocation of the statement refused in turn, outside a batch.
inline void refusals_outside(const BodyDb& db, const std::string& statement, const Expected& e) {
  DatabaseHandle* h = nullptr;
  int32_t last_error = 0;
  std::string message;
  const uint32_t runs = each_refusal(
      [&] {
        db.reset();
        h = db.open();
        ASSERT_NE(h, nullptr);
      },
      [&] {
        const stmttest::Answer a = exec(h, statement);
        last_error = h->last_error;
        message = a.message;
        return a.result;
      },
      [&] {
        close_impl(h);
        h = nullptr;
      },
      [&](int32_t code, uint32_t run) {
        const std::string state = file_state(db.work());
        if (code >= 0) {
          // A refusal the body got past: the success must be the whole statement.
          EXPECT_EQ(code, e.result) << statement << " run " << run;
          EXPECT_TRUE(state == e.whole) << statement << " run " << run << " (" << refusal::g_seen.size
                                        << " bytes refused): a success that is not the statement whole"
                                        << first_difference(state, e.whole);
          return;
        }
        EXPECT_EQ(last_error, -code) << statement << " run " << run << ": " << message;
        EXPECT_TRUE(state == e.before) << statement << " run " << run << " (" << code << " " << message << ", "
                                       << refusal::g_seen.size << " bytes refused): the file changed"
                                       << first_difference(state, e.before);
      });
  EXPECT_GT(runs, 0u) << statement;
}

// The same inside an explicit batch whose first statement wrote a row: a
// failed statement either left nothing and the batch commits the first
// statement alone, or the batch is aborted and its commit refused.
inline void refusals_in_batch(const BodyDb& db, const std::string& statement, const Expected& e) {
  DatabaseHandle* h = nullptr;
  int32_t committed = 0;
  const uint32_t runs = each_refusal(
      [&] {
        db.reset();
        h = db.open();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(begin_txn(h), 0);
        ASSERT_GE(exec(h, kPrior).result, 0);
      },
      [&] { return exec(h, statement).result; },
      [&] {
        committed = commit_with_callback(h);
        if (committed < 0) {
          EXPECT_EQ(rollback_txn(h, 1), 0);
        }
        close_impl(h);
        h = nullptr;
      },
      [&](int32_t code, uint32_t run) {
        const std::string state = file_state(db.work());
        const std::string what = statement + " in a batch, run " + std::to_string(run) + " (" + std::to_string(code) +
                                 ", commit " + std::to_string(committed) + ", " + std::to_string(refusal::g_seen.size) +
                                 " bytes refused)";
        if (code >= 0 && committed < 0) {
          // A refusal the write kept for the commit (a page copy that could
          // not be made): the commit refuses and the batch rolls back whole.
          EXPECT_TRUE(state == e.before) << what << ": a refused commit changed the file"
                                         << first_difference(state, e.before);
        } else if (code >= 0) {
          EXPECT_TRUE(state == e.batch_whole)
              << what << ": a success that is not the statement whole" << first_difference(state, e.batch_whole);
        } else if (committed == 0) {
          EXPECT_TRUE(state == e.prior_only)
              << what << ": the batch committed part of a failed statement" << first_difference(state, e.prior_only);
        } else {
          EXPECT_TRUE(state == e.before) << what << ": a refused commit changed the file"
                                         << first_difference(state, e.before);
        }
      });
  EXPECT_GT(runs, 0u) << statement;
}

struct Counted {
  uint32_t writes = 0;
  uint32_t syncs = 0;
};

// The writes and syncs a clean run makes (inside the batch: with its commit).
inline Counted count_io(const BodyDb& db, const std::string& statement, bool batch) {
  db.reset();
  DatabaseHandle* h = db.open();
  EXPECT_NE(h, nullptr);
  if (batch) {
    EXPECT_EQ(begin_txn(h), 0);
    EXPECT_GE(exec(h, kPrior).result, 0);
  }
  platform::file_fault_install(platform::FileFaultPlan{});
  exec(h, statement);
  if (batch) {
    EXPECT_EQ(commit_with_callback(h), 0);
  }
  const platform::FileFaultCounters counters = platform::file_fault_counters();
  platform::file_fault_clear();
  close_impl(h);
  return Counted{counters.writes, counters.syncs};
}

// Every write and every sync of the statement (and, inside a batch, of the
// batch's commit) failed in turn.
inline void io_faults(const BodyDb& db, const std::string& statement, const Expected& e, bool batch) {
  const Counted counted = count_io(db, statement, batch);
  if (e.result >= 0) {
    EXPECT_GT(counted.writes, 0u) << statement;
  }
  for (const bool sync : {false, true}) {
    const uint32_t last = (sync ? counted.syncs : counted.writes) + 1;
    for (uint32_t ordinal = 1; ordinal <= last; ++ordinal) {
      const std::string what = statement + (batch ? " in a batch" : "") + ", " + faulttest::fault_name(sync, ordinal);
      db.reset();
      DatabaseHandle* h = db.open();
      ASSERT_NE(h, nullptr) << what;
      if (batch) {
        ASSERT_EQ(begin_txn(h), 0) << what;
        ASSERT_GE(exec(h, kPrior).result, 0) << what;
      }
      faulttest::install_fault_at(sync, ordinal);
      const stmttest::Answer a = exec(h, statement);
      const int32_t error_after = h->last_error;
      const uint8_t open_after = h->write.txn.open;
      const int32_t committed = batch ? commit_with_callback(h) : 0;
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      if (committed < 0) {
        EXPECT_EQ(rollback_txn(h, 1), 0) << what;
      }
      if (!tripped) {
        EXPECT_EQ(a.result, e.result) << what << ": " << a.message;
        EXPECT_EQ(committed, 0) << what;
        close_impl(h);
        const std::string state = file_state(db.work());
        EXPECT_TRUE(state == (batch ? e.batch_whole : e.whole)) << what;
        continue;
      }
      if (a.result < 0) {
        EXPECT_EQ(error_after, -a.result) << what << ": " << a.message;
        if (!batch) {
          EXPECT_EQ(open_after, 0) << what;
        }
      }
      // The handle's view, then a write on the same handle, then the file.
      std::vector<std::string> allowed;
      if (batch) {
        if (a.result < 0 && committed == 0) allowed = {e.prior_only};
        else if (committed == 0) allowed = {e.batch_whole};
        // A commit that fails after its commit point has landed.
        else allowed = {e.before, a.result >= 0 ? e.batch_whole : e.prior_only};
      } else {
        allowed = a.result >= 0 ? std::vector<std::string>{e.whole} : std::vector<std::string>{e.before, e.whole};
      }
      auto allowed_state = [&](const std::string& s) {
        for (const std::string& x : allowed) {
          if (s == x) return true;
        }
        return false;
      };
      const std::string seen = database_state(h->database);
      EXPECT_TRUE(allowed_state(seen)) << what << " (" << a.result << " " << a.message << ", commit " << committed
                                       << "): the handle sees a mix" << first_difference(seen, allowed[0]);
      const stmttest::Answer more = exec(h, "insert after [n: 1]");
      EXPECT_EQ(more.result, 1) << what << ": the handle does not go on working: " << more.message;
      close_impl(h);
      const std::string state = file_state(db.work());
      EXPECT_TRUE(allowed_state(state)) << what << " (" << a.result << " " << a.message << ", commit " << committed
                                        << "): the file holds a mix" << first_difference(state, allowed[0]);
      EXPECT_EQ(after_rows(db.work()), 1) << what;
    }
  }
}

// A table-driven case: its name (the test's, letters and digits), the
// statement and its result when run cleanly.
struct BodyCase {
  const char* name;
  const char* statement;
  int32_t result;
  bool dated = true;  // the zone cases: the fixture with datetimes
};
inline void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; }

// The four drivers for one statement.
inline void all_faults(const BodyDb& db, const std::string& statement, int32_t expect, bool batch_too = true) {
  const Expected e = expected_states(db, statement);
  EXPECT_EQ(e.result, expect) << statement;
  if (e.whole == e.before && expect >= 0) ADD_FAILURE() << statement << ": the statement changes nothing";
  refusals_outside(db, statement, e);
  io_faults(db, statement, e, false);
  if (batch_too) {
    refusals_in_batch(db, statement, e);
    io_faults(db, statement, e, true);
  }
}

}  // namespace zeq::bodyfaults
