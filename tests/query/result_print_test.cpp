// The boxed result table against a small Python model of the box (widths in
// characters, the 48-character cap, footers, the 1000-row limit), the cut of
// a buffer too small, and the result columns of each pipeline shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_writer.h"
#include "query/query_fixture.h"
#include "table/python_oracle.h"

namespace zeq::test {
namespace {

// The first JSON line holds the headers and each later line one row. Rows past 1000 are dropped
// before the widths are taken, so a long cell in row 1001 does not widen its column, while the
// last footer line still counts them. cap() writes '..' over the last two characters when the cut
// text is made of number characters, so a shortened number cannot pass for a whole one.
const char* kBoxModel = R"PY(
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8') if l.strip()]
headers, rows = lines[0], lines[1:]
def cap(t):
    if len(t) <= 48: return t
    cut = t[:48]
    if all(c in '0123456789+-.Ee' for c in cut):
        cut = cut[:46] + '..'
    return cut
headers = [cap(h) for h in headers]
truncated = len(rows) > 1000
rows = [[cap(c) for c in r] for r in rows[:1000]]
widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(headers)]
rule = '+' + '+'.join('-' * (w + 2) for w in widths) + '+'
def line(cells):
    return ''.join('| ' + c + ' ' * (w - len(c) + 1 if len(c) < w else 1) for c, w in zip(cells, widths)) + '|'
out = [rule, line(headers), rule] + [line(r) for r in rows] + [rule]
n = len(rows)
out.append('(%d row%s%s)' % (n, '' if n == 1 else 's', ', truncated' if truncated else ''))
if truncated:
    out.append('(the result holds %d rows: --format csv, json or md gives every row)' % len(lines[1:]))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

// The headers go first and the rows after them, the order the script splits by. Its lines get
// their newline back, so the text ends in one as the printed table must.
std::string model_box(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> input{json_list(headers)};
  for (const auto& r : rows) input.push_back(json_list(r));
  std::string text;
  for (const std::string& l : oracle::run_python("box", kBoxModel, input)) text += l + "\n";
  return text;
}

std::string kind_cell(const EventRow& e) { return e.kind < 0 ? "none" : kind_text(e.kind); }
// A note of 0 is an absent value and 1 an empty text, and the two print as different words; other
// numbers stand for the text that note_of builds.
std::string note_cell(const EventRow& e) { return e.note == 0 ? "none" : e.note == 1 ? "empty" : note_of(e); }

class ResultPrintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests of the suite share this database and just read it. Among the strings, the 60
    // letters pass the 48-character cap, and the snowman and the Japanese text take several bytes
    // per character, so a width counted in bytes would not match the model.
    events_ = new EventsDb(1000, {"Zürich ☃ snow", std::string(60, 'a'), "日本語のテキスト", "x"});
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  RunOutcome print(const std::string& text, uint32_t capacity = 1 << 20) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return {};
    return print_query(q.pipeline(), events_->context(), capacity);
  }
};
EventsDb* ResultPrintTest::events_ = nullptr;

TEST_F(ResultPrintTest, BoxMatchesTheModel) {
  const auto& rows = events_->rows();
  struct Case {
    std::string text;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> cells;
  };
  std::vector<Case> cases;
  {
    Case c{"from events where [id > 1000] show [id kind label: note]", {"id", "kind", "label"}, {}};
    for (const EventRow& e : rows) {
      if (e.id > 1000) c.cells.push_back({std::to_string(e.id), kind_cell(e), note_cell(e)});
    }
    cases.push_back(c);
  }
  {
    // No id is above 5000, so the width comes from the header alone: the model gives +----+, | id
    // |, +----+, +----+ and then (0 rows).
    Case c{"from events where [id > 5000] show [id]", {"id"}, {}};
    cases.push_back(c);
  }
  {
    Case c{"from events where [id = 7]", {"id", "amount", "kind", "day", "note"}, {}};
    cases.push_back(c);
  }
  {
    // Every row: the first 1000 print, the footer says truncated.
    Case c{"from events show [note id]", {"note", "id"}, {}};
    for (const EventRow& e : rows) c.cells.push_back({note_cell(e), std::to_string(e.id)});
    cases.push_back(c);
  }
  {
    // The limit itself is not truncation: with 1000 rows the model's len(rows) > 1000 is false, so
    // the footer is (1000 rows) and the second footer line is absent.
    Case c{"from events where [id <= 1000] take 1000 show [id]", {"id"}, {}};
    for (const EventRow& e : rows) {
      if (e.id <= 1000) c.cells.push_back({std::to_string(e.id)});
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    RunOutcome r = print(c.text);
    ASSERT_EQ(r.code, ErrorCode::none) << c.text << ": " << thread_last_error().message;
    // Five headers mark the id 7 case, the one whose expected cells are still missing. A further
    // case with five headers would be compared with row 7 too.
    if (c.headers.size() == 5) {
      // A whole row: id 7 printed with the stored forms of each cell.
      const EventRow& e = rows[6];
      char amount[32];
      std::snprintf(amount, sizeof(amount), "%llu.%02llu", static_cast<unsigned long long>(e.cents / 100),
                    static_cast<unsigned long long>(e.cents % 100));
      char day[16];
      date_text_of_day(e.day, day, sizeof(day));
      EXPECT_EQ(r.text,
                model_box(c.headers, {{"7", e.amount_none ? "none" : amount, kind_cell(e), day, note_cell(e)}}));
      continue;
    }
    EXPECT_EQ(r.text, model_box(c.headers, c.cells)) << c.text;
  }
}

// cap_cell_text works in place and follows the model's cap(): 60 sevens become 46 sevens and two
// dots, 48 characters again, while 60 letters are cut to 48 without a mark.
TEST_F(ResultPrintTest, CapMarksOnlyNumberTexts) {
  char number[80];
  std::string digits(60, '7');
  std::snprintf(number, sizeof(number), "%s", digits.c_str());
  cap_cell_text(number);
  EXPECT_EQ(std::string(number), std::string(46, '7') + "..");
  char letters[80];
  std::snprintf(letters, sizeof(letters), "%s", std::string(60, 'b').c_str());
  cap_cell_text(letters);
  EXPECT_EQ(std::string(letters), std::string(48, 'b'));
  char exact[80];
  std::snprintf(exact, sizeof(exact), "%s", std::string(48, '1').c_str());
  cap_cell_text(exact);
  EXPECT_EQ(std::string(exact), std::string(48, '1'));
  char wide[200];
  std::string snow;
  // 50 snowmen are 150 bytes at three bytes each. The cap counts characters, so 48 of them, 144
  // bytes, remain; a cap on bytes would leave 16.
  for (int i = 0; i < 50; ++i) snow += "☃";
  std::snprintf(wide, sizeof(wide), "%s", snow.c_str());
  cap_cell_text(wide);
  EXPECT_EQ(text_characters(wide), 48u);
}

TEST_F(ResultPrintTest, ControlCharactersOfCellsAreEscaped) {
  std::string snow;
  for (int i = 0; i < 64; ++i) snow += "☃";  // 192 bytes
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ☃ text", "plain ☃ text"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\x01", "\\x01"},
      // Only what fits the cell's buffer is kept, never a split escape or
      // character.
      {std::string(100, '\x02'),
       [] {
         // Each control byte grows to four, so 48 escapes fill 192 bytes and the other 52 input
         // bytes are dropped. The next two cases reach the same edge: 2 + 63 * 3 is 191 and fits,
         // 4 + 63 * 3 would be 193, so one snowman goes.
         std::string e;
         for (int i = 0; i < 48; ++i) e += "\\x02";
         return e;
       }()},
      {"\t" + snow.substr(0, 63 * 3), "\\t" + snow.substr(0, 63 * 3)},
      {"\t\t" + snow.substr(0, 63 * 3), "\\t\\t" + snow.substr(0, 62 * 3)},
  };
  for (const auto& k : cases) {
    char cell[kCellTextBytes];
    std::snprintf(cell, sizeof(cell), "%s", k.in.c_str());
    escape_cell_controls(cell);
    EXPECT_EQ(std::string(cell), k.out) << k.in;
  }
}

TEST_F(ResultPrintTest, ASmallBufferStopsTheTableAndSaysSo) {
  const std::string text = "from events where [id <= 3] show [id]";
  RunOutcome whole = print(text);
  ASSERT_FALSE(whole.overflow);
  // The size of the whole text is still one byte too small: the printed text has to stay below the
  // capacity, so size + 1 is the first that fits. With capacity 1 the cut text must be empty.
  for (uint32_t capacity : {1u, 8u, 40u, static_cast<uint32_t>(whole.text.size())}) {
    RunOutcome cut = print(text, capacity);
    EXPECT_TRUE(cut.overflow) << capacity;
    EXPECT_EQ(whole.text.compare(0, cut.text.size(), cut.text), 0) << capacity;
    EXPECT_LT(cut.text.size(), capacity) << capacity;
  }
  RunOutcome fits = print(text, static_cast<uint32_t>(whole.text.size()) + 1);
  EXPECT_FALSE(fits.overflow);
  EXPECT_EQ(fits.text, whole.text);
}

TEST_F(ResultPrintTest, AnEvaluationErrorPrintsNothing) {
  // A division by zero is found only when the first row is evaluated.
  Query q("from events where [id > 990] show [id x: amount / (id - id)]", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  RunOutcome r = print_query(q.pipeline(), events_->context());
  EXPECT_NE(r.code, ErrorCode::none);
  EXPECT_TRUE(r.text.empty());
}

TEST_F(ResultPrintTest, DrainCountsEveryRow) {
  Query q("from events where [kind = \"k3\"] show [id note]", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &events_->context(), nullptr);
  ASSERT_NE(run, nullptr);
  ResultColumn columns[kMaxResultColumns];
  const uint32_t n = describe_result_columns(q.pipeline(), &events_->context(), columns, kMaxResultColumns);
  ASSERT_EQ(n, 2u);
  uint64_t expected = 0;
  for (const EventRow& e : events_->rows()) expected += e.kind == 3 ? 1 : 0;
  EXPECT_EQ(drain_and_count_rows(run, columns, n), expected);
  EXPECT_EQ(run->rows_returned, expected);
  close_query_run(run);
}

TEST_F(ResultPrintTest, DescribeColumnsPerShape) {
  const Schema* schema = &events_->db().schema;
  ExecContext& ctx = events_->context();
  ResultColumn cols[kMaxResultColumns];
  {
    Query q("from events where [id > 3]", schema);
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(describe_result_columns(q.pipeline(), &ctx, cols, kMaxResultColumns), 5u);
    for (uint16_t i = 0; i < 5; ++i) {
      EXPECT_EQ(cols[i].table, static_cast<int16_t>(events_->table()));
      EXPECT_EQ(cols[i].column, i);
      EXPECT_EQ(cols[i].expression, nullptr);
      EXPECT_EQ(cols[i].label[0], '\0');
    }
    // A smaller array limits the result: three of the five columns are described and 3 is
    // returned. cols[1] is still amount, which prints with two decimals.
    EXPECT_EQ(describe_result_columns(q.pipeline(), &ctx, cols, 3), 3u);
    EXPECT_EQ(result_column_decimals(&ctx, cols[1]), 2);
  }
  {
    Query q("from events show [id total: amount + 1]", schema);
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(describe_result_columns(q.pipeline(), &ctx, cols, kMaxResultColumns), 2u);
    // A plain column in the show list carries its number and no expression; the computed one
    // carries an expression and its label, and still names the table it reads from.
    EXPECT_EQ(cols[0].expression, nullptr);
    EXPECT_EQ(cols[0].column, 0);
    EXPECT_NE(cols[1].expression, nullptr);
    EXPECT_STREQ(cols[1].label, "total");
    EXPECT_EQ(cols[1].table, static_cast<int16_t>(events_->table()));
  }
  {
    Query q("from events group [kind day] reduce [n: count() s: sum(amount) m: max(amount)]", schema);
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(describe_result_columns(q.pipeline(), &ctx, cols, kMaxResultColumns), 5u);
    // The output of a group is numbered with the keys first and the reducers after them: kind 0,
    // day 1, n 2, s 3, m 4.
    for (int16_t i = 0; i < 5; ++i) EXPECT_EQ(cols[i].group_slot, i);
    EXPECT_STREQ(cols[2].label, "n");
    EXPECT_EQ(cols[3].decimals, 2);
    EXPECT_EQ(cols[2].decimals, 255);
  }
  EXPECT_EQ(describe_result_columns(nullptr, &ctx, cols, kMaxResultColumns), 0u);
}

}  // namespace
}  // namespace zeq::test
