// Structure changes beside sqlite3: one random run over up to three tables of
// number, text, bool and date columns mixes inserts, deletes, changes, added,
// dropped and renamed columns, renamed, dropped and new tables, batches that
// commit and batches that roll back, and reopens. sqlite3 does the same steps
// on mirror tables (a rolled-back batch it never sees); after every step each
// table holds the same column names and the same rows on both sides.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sqlite_mirror.h"

#if ZEQ_HAVE_SQLITE3

namespace zeq {
namespace {

using mirror::Column;
using mirror::Kind;
using mirror::Literal;
using mirror::MirrorDb;
using mirror::Table;

// Runs a seeded sequence of random steps, building the text of each step twice, once per engine,
// from one model of the tables. The model in tables_ supplies the names, kinds and next ids for
// the following statement, so it has to change together with the engines after each step. The test
// creates tables first, then mixes step and batch, reopens now and then only between them, and
// calls compare_all last. A rolled-back batch is the exception to the pairing: its steps change
// the model and one engine, and then both are put back.
class StructureRun {
 public:
  explicit StructureRun(uint32_t seed) : random_(seed) {}

  void create_table() {
    Table t;
    t.name = "t" + std::to_string(++made_);
    const uint32_t columns = 1 + random_() % 4;
    for (uint32_t c = 0; c < columns; ++c) t.columns.push_back(new_column());
    std::string z = "table/create " + t.name + " [id: number [autoincrement]";
    std::string s = "CREATE TABLE " + t.name + "(id INTEGER PRIMARY KEY";
    for (const Column& c : t.columns) {
      z += std::string(" ") + c.name + ": " + zeq_type(c.kind);
      s += std::string(", ") + c.name + " " + sql_type(c.kind);
    }
    m_.both(z + "]", s + ")");
    tables_.push_back(t);
  }

  // One random step on a random table; its description.
  std::string step() {
    if (tables_.empty()) {
      create_table();
      return "create " + tables_.back().name;
    }
    Table& t = tables_[random_() % tables_.size()];
    // The draw picks the kind of step, and a branch that cannot run lets it fall through to a
    // later one. A 12 on a table with one column renames that column instead, and a 17 with a
    // single table left creates one. A table whose next id is below 10 gets an insert whatever was
    // drawn, so the other steps soon have rows to work on.
    const uint32_t pick = random_() % 20;
    if (pick < 6 || t.next_id < 10) return insert(t);
    if (pick < 8) {
      // The divisor is 3 to 9 and the remainder is below it, so a delete takes a spread of rows
      // and not a block. A draw of 25 gives 3 + 25 % 7 = 7, and a remainder of 2 then removes ids
      // 2, 9, 16 and so on.
      const int mod = 3 + static_cast<int>(random_() % 7);
      const std::string rest = std::to_string(random_() % mod);
      m_.both("delete " + t.name + " where [id % " + std::to_string(mod) + " = " + rest + "]",
              "DELETE FROM " + t.name + " WHERE id % " + std::to_string(mod) + " = " + rest);
      return "delete from " + t.name;
    }
    if (pick < 9) {
      const Column& c = t.columns[random_() % t.columns.size()];
      const Literal v = literal_of(c.kind, random_() % 1000);
      m_.both("change " + t.name + " [" + c.name + ": " + v.zeq + "] where [id % 4 = 1]",
              "UPDATE " + t.name + " SET " + c.name + " = " + v.sql + " WHERE id % 4 = 1");
      return "change " + t.name + "." + c.name;
    }
    if (pick < 11) {
      const Column c = new_column();
      m_.both("table/extend " + t.name + " [" + c.name + ": " + zeq_type(c.kind) + "]",
              "ALTER TABLE " + t.name + " ADD COLUMN " + c.name + " " + sql_type(c.kind));
      t.columns.push_back(c);
      return "extend " + t.name + " by " + c.name;
    }
    // The last column stays, which keeps the modulo by the column count in the other branches from
    // dividing by zero.
    if (pick < 13 && t.columns.size() > 1) {
      const size_t at = random_() % t.columns.size();
      const std::string name = t.columns[at].name;
      m_.both("table/remove " + t.name + " [" + name + "]", "ALTER TABLE " + t.name + " DROP COLUMN " + name);
      t.columns.erase(t.columns.begin() + static_cast<std::ptrdiff_t>(at));
      return "remove " + t.name + "." + name;
    }
    if (pick < 15) {
      const size_t at = random_() % t.columns.size();
      const std::string old = t.columns[at].name;
      const std::string name = "r" + std::to_string(++named_);
      m_.both("table/rename " + t.name + "." + old + " " + t.name + "." + name,
              "ALTER TABLE " + t.name + " RENAME COLUMN " + old + " TO " + name);
      t.columns[at].name = name;
      return "rename " + t.name + "." + old + " to " + name;
    }
    if (pick < 17) {
      const std::string old = t.name;
      t.name = "t" + std::to_string(++made_);
      m_.both("table/rename " + old + " " + t.name, "ALTER TABLE " + old + " RENAME TO " + t.name);
      return "rename " + old + " to " + t.name;
    }
    if (pick < 18 && tables_.size() > 1) {
      // The name is copied because the erase below destroys this entry or moves the next table
      // into its place, and t would then no longer mean the dropped table.
      const std::string gone = t.name;
      m_.both("table/drop " + gone, "DROP TABLE " + gone);
      tables_.erase(tables_.begin() + (&t - tables_.data()));
      return "drop " + gone;
    }
    // create_table may move the vector's storage, so t must not be used after this call.
    if (tables_.size() < 3) {
      create_table();
      return "create " + tables_.back().name;
    }
    return insert(t);
  }

  // A batch of a few steps; one that rolls back reaches only zeq, and the
  // model forgets it.
  std::string batch(bool keep) {
    // The copy holds each table's next_id along with its columns, so ids handed out in a
    // rolled-back batch are given out again.
    const std::vector<Table> before = tables_;
    const uint32_t made = made_;
    const uint32_t named = named_;
    m_.begin();
    if (!keep) m_.mirror(false);
    std::string what = keep ? "batch [" : "rolled-back batch [";
    const uint32_t steps = 2 + random_() % 4;
    // A fatal assertion inside a helper only returns from that helper, so the loop has to ask for
    // the failure itself.
    for (uint32_t i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) what += step() + "; ";
    if (keep) {
      m_.commit();
    } else {
      m_.rollback();
      m_.mirror(true);
      tables_ = before;
      // The counters go back with the tables, while the random generator does not, so the steps
      // that follow differ from those just undone.
      made_ = made;
      named_ = named;
    }
    return what + "]";
  }

  void reopen() { m_.reopen(); }
  void compare_all(const std::string& step) {
    for (const Table& t : tables_) m_.compare(t, step);
  }

 private:
  Column new_column() { return Column{"c" + std::to_string(++named_), static_cast<Kind>(random_() % 4)}; }

  // Ids are written out on both sides, so the rows match without relying on either engine's
  // numbering. A draw divisible by 5, such as 735, leaves the cell out of the zeq row and writes
  // NULL for sqlite3.
  std::string insert(Table& t) {
    const int rows = 1 + static_cast<int>(random_() % 300);
    std::string z = "insert " + t.name + " [";
    std::string s = "INSERT INTO " + t.name + "(id";
    for (const Column& c : t.columns) s += "," + c.name;
    s += ") VALUES ";
    for (int r = 0; r < rows; ++r) {
      z += "[id: " + std::to_string(t.next_id) + " ";
      s += std::string(r == 0 ? "" : ",") + "(" + std::to_string(t.next_id);
      ++t.next_id;
      for (const Column& c : t.columns) {
        const uint32_t v = random_() % 1000;
        const bool given = v % 5 != 0;
        const Literal l = literal_of(c.kind, v);
        if (given) z += c.name + ": " + l.zeq + " ";
        s += "," + (given ? l.sql : std::string("NULL"));
      }
      z += "]";
      s += ")";
    }
    m_.both(z + "]", s);
    return "insert " + std::to_string(rows) + " into " + t.name;
  }

  std::mt19937 random_;
  MirrorDb m_;
  std::vector<Table> tables_;
  uint32_t made_ = 0;
  // Added and renamed columns share this counter, so c7 and r7 cannot both come from one run of
  // numbers.
  uint32_t named_ = 0;
};

TEST(StructureModel, RandomStructureChangesBesideSqlite) {
  for (uint32_t seed : {20261228u, 7u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StructureRun run(seed);
    run.create_table();
    run.create_table();
    // A second generator decides between batch and single step, so that choice does not depend on
    // how many numbers the steps used up.
    std::mt19937 shape(seed ^ 0x5eedu);
    for (int step = 0; step < 120; ++step) {
      const uint32_t pick = shape() % 10;
      const std::string what = pick == 0 ? run.batch(true) : pick == 1 ? run.batch(false) : run.step();
      if (::testing::Test::HasFatalFailure()) return;
      // Reopens after steps 8, 17 and so on up to 116, 13 times per seed, and before the
      // comparison, which then reads the reloaded tables.
      if (step % 9 == 8) run.reopen();
      run.compare_all("step " + std::to_string(step) + ": " + what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zeq

#endif
