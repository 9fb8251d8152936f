// The unique rules of row writes beside sqlite3 with UNIQUE constraints:
// random inserts and updates on a table with two unique columns and a
// composite group, alone, as a builder streak and in a batch (refused at
// commit), give the same refusals and leave the same rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "handle/handle.h"
#include "handle/transactions.h"
#include "storage/file_test_support.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq {
namespace {

#if ZEQ_HAVE_SQLITE3

// The value -1 stands for an empty cell in u1, u2, g1 and g2; v is always a number and tells in
// compare_rows which write a row came from.
struct RowValues {
  int u1 = -1;  // -1: none; else the letter index
  bool upper = false;
  int u2 = -1, g1 = -1, g2 = -1, v = 0;
};

// In alone mode a read follows each insert, in streak mode inserts run back to back apart from the
// updates among them, and in batch mode eight inserts share one commit.
enum class Mode { alone, streak, batch };

class UniqueOracle : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("u.zeq").c_str());
    ASSERT_NE(db_, nullptr);
    auto& h = *reinterpret_cast<DatabaseHandle*>(db_);
    ASSERT_TRUE(schema_add_table(&h.database.schema, "t", kTableKindOrdinary, kIdRuleNone).status.ok());
    const struct {
      const char* name;
      ColumnType type;
      uint8_t flags;
    } columns[] = {{"u1", ColumnType::text32, kColumnFlagUnique},
                   {"u2", ColumnType::number, kColumnFlagUnique},
                   {"g1", ColumnType::number, 0},
                   {"g2", ColumnType::number, 0},
                   {"v", ColumnType::number, 0}};
    uint16_t c = 0;
    for (const auto& col : columns) {
      ASSERT_TRUE(schema_add_column(&h.database.schema, "t", col.name, code_of(col.type)).ok());
      // Flags go in by position, so c has to follow the order in which the columns are added. That
      // order also fixes the column numbers in set_cells and the bits of the group mask below.
      schema_table_by_name(h.database.schema, "t")->columns[c++].flags = col.flags;
    }
    // The mask has one bit per column: 0x0C is binary 1100, bits 2 and 3, which are g1 and g2. It
    // is the counterpart of UNIQUE(g1, g2) below.
    schema_table_by_name(h.database.schema, "t")->unique_group = 0x0C;
    // The schema was edited directly in memory, not by a statement, so the change is flagged by
    // hand before the commit.
    h.write.schema_changed = 1;
    ASSERT_EQ(commit_with_callback(&h), 0);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    // NOCASE folds ASCII letters only, which is enough for the keys of text_of. A UNIQUE
    // constraint in sqlite3 treats NULLs as distinct, so an empty cell never collides, and a pair
    // with one empty half does not either. The explicit rn lets the test give both databases the
    // same row numbers.
    ASSERT_EQ(sqlite3_exec(lite_,
                           "CREATE TABLE t(rn INTEGER PRIMARY KEY, u1 TEXT COLLATE NOCASE UNIQUE, u2 REAL UNIQUE, "
                           "g1 REAL, g2 REAL, v REAL, UNIQUE(g1, g2))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    zeq_close(db_);
    sqlite3_close(lite_);
  }

  static std::string text_of(const RowValues& r) {
    // Forty keys of ASCII letters (stored texts are UTF-8), each with its
    // other-case twin.
    std::string s(1, static_cast<char>((r.upper ? 'A' : 'a') + r.u1 % 26));
    // For example, u1 = 27 gives "b1-key", or "B1-key" with upper set: 27 % 26 picks the letter
    // and 27 / 26 the digit. The two spellings must count as one value.
    return s + std::to_string(r.u1 / 26) + "-key";
  }

  // All five cells are written, empty ones too, so an edited row keeps nothing of its former
  // values, just as the UPDATE assigns all five columns.
  void set_cells(const RowValues& r) {
    if (r.u1 >= 0) ASSERT_EQ(zeq_set_text(db_, 0, text_of(r).c_str()), 0);
    else ASSERT_EQ(zeq_set_none(db_, 0), 0);
    const int* numbers[] = {&r.u2, &r.g1, &r.g2};
    for (int k = 0; k < 3; ++k) {
      if (*numbers[k] >= 0) ASSERT_EQ(zeq_set_number(db_, 1 + k, *numbers[k]), 0);
      else ASSERT_EQ(zeq_set_none(db_, 1 + k), 0);
    }
    ASSERT_EQ(zeq_set_number(db_, 4, r.v), 0);
  }

  // Runs one write in sqlite3 and returns 0 or the error code of the step. Parameters left unbound
  // are NULL, so an empty cell needs no bind call.
  int lite_write(const char* sql, int64_t rn, const RowValues& r) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, rn);
    // The string is a temporary that dies at the end of this statement, so sqlite3 has to take its
    // own copy.
    if (r.u1 >= 0) sqlite3_bind_text(st, 2, text_of(r).c_str(), -1, SQLITE_TRANSIENT);
    const int numbers[] = {r.u2, r.g1, r.g2};
    for (int k = 0; k < 3; ++k) {
      if (numbers[k] >= 0) sqlite3_bind_double(st, 3 + k, numbers[k]);
    }
    sqlite3_bind_double(st, 6, r.v);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : rc;
  }

  // The ranges are small so that refusals are common: 40 text keys, 60 numbers and 36 full pairs
  // against some 250 writes. The empty cells let rows still get in once the keys are used up.
  RowValues random_row() {
    RowValues r;
    r.u1 = rng_() % 5 == 0 ? -1 : static_cast<int>(rng_() % 40);
    r.upper = rng_() % 2 == 0;
    r.u2 = rng_() % 4 == 0 ? -1 : static_cast<int>(rng_() % 60);
    r.g1 = rng_() % 6 == 0 ? -1 : static_cast<int>(rng_() % 6);
    r.g2 = rng_() % 6 == 0 ? -1 : static_cast<int>(rng_() % 6);
    r.v = static_cast<int>(rng_() % 1000);
    return r;
  }

  void compare_rows() {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite_, "SELECT rn, v, u2 FROM t ORDER BY rn", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::pair<int64_t, int>> lite_rows;
    while (sqlite3_step(st) == SQLITE_ROW)
      lite_rows.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int(st, 1));
    sqlite3_finalize(st);
    std::vector<std::pair<int64_t, int>> zeq_rows;
    // The loop also tries the number just past the last accepted row, so a refused insert that
    // left a row there would show up. Numbers that hold no row are skipped.
    for (int64_t rn = 0; rn < next_row_ + 1; ++rn) {
      if (zeq_read_row(db_, "t", static_cast<uint64_t>(rn)) != 0) continue;
      double v = 0;
      int32_t state = 0;
      ASSERT_EQ(zeq_get_number(db_, 4, &v, &state), 0);
      zeq_rows.emplace_back(rn, static_cast<int>(v));
    }
    EXPECT_EQ(zeq_rows, lite_rows);
  }

  filetest::ScratchDir dir_;
  ZeqDb* db_ = nullptr;
  sqlite3* lite_ = nullptr;
  // The fixed seed repeats the same run each time. Alone and streak also draw the same writes as
  // each other, as long as the same inserts are accepted.
  std::mt19937 rng_{2323};
  // One past the last accepted row number.
  int64_t next_row_ = 0;
};

TEST_P(UniqueOracle, SameRefusalsSameRows) {
  const Mode mode = GetParam();
  const char* insert_sql = "INSERT INTO t(rn, u1, u2, g1, g2, v) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
  const char* update_sql = "UPDATE t SET u1 = ?2, u2 = ?3, g1 = ?4, g2 = ?5, v = ?6 WHERE rn = ?1";
  std::vector<int64_t> live;
  for (int round = 0; round < (mode == Mode::batch ? 30 : 1); ++round) {
    const int ops = mode == Mode::batch ? 8 : 250;
    if (mode == Mode::batch) {
      ASSERT_EQ(zeq_batch_begin(db_), 0);
      // The savepoint plays the part of the batch, so that a whole round can be undone in sqlite3
      // as well.
      ASSERT_EQ(sqlite3_exec(lite_, "SAVEPOINT b", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // sqlite3 refuses a duplicate at the insert, the batch only at its commit, so a refusal is
    // remembered until the round ends.
    bool lite_failed = false;
    const int64_t rows_before = next_row_;
    for (int i = 0; i < ops; ++i) {
      const RowValues r = random_row();
      const bool update = mode != Mode::batch && !live.empty() && rng_() % 4 == 0;
      if (update) {
        // No row is ever deleted, so each number in live still names a row. A refused update must
        // leave that row's old cells.
        const int64_t rn = live[rng_() % live.size()];
        ASSERT_EQ(zeq_row_edit(db_, "t", rn), 0);
        set_cells(r);
        const int32_t got = zeq_update_row(db_, rn);
        const int want = lite_write(update_sql, rn, r);
        EXPECT_EQ(got == 0, want == 0) << "update " << rn << " " << got;
        if (got != 0) {
          EXPECT_EQ(got, -10003);
        }
        continue;
      }
      ASSERT_EQ(zeq_row_create(db_, "t"), 0);
      set_cells(r);
      const int64_t got = zeq_insert_row(db_);
      if (mode == Mode::batch) {
        // Inside a batch even a duplicate insert gets a row number; the verdict comes with
        // zeq_commit.
        ASSERT_GE(got, 0);
        if (lite_write(insert_sql, got, r) != 0) lite_failed = true;
        next_row_ = got + 1;
        continue;
      }
      // After a refusal sqlite3 is still asked, under a row number it has not used, so that only
      // the unique columns can make it refuse and not the primary key.
      const int want = lite_write(insert_sql, got >= 0 ? got : next_row_, r);
      EXPECT_EQ(got >= 0, want == 0) << "insert " << i << " " << got << " " << sqlite3_errmsg(lite_) << " u1 " << r.u1
                                     << " u2 " << r.u2 << " g " << r.g1 << "," << r.g2;
      if (got >= 0) {
        live.push_back(got);
        next_row_ = got + 1;
      } else {
        // Any other negative code would be a failure of a different kind, not a refused duplicate.
        EXPECT_EQ(got, -10003);
      }
      if (mode == Mode::alone) {
        ASSERT_LE(zeq_read_row(db_, "t", 0), 0);  // any other call ends the streak
      }
    }
    if (mode == Mode::batch) {
      const int32_t committed = zeq_commit(db_);
      // If the fifth of eight inserts repeats a key, sqlite3 refuses that one alone while the
      // commit refuses all eight; the rollbacks then leave both without any row of the round.
      EXPECT_EQ(committed == 0, !lite_failed) << "round " << round << " " << committed;
      if (committed != 0) {
        EXPECT_EQ(committed, -10003);
        ASSERT_EQ(zeq_rollback(db_), 0);
        next_row_ = rows_before;
      }
      // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE has to follow in both
      // cases.
      ASSERT_EQ(sqlite3_exec(lite_, lite_failed ? "ROLLBACK TO b; RELEASE b" : "RELEASE b", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  }
  compare_rows();
}

INSTANTIATE_TEST_SUITE_P(Modes, UniqueOracle, ::testing::Values(Mode::alone, Mode::streak, Mode::batch));

#else
TEST(UniqueOracle, SameRefusalsSameRows) { GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)"; }
#endif

}  // namespace
}  // namespace zeq
