// Statistics never change a result: random filters of every pruned kind over
// every column type, answered with statistics on and off, over a table that
// is changed, committed, rolled back and read inside an open batch between
// the queries, must give the same rows every time. And pruning does its job:
// a filter no page can meet reads no row.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "eval/eval.h"
#include "stats/stats_settings.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

// Runs filters twice over one table, with statistics and without, and compares the rows listed;
// the visit counts in the same answers show whether pages were skipped. Generator draws rows and
// conditions from a fixed seed, while the Pruning fixture owns the database and the next free id,
// and its same_rows does the double read. The statistics switch takes no handle, so a setting
// would outlast a test: StatsOn resets the settings when a test starts and again when it leaves,
// early returns included. The last test holds counts of built expressions against listings made
// with statistics and shortcuts off.
struct StatsOn {
  StatsOn() { reset_stats_settings(); }
  ~StatsOn() { reset_stats_settings(); }
};

std::string query_json(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 22);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// Keeps only the part from the rows up to the observed member: the visit counts differ between the
// two readings and must not enter the comparison. Text without these marks, such as an error, is
// returned whole.
std::string rows_of(const std::string& json) {
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

// The 15 skipped characters are the key with its quotes and colon. Without the key the answer is
// the largest 64-bit value, so a missing count cannot pass for zero rows read.
uint64_t rows_visited(const std::string& json) {
  const size_t at = json.find("\"rows_visited\":");
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(json.substr(at + 15));
}

int64_t exec(ZeqDb* db, const std::string& text) {
  const int64_t r = zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size()));
  EXPECT_GE(r, 0) << text << ": " << zeq_last_error_message(db);
  return r;
}

// All draws share one seeded stream: adding or removing one shifts every later value, and with it
// the rows and filters that follow.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }

  // One draw in four is a special spelling, so that equal values such as 5 and 5.0, or 0 and -0.0,
  // meet in rows and filters. The rest run from -200 to 199, some with .5 appended: -3 becomes
  // -3.5.
  std::string number() {
    static const char* specials[] = {"0", "-0", "0.0", "-0.0", "5", "5.0", "-5", "2.5", "1e3", "-1e3", "0.001"};
    if (chance(25)) return specials[below(11)];
    return std::to_string(static_cast<int32_t>(below(400)) - 200) + (chance(30) ? ".5" : "");
  }
  std::string date() {
    char b[16];
    std::snprintf(b, sizeof b, "20%02u-%02u-%02u", 10 + below(20), 1 + below(12), 1 + below(28));
    return b;
  }
  std::string time() {
    char b[16];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u", below(24), below(60), below(60));
    return b;
  }
  std::string datetime() { return date() + "T" + time() + (chance(50) ? ".250" : ""); }
  std::string word() {
    static const char* words[] = {"apple",   "APPLE",   "Apple",   "Äpfel", "äPFEL",      "banana", "Banana",
                                  "cherry",  "straße",  "STRASSE", "",      "a",          "zz",     "pineapple",
                                  "Ω omega", "ω OMEGA", "apricot", "grape", "GRAPEFRUIT", "melon"};
    return words[below(20)];
  }
  std::string text_literal() { return "\"" + word() + "\""; }
  std::string fragment() {
    static const char* f[] = {"ap", "AP", "pl", "le", "ÄP", "an", "e", "ra", "x", "PPLE", "ω", "zz"};
    return f[below(12)];
  }
  // Latitude and longitude, near the antimeridian and the poles now and then.
  double latitude() { return chance(10) ? 89.9 - below(10) * 0.01 : static_cast<double>(below(1600)) / 10 - 80; }
  // Three draws in ten land between 178.01 and 179.99 degrees on either side of the antimeridian;
  // the rest run from -179.5 to 179.4.
  double longitude() {
    if (chance(30))
      return (chance(50) ? 179.0 : -179.0) + (static_cast<double>(below(100)) / 100) * (chance(50) ? 1 : -1);
    return static_cast<double>(below(3590)) / 10 - 179.5;
  }
  std::string point() {
    char b[64];
    std::snprintf(b, sizeof b, "[%.3f, %.3f]", latitude(), longitude());
    return b;
  }

  // One row; each cell may be left without a value.
  std::string row(uint32_t id, uint32_t cluster) {
    std::string r = "[id: " + std::to_string(id);
    auto cell = [&](const char* name, const std::string& value) {
      if (!chance(12)) r += std::string(" ") + name + ": " + value;
    };
    // insert_rows passes the id divided by 100 as the cluster, so ids 300 to 399 tend to share n =
    // -97, which keeps equal values close together in the table; the other draws scatter.
    cell("n", chance(70) ? std::to_string(static_cast<int32_t>(cluster) - 100) : number());
    cell("d", date());
    cell("tm", time());
    cell("dt", datetime());
    cell("s", text_literal());
    cell("g", point());
    cell("b", chance(50) ? "true" : "false");
    r += " pad: \"" + std::string(600 + below(200), 'p') + "\"]";
    return r;
  }

  std::string comparison(const std::string& column, const std::string& literal) {
    static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
    const char* op = ops[below(6)];
    return chance(20) ? literal + " " + op + " " + column : column + " " + op + " " + literal;
  }

  std::string literal_for(const std::string& column) {
    if (column == "n") return number();
    if (column == "d") return date();
    if (column == "tm") return time();
    if (column == "dt") return datetime();
    return text_literal();
  }

  // One draw in 14 joins two further conditions. That gives on average 2/14 of a new condition per
  // call, so the recursion soon ends. Joined parts carry no brackets and may mix "and" with "or".
  std::string condition() {
    static const char* ordered[] = {"n", "d", "tm", "dt", "s"};
    const std::string c = ordered[below(5)];
    switch (below(14)) {
      case 0:
      case 1: return comparison(c, literal_for(c));
      case 2: return c + " = " + literal_for(c);
      case 3: return c + " between " + literal_for(c) + " and " + literal_for(c);
      case 4: return c + " in [" + literal_for(c) + ", " + literal_for(c) + ", " + literal_for(c) + "]";
      case 5: return c + " = " + literal_for(c) + " or " + c + " = " + literal_for(c);
      case 6: return c + " >= " + literal_for(c) + " and " + c + " <= " + literal_for(c);
      case 7: return "contains(s, \"" + fragment() + "\")";
      case 8: {
        static const char* shapes[] = {"%s%%", "%%%s", "%%%s%%", "%s", "%%%s%%e%%"};
        char b[64];
        std::snprintf(b, sizeof b, shapes[below(5)], fragment().c_str());
        return std::string("like(s, \"") + b + "\")";
      }
      case 9: {
        char b[128];
        std::snprintf(b, sizeof b, "g within [lat: [%.2f, %.2f] lon: [%.2f, %.2f]]", latitude(), latitude(),
                      longitude(), longitude());
        return b;
      }
      case 10: return "g near [center: " + point() + " radius: " + std::to_string(1000 * (1 + below(900000))) + "]";
      case 11: return "g inside [" + point() + " " + point() + " " + point() + "]";
      case 12: return "exact(s) = " + text_literal();
      default: return condition() + (chance(50) ? " and " : " or ") + condition();
    }
  }

 private:
  std::mt19937 random_;
};

class Pruning : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::temp_path("zeq_pruning");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_,
         "table/create t [id: number n: number d: date tm: time dt: datetime/ms s: text g: geo-point b: bool pad: "
         "text]");
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
  }

  // Ids run on from next_id_, and a statement goes out after 200 rows or at the last one: 300 rows
  // make one of 200 and one of 100. The counter moves on even inside a batch, so whoever rolls
  // back must set it back.
  void insert_rows(Generator& g, uint32_t count) {
    std::string batch;
    for (uint32_t i = 0; i < count; ++i) {
      batch += (batch.empty() ? "" : " ") + g.row(next_id_, next_id_ / 100);
      ++next_id_;
      if (i % 200 == 199 || i + 1 == count) {
        exec(db_, "insert t [" + batch + "]");
        batch.clear();
      }
    }
  }

  // Same rows with statistics on and off; answers the two visit counts.
  void same_rows(const std::string& condition, uint64_t* with = nullptr, uint64_t* without = nullptr) {
    const std::string text = "from t where [" + condition + "] show [id]";
    zeq_set_stats(1);
    const std::string on = query_json(db_, text);
    zeq_set_stats(0);
    const std::string off = query_json(db_, text);
    zeq_set_stats(1);
    // The rows are compared before errors are ruled out: two equal errors would pass this line and
    // are caught by the next. A failed assertion leaves only this method, so a caller that must
    // stop has to ask HasFatalFailure, and the counts then stay unwritten.
    ASSERT_EQ(rows_of(on), rows_of(off)) << text;
    ASSERT_EQ(on.rfind("error", 0), std::string::npos) << text << ": " << on;
    if (with != nullptr) *with = rows_visited(on);
    if (without != nullptr) *without = rows_visited(off);
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
  uint32_t next_id_ = 1;
};

TEST_F(Pruning, RandomFiltersGiveTheSameRowsWithAndWithoutStatistics) {
  StatsOn stats;
  Generator g(4501);
  insert_rows(g, 4000);
  uint32_t pruned = 0;
  for (int round = 0; round < 300; ++round) {
    uint64_t with = 0, without = 0;
    same_rows(g.condition(), &with, &without);
    if (HasFatalFailure()) return;
    if (with < without) ++pruned;
    switch (g.below(10)) {
      case 0: insert_rows(g, 1 + g.below(300)); break;
      case 1:
        exec(db_, "change t [n: " + g.number() + " s: " + g.text_literal() + "] where [id >= " +
                      std::to_string(g.below(next_id_)) + " and id < " + std::to_string(g.below(next_id_)) + "]");
        break;
      case 2: exec(db_, "delete t where [id = " + std::to_string(1 + g.below(next_id_)) + "]"); break;
      case 3: {
        // A batch read while open (its pages are pending), then rolled back.
        ASSERT_EQ(zeq_batch_begin(db_), 0);
        exec(db_, "change t [n: 12345 d: 2099-01-01 s: \"rolled\"] where [n < 0]");
        insert_rows(g, 50);
        same_rows(g.condition());
        same_rows("n = 12345");
        same_rows("s = \"rolled\"");
        ASSERT_EQ(zeq_rollback(db_), 0);
        // The rollback took the 50 rows away, so their ids are free and are given out again.
        next_id_ -= 50;
        same_rows("n = 12345");
        break;
      }
      case 4: {
        ASSERT_EQ(zeq_batch_begin(db_), 0);
        exec(db_, "change t [n: -0 s: \"Comitted\"] where [id = " + std::to_string(1 + g.below(next_id_)) + "]");
        // The text is asked for in two letter cases other than the stored one, and -0 as plain 0:
        // a summary that told apart what the comparison takes as equal would lose the row here.
        same_rows("s = \"comitted\"");
        ASSERT_EQ(zeq_commit(db_), 0);
        same_rows("s = \"COMITTED\"");
        same_rows("n = 0");
        break;
      }
      default: break;
    }
  }
  EXPECT_GT(pruned, 40u) << "statistics pruned too rarely for the test to mean anything";
}

TEST_F(Pruning, AFilterNoPageCanMeetReadsNoRow) {
  StatsOn stats;
  Generator g(7);
  insert_rows(g, 3000);
  // Each filter lies outside what the generator draws: n stays at 1000 or below, dates start in
  // 2010, and latitudes do not go under -80. With statistics no row may be visited, while the
  // plain reading must visit all 3000.
  for (const char* condition :
       {"n = 5000", "n > 100000", "d < 1900-01-01", "s = \"zzzz\"", "like(s, \"ωω%\")", "like(s, \"%ωω\")",
        "contains(s, \"qq\")", "n in [7777, 8888]", "g within [lat: [-89.9, -89.8] lon: [0, 1]]"}) {
    uint64_t with = 0, without = 0;
    same_rows(condition, &with, &without);
    EXPECT_EQ(with, 0u) << condition;
    EXPECT_GE(without, 3000u) << condition;
  }
  // Circles: a point just inside one due north of its centre, and a circle
  // near the pole that reaches round to the far side's longitudes.
  exec(db_, "insert t [[id: 90001 g: [60.0, 10.0]] [id: 90002 g: [85, -170]]]");
  // From 59 to 60 degrees north is one degree, about 111,194.9 m on a sphere of 6,371 km radius,
  // so the point is just inside. From longitude 10 to -170 at latitude 85 the short way crosses
  // the pole: ten degrees, about 1,112 km, within 1,300 km.
  for (const char* condition :
       {"g near [center: [59.0, 10.0] radius: 111_195]", "g near [center: [85, 10] radius: 1_300_000]"}) {
    same_rows(condition);
    EXPECT_NE(query_json(db_, std::string("from t where [") + condition + "] show [id]").find("9000"),
              std::string::npos)
        << condition;
  }
  // A page rewritten since its summary was made is read again.
  exec(db_, "change t [n: 5000] where [id = 17]");
  uint64_t with = 0;
  // This filter visited no row before the change; a summary kept from then would skip the page and
  // lose row 17.
  same_rows("n = 5000", &with);
  EXPECT_GT(with, 0u);
  EXPECT_NE(query_json(db_, "from t where [n = 5000] show [id]").find("17"), std::string::npos);
}

// A date against a datetime column meets the moments whose day in the
// handle's zone is the date: at the zones furthest from UTC too, the pages
// its bounds keep hold every such row, and pages far from it are skipped.
TEST_F(Pruning, DatesAgainstMomentsKeepEveryRowOfTheirDayInAnyZone) {
  StatsOn stats;
  std::string batch;
  for (uint32_t i = 1; i <= 3000; ++i) {
    // Row i lies i times 61 minutes after the start of 2024: row 60 falls at hour 61, minute 0.
    // Row 3000 is at 3050 hours, which is 2024-05-07T02:00, so 2023-12-31 and 2024-06-01 below lie
    // outside the rows.
    const uint32_t hours = i * 61 / 60;  // an hour and a minute apart, so every hour of a day comes round
    char dt[40];
    const CivilDate day = civil_date_of_day(julian_day_of(2024, 1, 1) + static_cast<int32_t>(hours / 24));
    std::snprintf(dt, sizeof dt, "%04d-%02d-%02dT%02u:%02u:00", day.year, day.month, day.day, hours % 24, i % 60);
    batch += "[id: " + std::to_string(i) + " dt: " + dt + " pad: \"" + std::string(700, 'p') + "\"] ";
    if (i % 200 == 0) {
      exec(db_, "insert t [" + batch + "]");
      batch.clear();
    }
  }
  // UTC, 14 hours ahead and 12 hours behind. At 840 minutes the day 2024-01-02 begins at
  // 2024-01-01T10:00 UTC, so page bounds taken from midnight UTC would drop its first 14 hours.
  for (const int32_t minutes : {0, 840, -720}) {
    SCOPED_TRACE(minutes);
    ASSERT_EQ(zeq_set_timezone_offset(db_, minutes), 0);
    for (const char* date : {"2024-01-01", "2024-01-02", "2024-02-29", "2024-03-15", "2024-04-30", "2024-05-05",
                             "2023-12-31", "2024-06-01"}) {
      const std::string d = date;
      for (const std::string& condition :
           {"dt >= " + d, "dt > " + d, "dt <= " + d, "dt < " + d, "dt = " + d, d + " <= dt",
            "dt between " + d + " and " + d, "dt >= " + d + " and dt <= 2024-01-20"}) {
        same_rows(condition);
      }
    }
    uint64_t with = 0, without = 0;
    same_rows("dt >= 2024-05-01", &with, &without);
    EXPECT_LT(with, without / 4);
    EXPECT_GT(with, 0u);
  }
}

TEST_F(Pruning, ValueFiltersPruneWhatBoundsCannot) {
  StatsOn stats;
  // Every page holds small and large keys, so bounds cannot tell pages apart,
  // but each value lies on one page only.
  std::string batch;
  for (uint32_t i = 1; i <= 3000; ++i) {
    // Even ids keep their own number and odd ones take 100000 minus it: row 1500 holds 1500, row
    // 1499 holds 98501. Any two neighbours therefore span most of the range.
    const uint32_t v = i % 2 == 0 ? i : 100000 - i;
    batch += "[id: " + std::to_string(i) + " n: " + std::to_string(v) + " pad: \"" + std::string(800, 'p') + "\"] ";
    if (i % 200 == 0) {
      exec(db_, "insert t [" + batch + "]");
      batch.clear();
    }
  }
  uint64_t first = 0, later = 0, without = 0;
  same_rows("n = 1500", &first, &without);  // reads every page, building their filters
  same_rows("n = 1502", &later);
  EXPECT_LT(later, without / 4) << "the value filters did not narrow the pages";
  // Only 1502 is stored: row 10 holds 10, not 99990, and row 3 holds 99997, so two of the three
  // values find nothing.
  same_rows("n in [1502, 99990, 3]");
}

// The number of rows a shown query lists (ids only, so every bracket past
// the first opens a row).
int64_t listed_rows(const std::string& json) {
  const std::string rows = rows_of(json);
  // The outer bracket brings the count to 0, so [[1],[2]] gives 2 and a text without brackets
  // gives -1, which check_all rejects.
  int64_t n = -1;
  for (char c : rows) n += c == '[' ? 1 : 0;
  return n;
}

TEST_F(Pruning, CountsByConditionMatchTheRowsTheQueryLists) {
  StatsOn stats;
  Generator g(4502);
  insert_rows(g, 3000);
  const int32_t day = julian_day_of(2020, 5, 1);
  const int32_t dt = zeq_column_index(db_, "t", "dt");
  const int32_t b = zeq_column_index(db_, "t", "b");
  ASSERT_GE(dt, 0);
  // Pairs a filter's text with a function that builds the same condition, called anew for every
  // count so that each is handed its own tree. The lambdas capture nothing, which a plain function
  // pointer requires, so the day and column numbers come in as arguments.
  struct Case {
    const char* text;
    ZeqExpr* (*make)(int32_t day, int32_t dt, int32_t b);
  };
  // The second argument of the cmp calls is the operator, as the texts beside them show: 0 is =, 1
  // is !=, 2 is >, 3 is >=, 4 is < and 5 is <=.
  const Case cases[] = {
      {"dt >= 2020-05-01T10:00:00",
       [](int32_t d, int32_t, int32_t) { return zeq_expr_cmp_datetime("dt", 3, d, 10, 0, 0); }},
      {"dt < 2020-05-01T10:00:00.250",
       [](int32_t d, int32_t, int32_t) { return zeq_expr_cmp_datetime_ms("dt", 4, d, 10, 0, 0, 250); }},
      {"dt != 2020-05-01T10:00:00",
       [](int32_t d, int32_t, int32_t) { return zeq_expr_cmp_datetime("dt", 1, d, 10, 0, 0); }},
      {"d <= 2020-05-01", [](int32_t d, int32_t, int32_t) { return zeq_expr_cmp_date("d", 5, d); }},
      {"n > 5", [](int32_t, int32_t, int32_t) { return zeq_expr_cmp_number("n", 2, 5); }},
      {"s = \"apple\"", [](int32_t, int32_t, int32_t) { return zeq_expr_cmp_text("s", 0, "apple", 5); }},
      {"b = true", [](int32_t, int32_t, int32_t) { return zeq_expr_cmp_bool("b", 0, 1); }},
      {"dt = none", [](int32_t, int32_t c, int32_t) { return zeq_expr_is_none(zeq_expr_column(c)); }},
      {"n >= 0 and not (dt < 2020-05-01T00:00:00)",
       [](int32_t d, int32_t, int32_t) {
         return zeq_expr_and(zeq_expr_cmp_number("n", 3, 0), zeq_expr_not(zeq_expr_cmp_datetime("dt", 4, d, 0, 0, 0)));
       }},
      {"b != none or s > \"m\"",
       [](int32_t, int32_t, int32_t c) {
         return zeq_expr_or(zeq_expr_not_none(zeq_expr_column(c)), zeq_expr_cmp_text("s", 2, "m", 1));
       }},
      // A part no row test holds: the evaluator answers the whole.
      {"n > 5 and contains(s, \"an\")",
       [](int32_t, int32_t, int32_t) {
         // Column 5 is s by the order in the fixture's create statement, counting id as 0; a
         // column put in before it would shift the number.
         return zeq_expr_and(zeq_expr_cmp_number("n", 2, 5),
                             zeq_expr_contains(zeq_expr_column(5), zeq_expr_literal_text("an", 2)));
       }},
  };
  auto check_all = [&](const char* when) {
    for (const Case& c : cases) {
      // The expected count comes from a listing with statistics and shortcuts off, so neither can
      // shape it. Both are on again before the assertion may leave the lambda.
      zeq_set_stats(0);
      set_stored_cell_shortcuts(false);
      const int64_t want = listed_rows(query_json(db_, std::string("from t where [") + c.text + "] show [id]"));
      set_stored_cell_shortcuts(true);
      zeq_set_stats(1);
      ASSERT_GE(want, 0) << c.text;
      for (const bool shortcuts : {true, false}) {
        set_stored_cell_shortcuts(shortcuts);
        for (int stats : {1, 0}) {
          zeq_set_stats(stats);
          const int64_t got = zeq_count_where(db_, zeq_expr_filter(zeq_expr_scan(db_, "t"), c.make(day, dt, b)));
          EXPECT_EQ(got, want) << c.text << " " << when << " shortcuts " << shortcuts << " stats " << stats;
        }
        set_stored_cell_shortcuts(true);
        zeq_set_stats(1);
      }
    }
  };
  check_all("committed");
  // Rows pending in an open batch, changed and deleted ones among them.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  insert_rows(g, 300);
  // 10:00:00 sits right at the border of the first three cases: it meets >= 10:00:00 and <
  // 10:00:00.250 and fails != 10:00:00. Likewise 6 is just past the 5 of the number filters.
  exec(db_, "change t [dt: 2020-05-01T10:00:00 n: 6 s: \"Apple\"] where [id < 400]");
  exec(db_, "delete t where [id >= 1000 and id < 1200]");
  check_all("in a batch");
  ASSERT_EQ(zeq_commit(db_), 0);
  check_all("after the commit");
}

}  // namespace
}  // namespace zeq
