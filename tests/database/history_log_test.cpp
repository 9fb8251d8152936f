// The _history log: the cut of long texts and the clock against Python, the
// begin and finish pairs, the replacement order at small capacities, the
// sequence numbers and their Decimal64 cells against Python's decimal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "systables/system_cells.h"
#include "support/python.h"
#include "support/values.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using rowtest::RowDb;

// Hands a script to Python with one case on each input line and returns the lines it prints. The
// tests compare results by index, so a script must print a fixed number of lines for each case, in
// input order.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  return testing::run_python_over("history_oracle", script, input);
}

using testing::hex;

// The cut keeps at most 1024 bytes and moves back to the start of a character that would straddle
// the limit. In the last long text the four-byte character fills bytes 1022 to 1025, so the cut
// falls to 1022 even though two more bytes would fit.
TEST(HistoryText, CutEdgeCases) {
  std::string a(1024, 'a');
  a += "\xC3\xA9";  // bytes 1024 and 1025 form one character
  EXPECT_EQ(history_cut_length(a.data(), a.size()), 1024u);
  std::string b(1023, 'b');
  b += "\xC3\xA9";  // bytes 1023 and 1024
  b += "tail";
  EXPECT_EQ(history_cut_length(b.data(), b.size()), 1023u);
  std::string c(1022, 'c');
  c += "\xF0\x9F\x98\x80";  // a four-byte character over the limit
  EXPECT_EQ(history_cut_length(c.data(), c.size()), 1022u);
  EXPECT_EQ(history_cut_length("", 0), 0u);
  // The asserts pin the slot's layout: a little-endian length in bytes 0 and 1, and in byte 1026 a
  // flag that marks an absent text. A null pointer and an empty string both set the flag.
  HistoryTextSlot slot;
  history_text_slot(&slot, nullptr);
  EXPECT_EQ(slot.bytes[1026], 1);
  history_text_slot(&slot, "");
  EXPECT_EQ(slot.bytes[1026], 1);
  history_text_slot(&slot, "abc");
  EXPECT_EQ(slot.bytes[1026], 0);
  // The first argument is the size of the buffer and the last is the offset read from.
  EXPECT_EQ(load_u16_le(1027, slot.bytes, 0), 3);
}

TEST(HistoryText, CutIsTheLongestValidPrefixAgainstPython) {
  std::mt19937 rng(15);
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"};
  std::vector<std::string> texts;
  std::ostringstream input;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    // Targets run from 1000 to 1059 bytes, and the last piece may overshoot by up to three, so
    // some texts stay under the limit and others cross it at varying points inside a character.
    size_t target = 1000 + rng() % 60;
    while (t.size() < target) t += pieces[rng() % 5];
    if (i % 4 == 3) {  // invalid texts: stray continuation and lead bytes
      for (int k = 0; k < 3; ++k) t[1018 + rng() % 10] = static_cast<char>(0x80 + rng() % 0x40);
      if (i % 8 == 7) t[1020 + rng() % 4] = static_cast<char>(0xF0);
    }
    texts.push_back(t);
    input << hex(t) << "\n";
  }
  // The oracle prints -1 for a text that is not valid UTF-8 as a whole. Otherwise it starts from
  // the smaller of the length and 1024 and drops one byte at a time until the prefix decodes,
  // which gives the longest valid prefix.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode('utf-8')\n"
      "        valid = True\n"
      "    except UnicodeDecodeError:\n"
      "        valid = False\n"
      "    if not valid:\n"
      "        print(-1)\n"
      "        continue\n"
      "    n = min(len(b), 1024)\n"
      "    while True:\n"
      "        try:\n"
      "            b[:n].decode('utf-8'); break\n"
      "        except UnicodeDecodeError:\n"
      "            n -= 1\n"
      "    print(n)\n";
  std::vector<std::string> lines = run_python(script, input.str());
  // Checked before the loop, because lines[i] is read for each text.
  ASSERT_EQ(lines.size(), texts.size());
  int valid = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    uint32_t n = history_cut_length(texts[i].data(), texts[i].size());
    EXPECT_LE(n, 1024u);
    long expected = std::stol(lines[i]);
    if (expected >= 0) {
      ++valid;
      EXPECT_EQ(n, static_cast<uint32_t>(expected)) << i;
    } else if (n > 0) {
      // An invalid text is never cut inside a character that began before the cut.
      EXPECT_FALSE(static_cast<uint8_t>(texts[i][n]) >= 0x80 && static_cast<uint8_t>(texts[i][n]) <= 0xBF &&
                   static_cast<uint8_t>(texts[i][n - 1]) >= 0xC0)
          << i;
    }
  }
  // Three in four texts are built from whole characters and left untouched, so 300 of the 400 must
  // be valid. The bound keeps the exact comparison from being skipped unnoticed.
  EXPECT_GT(valid, 250);
}

TEST(HistoryClock, PartsAndDayNumbersAgainstPythonDatetime) {
  // The fixed values sit on both sides of the epoch and of day boundaries, where rounding toward
  // zero instead of down would give the wrong day.
  std::vector<int64_t> ms = {
      0, -1, 1, 86399999, 86400000, -86400000, -86400001, 951782400123, 4102444799999, -2208988800000};
  std::mt19937_64 rng(3);
  // Random times run from -3000000000000 up to 4999999999999 ms, so both signs are well covered.
  for (int i = 0; i < 200; ++i) ms.push_back(static_cast<int64_t>(rng() % 8000000000000ull) - 3000000000000ll);
  std::ostringstream input;
  for (int64_t m : ms) input << m << "\n";
  // Python counts days from year 1, and adding 1721425 turns that into the day number used here:
  // 1970-01-01 is 719163, which becomes 2440588. Each time prints two lines, first from
  // milliseconds and then from whole seconds; the // operator rounds down for negative times too.
  const std::string script =
      "import sys, datetime\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "for line in open(sys.argv[1]):\n"
      "    m = int(line)\n"
      "    t = epoch + datetime.timedelta(milliseconds=m)\n"
      "    print(t.date().toordinal() + 1721425, t.hour, t.minute, t.second, t.microsecond // 1000)\n"
      "    s = m // 1000\n"
      "    u = epoch + datetime.timedelta(seconds=s)\n"
      "    print(u.date().toordinal() + 1721425, u.hour, u.minute, u.second)\n";
  std::vector<std::string> lines = run_python(script, input.str());
  ASSERT_EQ(lines.size(), 2 * ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    HistoryClock c = history_clock_from_ms(ms[i]);
    char got[96];
    // The spacing must match Python's print, since the two results are compared as text.
    std::snprintf(got, sizeof got, "%d %u %u %u %u", c.day, c.hour, c.minute, c.second, c.millisecond);
    EXPECT_EQ(got, lines[2 * i]) << ms[i];
    // C++ division truncates toward zero, so negative times need this form to round down: -1 gives
    // -1, -1000 gives -1 and -1001 gives -2.
    int64_t seconds = ms[i] >= 0 ? ms[i] / 1000 : -((-ms[i] + 999) / 1000);
    DateTimeParts p = datetime_from_seconds(seconds);
    std::snprintf(got, sizeof got, "%d %u %u %u", p.day, p.hour, p.minute, p.second);
    EXPECT_EQ(got, lines[2 * i + 1]) << seconds;
  }
  // One second before the epoch belongs to the previous day, at 23:59:59.
  DateTimeParts before = datetime_from_seconds(-1);
  EXPECT_EQ(before.day, 2440587);
  EXPECT_EQ(before.hour, 23);
  EXPECT_EQ(before.second, 59);
  uint8_t cell[9];
  // Hour 24 and millisecond 1000 are each one past the largest value, and the cell writer must
  // refuse them rather than carry into the next unit.
  EXPECT_EQ(datetime_ms_cell(HistoryClock{2440588, 24, 0, 0, 0}, cell).code, ErrorCode::internal_error);
  EXPECT_EQ(datetime_ms_cell(HistoryClock{2440588, 0, 0, 0, 1000}, cell).code, ErrorCode::internal_error);
}

// The capacity is shared by all databases in the process, so a test that changes it must put it
// back. The old value is saved before the new one is set, and the destructor restores it even when
// a failed ASSERT leaves the test early.
class CapacityGuard {
 public:
  explicit CapacityGuard(uint64_t capacity) : saved_(history_capacity()) { history_set_capacity(capacity); }
  ~CapacityGuard() { history_set_capacity(saved_); }

 private:
  uint32_t saved_;
};

struct HistoryDb : RowDb {
  uint16_t table_id = 0;
  // Uses EXPECT because GoogleTest's ASSERT macros return from the function and cannot be used in
  // a constructor.
  HistoryDb() {
    Outcome<uint16_t> id = ensure_history_table(d());
    EXPECT_TRUE(id.status.ok());
    table_id = id.value;
  }
  // Leaves the reason unset, so the stored reason cell is none until a finish supplies one.
  Outcome<uint64_t> begin(const char* status, const char* task = "t", const char* summary = "did") {
    HistoryRow row;
    row.task = task;
    row.actor = "me";
    row.kind = "task";
    row.summary = summary;
    row.statement = "from orders";
    return history_begin(d(), row, status);
  }
  // The seq of each row number (0 for a row number without a row).
  std::vector<uint64_t> seqs() {
    std::vector<uint64_t> out;
    TableRowMap& map = rowmap(table_id);
    // Walks row numbers rather than live rows, so the position in the result is the row number and
    // a replaced entry shows up in place.
    for (uint64_t r = 0; r < rowmap_entry_count(map); ++r) {
      rowtest::Row cells;
      if (!read(table_id, r, &cells).ok()) {
        out.push_back(0);
        continue;
      }
      Decimal64 d = load_u64_le(8, cells[0].bytes.data(), 0);
      // Integers up to 2^53 fit a double exactly, which covers the largest number used in these
      // tests, 9007199254740990.
      out.push_back(static_cast<uint64_t>(decimal64_to_double(&d)));
    }
    return out;
  }
};

std::string cell_text(const rowtest::Cell& c) {
  if (c.state != 0) return "<none>";
  return std::string(reinterpret_cast<const char*>(c.bytes.data()) + 2, c.bytes.size() - 2);
}

// The cells checked are 1 start time, 2 finish time, 3 task, 7 summary, 8 reason, 9 statement and
// 10 status.
TEST(HistoryLog, BeginAndFinishPairs) {
  HistoryDb f;
  Outcome<uint64_t> s = f.begin("running");
  ASSERT_TRUE(s.status.ok());
  EXPECT_EQ(s.value, 1u);
  // The table's next_id supplies the sequence numbers, so it moves to 2 once entry 1 has taken its
  // number.
  EXPECT_EQ(schema_table_by_id(f.d().schema, f.table_id)->next_id, 2u);
  rowtest::Row row;
  ASSERT_TRUE(f.read(f.table_id, 0, &row).ok());
  EXPECT_EQ(row[2].state, 1);  // finished_at none while running
  EXPECT_EQ(cell_text(row[10]), "running");
  EXPECT_EQ(cell_text(row[8]), "<none>");  // no reason
  // Kept to show below that finishing an entry leaves its start time alone.
  const rowtest::Bytes started = row[1].bytes;

  // An entry cannot be finished as running, status words are case-sensitive, and a number without
  // an entry is reported as not found.
  EXPECT_EQ(history_finish(f.d(), 1, "running", nullptr, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_EQ(history_finish(f.d(), 1, "Ok", nullptr, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_EQ(history_finish(f.d(), 9, "ok", nullptr, nullptr).code, ErrorCode::not_found);
  ASSERT_TRUE(history_finish(f.d(), 1, "ok", "", "because").ok());
  ASSERT_TRUE(f.read(f.table_id, 0, &row).ok());
  EXPECT_EQ(row[2].state, 0);
  EXPECT_EQ(row[1].bytes, started);
  EXPECT_EQ(cell_text(row[3]), "t");
  EXPECT_EQ(cell_text(row[7]), "did");  // an empty summary keeps the stored one
  EXPECT_EQ(cell_text(row[8]), "because");
  EXPECT_EQ(cell_text(row[9]), "from orders");
  EXPECT_EQ(cell_text(row[10]), "ok");
  // A finished entry may be finished again.
  ASSERT_TRUE(history_finish(f.d(), 1, "error", "redone", nullptr).ok());
  ASSERT_TRUE(f.read(f.table_id, 0, &row).ok());
  EXPECT_EQ(cell_text(row[7]), "redone");
  EXPECT_EQ(cell_text(row[10]), "error");
  ASSERT_TRUE(f.commit().ok());
}

TEST(HistoryLog, RefusedEntries) {
  HistoryDb f;
  struct Case {
    const char* kind;
    const char* status;
    const char* summary;
    ErrorCode code;
  };
  // A missing or empty summary, a missing or capitalised kind and an unknown status are refused;
  // the last two cases are accepted.
  const Case cases[] = {{"task", "ok", "", ErrorCode::invalid_argument},
                        {"task", "ok", nullptr, ErrorCode::invalid_argument},
                        {"Task", "ok", "s", ErrorCode::invalid_argument},
                        {nullptr, "ok", "s", ErrorCode::invalid_argument},
                        {"task", "done", "s", ErrorCode::invalid_argument},
                        {"knowledge", "refused", "s", ErrorCode::none},
                        {"restore", "error", "s", ErrorCode::none}};
  for (const Case& c : cases) {
    HistoryRow row;
    row.kind = c.kind;
    row.summary = c.summary;
    EXPECT_EQ(history_begin(f.d(), row, c.status).status.code, c.code) << (c.kind ? c.kind : "-");
  }
  // Only the two accepted cases may leave a row, so a refused entry must not use up a row number.
  EXPECT_EQ(f.seqs().size(), 2u);
}

// In a full log the search starts at the row given by the new sequence number modulo the row count
// and steps on, wrapping round, to the first finished entry. Running entries are never replaced;
// if all are running, the log grows past its capacity.
TEST(HistoryLog, ReplacementOrderAtCapacityTwo) {
  CapacityGuard guard(2);
  {
    HistoryDb f;  // entries 1 and 2 finished: entry 3 replaces row 3 mod 2 = 1
    f.begin("ok");
    f.begin("ok");
    ASSERT_TRUE(f.begin("ok").status.ok());
    EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{1, 3}));
  }
  {
    HistoryDb f;  // entry 2 running: entry 3 replaces row 0
    f.begin("ok");
    f.begin("running");
    ASSERT_TRUE(f.begin("ok").status.ok());
    EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{3, 2}));
  }
  {
    HistoryDb f;  // both running: appended
    f.begin("running");
    f.begin("running");
    ASSERT_TRUE(f.begin("ok").status.ok());
    EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{1, 2, 3}));
    // Finishing entry 1 lets entry 4 take its place: (4 + 0) mod 3 = 1 is running, 2 is finished.
    ASSERT_TRUE(history_finish(f.d(), 1, "ok", nullptr, nullptr).ok());
    ASSERT_TRUE(f.begin("ok").status.ok());
    // Entry 4 overwrites row 2, which held entry 3. Entry 1 is finished and older but stays,
    // because the search starts at row 1 and reaches row 2 before it wraps to row 0.
    EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{1, 2, 4}));
  }
}

// Any number modulo 1 is 0, so each entry overwrites the only row while the sequence numbers go on
// rising to 5.
TEST(HistoryLog, CapacityOfOneReplacesTheFinishedEntry) {
  CapacityGuard guard(1);
  HistoryDb f;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.begin("ok").status.ok());
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{5}));
  ASSERT_TRUE(f.commit().ok());
}

// The log counts as full exactly when its live rows reach the capacity: a
// deleted row number no longer counts, and neither do row numbers alone.
TEST(HistoryLog, FullExactlyWhenTheLiveRowsReachTheCapacity) {
  HistoryDb f;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(f.begin("ok").status.ok());
  ASSERT_TRUE(f.commit().ok());
  TableRowMap& map = f.rowmap(f.table_id);
  // The guard lives only for one call, so each capacity is tried on the same rows and the former
  // value returns at once.
  auto full_at = [&](uint64_t capacity) {
    CapacityGuard guard(capacity);
    return history_log_full(f.d().catalog, f.table_id, map);
  };
  EXPECT_TRUE(full_at(1));
  EXPECT_TRUE(full_at(399));
  EXPECT_TRUE(full_at(400));
  EXPECT_FALSE(full_at(401));
  // Deleting row 7 leaves its row number in the map: the entry count stays 400 while the live
  // count falls to 399, so the log is full at 399 and no longer at 400.
  ASSERT_TRUE(f.remove(f.table_id, 7, false).ok());
  ASSERT_EQ(rowmap_entry_count(map), 400u);
  EXPECT_EQ(rowmap_live_count(map), 399u);
  EXPECT_TRUE(full_at(399));
  EXPECT_FALSE(full_at(400));
  ASSERT_TRUE(f.commit().ok());
  // The commit must not change the answer.
  EXPECT_FALSE(full_at(400));
}

TEST(HistoryLog, SequenceCellsAgainstPythonDecimal) {
  HistoryDb f;
  TableRecord& t = *schema_table_by_id(f.d().schema, f.table_id);
  const uint64_t starts[] = {0, 1, 99, 123456789012, 9007199254740990ull};
  std::ostringstream input;
  std::vector<std::string> got;
  for (uint64_t start : starts) {
    // Setting next_id reaches large sequence numbers without writing that many entries.
    t.next_id = start;
    Outcome<uint64_t> s = f.begin("ok");
    ASSERT_TRUE(s.status.ok());
    // Zero is never given out as a sequence number; a start of 0 yields 1. The first two starts
    // therefore both produce number 1.
    EXPECT_EQ(s.value, start == 0 ? 1 : start);
    input << s.value << "\n";
    rowtest::Row row;
    std::vector<uint64_t> seqs = f.seqs();
    // The log is far from full here, so the new entry is appended and sits in the last row.
    ASSERT_TRUE(f.read(f.table_id, seqs.size() - 1, &row).ok());
    Decimal64 d = load_u64_le(8, row[0].bytes.data(), 0);
    char text[64];
    decimal64_format(&d, text, sizeof text);
    got.push_back(text);
    // Finishing by number shows that an entry can be found again from its stored decimal cell,
    // even for the largest start.
    EXPECT_TRUE(history_finish(f.d(), s.value, "ok", nullptr, nullptr).ok());
  }
  std::vector<std::string> lines =
      run_python("import sys, decimal\nfor l in open(sys.argv[1]):\n    print(decimal.Decimal(l.strip()))\n",
                 input.str());
  EXPECT_EQ(got, lines);
}

TEST(HistoryLog, LongTextsRiseTiersAndSurviveACommit) {
  HistoryDb f;
  std::string task(3000, 'x');
  // This is 1025 bytes long with its last character across the limit, so 1023 bytes remain, while
  // the plain task text is cut at exactly 1024.
  std::string summary = std::string(1023, 's') + "\xC3\xA9";
  Outcome<uint64_t> s = f.begin("ok", task.c_str(), summary.c_str());
  ASSERT_TRUE(s.status.ok());
  ASSERT_TRUE(f.commit().ok());
  rowtest::Row row;
  ASSERT_TRUE(f.read(f.table_id, 0, &row).ok());
  EXPECT_EQ(cell_text(row[3]), std::string(1024, 'x'));
  EXPECT_EQ(cell_text(row[7]), std::string(1023, 's'));
}

}  // namespace
}  // namespace zeq
