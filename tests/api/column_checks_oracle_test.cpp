// The column data checks through zeq.h against a Python model: many small
// tables of numbers and texts drawn from small pools (so that repeats are
// common), some rows deleted, some written inside an open batch. The model
// compares numbers by decimal value, texts case-folded (str.casefold) unless
// the column is exact, and skips none and never-set cells; the engine must
// agree both inside the batch (its rows and deletes seen) and after the
// batch is rolled back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

// Each input line splits into trial, inserting phase, id, deleting phase and three cell tokens.
// With the trial stripped, r[0] is the phase, r[2] the deleter and r[3] to r[5] the cells n, s and
// e. Inside the batch a row counts if nothing deleted it. After the rollback it counts if it was
// committed and not deleted before the batch, so a row marked "c ... b" comes back.
constexpr const char* kModel = R"PY(
import sys
from decimal import Decimal

def key(kind, token):
    text = bytes.fromhex(token[1:]).decode("utf-8")
    if kind == "n":
        return Decimal(text)
    return text if kind == "e" else text.casefold()

rows = {}
order = []
for line in open(sys.argv[1], encoding="utf-8"):
    f = line.split()
    trial = f[0]
    if trial not in rows:
        rows[trial] = []
        order.append(trial)
    if len(f) > 1:
        rows[trial].append(f[1:])

def answers(live):
    out = []
    for kind, at in (("n", 3), ("s", 4), ("e", 5)):
        values = [key(kind, r[at]) for r in live if r[at].startswith("=")]
        out.append("0" if len(values) == len(set(values)) else "-10003")
    for at in (3, 4, 5):
        out.append("1" if any(r[at].startswith("=") for r in live) else "0")
    return out

for trial in order:
    rs = rows[trial]
    everything = [r for r in rs if r[2] == "-"]
    committed = [r for r in rs if r[0] == "c" and r[2] != "c"]
    print(trial, " ".join(answers(everything)), "|", " ".join(answers(committed)))
)PY";

// Hex keeps a token free of spaces, since the model splits its lines on whitespace: "a b" travels
// as 612062.
std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned because a negative char would give a negative index into digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One cell: unset (omitted), none, or a value from the pool.
struct Cell {
  char state = '~';  // '~' unset, '!' none, '=' value
  std::string text;
};

// Phase and deleted together decide where a row is visible: c with b is missing only inside the
// batch, b with - exists only there.
struct Row {
  int id = 0;
  char phase = 'c';    // c committed, b inside the batch
  char deleted = '-';  // -, or the phase that deletes it
  Cell n, s, e;
};

// One draw in ten leaves the cell unset and one in ten makes it none; the rest pick from the pool,
// where an empty text still counts as a value.
Cell draw(std::mt19937& random, const std::vector<std::string>& pool) {
  Cell c;
  const unsigned r = random() % 10;
  if (r == 0) return c;
  if (r == 1) {
    c.state = '!';
    return c;
  }
  c.state = '=';
  c.text = pool[random() % pool.size()];
  return c;
}

// The leading space lets the result follow "id: 1" directly, and an unset cell adds nothing, so
// the insert never names the column. Texts are quoted without escaping, so pool entries must not
// contain a quote.
std::string field(const char* name, const Cell& c, bool number) {
  if (c.state == '~') return "";
  if (c.state == '!') return std::string(" ") + name + ": none";
  return std::string(" ") + name + ": " + (number ? c.text : "\"" + c.text + "\"");
}

// The model takes a cell as a value only if it starts with "=": "abc" becomes =616263 and an empty
// text a lone "=", distinct from ! and ~.
std::string token(const Cell& c) { return c.state == '=' ? "=" + hex_of(c.text) : std::string(1, c.state); }

class ColumnChecksOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = ::testing::TempDir() + "/column_checks_oracle_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = zeq_create((dir_ + "/c.zeq").c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // The handle is closed before its file is removed.
    zeq_close(db_);
    std::filesystem::remove_all(dir_);
  }

  // The exact flag has no statement of its own: set it in the handle's
  // schema (a rollback may put the stored schema back, so before each look).
  void make_exact(const std::string& table) {
    TableRecord* t = schema_table_by_name(as_handle(db_)->database.schema, table.c_str());
    ASSERT_NE(t, nullptr);
    // Index 3 is column e, by the order id, n, s, e in the create statement.
    t->columns[3].flags |= kColumnFlagExact;
  }

  // Gives six numbers in the order the model prints them, such as "0 -10003 0 1 1 1": three
  // uniqueness results, then three has-data results.
  std::string answers(const std::string& table) {
    make_exact(table);
    std::string out;
    for (const char* c : {"n", "s", "e"})
      out += std::to_string(zeq_validate_existing_unique(db_, table.c_str(), c)) + " ";
    for (const char* c : {"n", "s", "e"}) out += std::to_string(zeq_column_has_data(db_, table.c_str(), c)) + " ";
    // Drops the trailing space, as the lines are compared as whole strings.
    out.pop_back();
    return out;
  }

  // Returns an empty string on success, so a failed assertion shows the statement with its error.
  std::string run(const std::string& text) {
    const int64_t r = zeq_dsl_exec(db_, text.c_str(), -1);
    return r < 0 ? text + ": " + std::to_string(r) + " " + zeq_last_error_message(db_) : "";
  }

  std::string dir_;
  ZeqDb* db_ = nullptr;
};

TEST_F(ColumnChecksOracle, AgreesWithThePythonModel) {
  // Fourteen spellings of seven values: 1, 1.0 and 1.00 are one value, as are -0, 0 and 0.0.
  const std::vector<std::string> numbers = {"1",   "1.0", "1.00", "2.5",      "2.50", "-0",   "0",
                                            "0.0", "-3",  "1000", "1000.000", "0.1",  "0.10", "99999999999999.99"};
  // Beyond ASCII case pairs there are accented and Cyrillic ones, and a letter with upper, title
  // and lower forms that all fold together. In the exact column each entry stays distinct.
  const std::vector<std::string> texts = {"abc",      "ABC",      "aBc",      "\xC3\xA9",        "\xC3\x89",
                                          "\xC7\x85", "\xC7\x84", "\xC7\x86", "\xD0\x96",        "\xD0\xB6",
                                          "",         "a",        "a b",      "\xCE\xA3\xCE\xAF"};
  // A fixed seed with plain remainders draws the same tables on every run; adding or moving a draw
  // changes all that follow.
  std::mt19937 random(40116);
  std::string model_input;
  std::vector<std::string> engine;
  const int trials = 160;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string table = "t" + std::to_string(trial);
    ASSERT_EQ(run("table/create " + table + " [id: number n: number s: text e: text]"), "");
    std::vector<Row> rows;
    // Zero to twelve rows, so empty tables are covered too.
    const int count = static_cast<int>(random() % 13);
    for (int i = 0; i < count; ++i) {
      Row r;
      r.id = i + 1;
      r.phase = random() % 3 == 0 ? 'b' : 'c';
      r.n = draw(random, numbers);
      r.s = draw(random, texts);
      r.e = draw(random, texts);
      // A row inserted in the batch can only be deleted there, as it does not exist earlier; a
      // committed row may go in either phase.
      if (random() % 6 == 0) r.deleted = (r.phase == 'b' || random() % 2 == 0) ? 'b' : 'c';
      rows.push_back(r);
    }
    // Puts a phase's rows into one statement, and runs none when the phase has no rows.
    auto insert_phase = [&](char phase) {
      std::string text = "insert " + table + " [";
      int n = 0;
      for (const Row& r : rows) {
        if (r.phase != phase) continue;
        text += "[id: " + std::to_string(r.id) + field("n", r.n, true) + field("s", r.s, false) +
                field("e", r.e, false) + "]";
        ++n;
      }
      return n == 0 ? std::string() : run(text + "]");
    };
    auto delete_phase = [&](char phase) {
      for (const Row& r : rows) {
        if (r.deleted != phase) continue;
        const std::string failed = run("delete " + table + " where [id = " + std::to_string(r.id) + "]");
        if (!failed.empty()) return failed;
      }
      return std::string();
    };
    // The committed phase must finish before the batch opens, or the rollback would undo it as
    // well.
    ASSERT_EQ(insert_phase('c'), "");
    ASSERT_EQ(delete_phase('c'), "");
    ASSERT_EQ(zeq_batch_begin(db_), 0) << zeq_last_error_message(db_);
    ASSERT_EQ(insert_phase('b'), "");
    ASSERT_EQ(delete_phase('b'), "");
    std::string line = std::to_string(trial) + " " + answers(table) + " | ";
    ASSERT_EQ(zeq_rollback(db_), 0) << zeq_last_error_message(db_);
    line += answers(table);
    engine.push_back(line);

    // The bare trial line registers the table with the model even when it has no rows; otherwise
    // the two lists would differ in length.
    model_input += std::to_string(trial) + "\n";
    for (const Row& r : rows) {
      model_input += std::to_string(trial) + " " + r.phase + " " + std::to_string(r.id) + " " + r.deleted + " " +
                     token(r.n) + " " + token(r.s) + " " + token(r.e) + "\n";
    }
  }
  const std::vector<std::string> model = testing::run_python_over("column_checks", kModel, model_input);
  // Equal sizes are required before the loop indexes both lists by trial.
  ASSERT_EQ(model.size(), engine.size());
  int duplicates = 0;
  for (size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(engine[i], model[i]) << "trial " << i << " (engine first; answers n s e unique, n s e has data; "
                                   << "inside the batch | after its rollback)";
    // Counts a trial once, whichever half of its line reports a repeat.
    duplicates += model[i].find("-10003") != std::string::npos ? 1 : 0;
  }
  // With 160 trials, at least 41 and at most 159 must hold a repeat, so that both outcomes are
  // really tested.
  EXPECT_GT(duplicates, trials / 4) << "the pools should make repeats common";
  EXPECT_LT(duplicates, trials) << "and leave some tables without one";
}

}  // namespace
}  // namespace zeq
