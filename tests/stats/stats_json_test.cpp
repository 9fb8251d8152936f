// The statistics documents as a host reads them: parsed by Python's json and
// compared member by member; the buffer rules; the internal read that must
// not become a query form; the equal-value page fraction and the form texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "core/json_writer.h"
#include "stats/equal_pages.h"
#include "stats/stats_dump_json.h"
#include "stats/forms_json.h"
#include "stats/link_profile.h"
#include "stats/profile_json.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "stats/table_stats_json.h"
#include "support/stats_check.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

// The link profile test alone goes below the C interface, to put a profile of its own into the
// manager. The cast checks nothing, so db must be open.
DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

using testing::exec;

using testing::table_stats;

// A negative result is turned into a text that is no JSON, so the comparison that follows fails
// with the code in view. The result counts the bytes without the terminator.
std::string forms(ZeqDb* db) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_query_forms_json(db, buffer.data(), static_cast<int32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// The expected side is JSON too, and its member names are paths: columns.0.min is the min of the
// first column. In front of a path, keys: asks for the names of the members there and absent: says
// that the member is missing.
std::string check(const std::string& document, const std::string& expected) {
  return testing::check_stats_document(document, expected);
}

class StatsJson : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_stats_json");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    // A second file can stand beside the database. Both are removed after the close, when the
    // handle no longer uses them.
    std::remove((path_ + ".zeq-stats").c_str());
    reset_stats_settings();
  }
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(StatsJson, ColumnsAreMeasuredAndDescribedMemberByMember) {
  exec(db_, "table/create t [id: number n: number s: text ok: bool]");
  std::string insert = "insert t [";
  // The last digit of i gives n, so 40 rows hold each of ten values four times. The smallest is
  // 0.50, at i = 10, and the largest 9.5, at i = 9; these are the bounds expected below.
  for (int i = 1; i <= 40; ++i) {
    // n takes ten values, written two ways; s two texts in three spellings.
    const std::string n = std::to_string(i % 10) + (i % 2 == 0 ? ".50" : ".5");
    // ABC and abc count as one text, hence an estimate of 2 for three spellings.
    const char* s = i % 3 == 0 ? "ABC" : i % 3 == 1 ? "abc" : "zeta";
    insert += "[id: " + std::to_string(i) + " n: " + n + " s: \"" + s + "\" ok: " + (i % 2 ? "true" : "false") + "] ";
  }
  exec(db_, insert + "]");
  const std::string doc = table_stats(db_, "t");
  EXPECT_EQ(check(doc, R"J({
    "keys:": ["table", "rows", "pages", "built", "sorted_by", "columns", "query_forms", "filtered_together",
              "links"],
    "table": "t", "rows": 40, "pages": 1, "built": true, "sorted_by": null,
    "columns.0.name": "id",
    "columns.0.values": 40, "columns.0.nones": 0,
    "columns.0.min": 1, "columns.0.max": 40, "absent:columns.0.min_cut": true,
    "columns.0.index": {"on": true, "kind": "catalog", "form": "key", "words": "equal range"},
    "columns.0.pruning": {"reason": "id is always served by the catalog"},
    "columns.1.distinct_est": 10, "columns.1.min": 0.5, "columns.1.max": 9.5,
    "columns.1.statistics": true,
    "columns.1.index": {"on": false, "kind": "pages", "form": "key", "words": ""},
    "columns.1.pruning.label": "small_table",
    "columns.2.distinct_est": 2, "columns.2.min": "abc", "columns.2.max": "zeta",
    "columns.3.index": null, "columns.3.pruning": {"reason": "type is not indexable"},
    "columns.3.distinct_est": 2,
    "links": [], "query_forms": [], "filtered_together": []
  })J"),
            "ok")
      << doc;
  // The list has neither min_cut nor max_cut: a cut mark stands only beside a bound that was
  // shortened.
  EXPECT_EQ(check(doc, R"J({"keys:columns.1": ["name", "type", "values", "nones", "empties", "distinct_est",
    "min", "max", "statistics", "index", "pruning", "data", "workload"]})J"),
            "ok")
      << doc;
}

TEST_F(StatsJson, AnEmptyTableHasNoBoundsAndNoEstimate) {
  exec(db_, "table/create t [id: number s: text]");
  const std::string doc = table_stats(db_, "t");
  // Without values the bounds are null, not 0 or an empty text, which a host could take for stored
  // values.
  EXPECT_EQ(check(doc, R"J({"rows": 0, "columns.1.values": 0, "columns.1.distinct_est": 0,
    "columns.1.min": null, "columns.1.max": null, "absent:columns.1.max_cut": true,
    "columns.1.pruning": {"reason": "no values", "value_filter": null}})J"),
            "ok")
      << doc;
}

TEST_F(StatsJson, ALongTextMaximumIsCutAtACharacter) {
  exec(db_, "table/create t [id: number s: text]");
  // 255 ASCII bytes, then a two-byte character across byte 256.
  const std::string longest = "z" + std::string(254, 'a') + "\xC3\xA9" + "tail";
  exec(db_, "insert t [[id: 1 s: \"b\"] [id: 2 s: \"" + longest + "\"]]");
  const std::string doc = table_stats(db_, "t");
  // The leading z makes the long text the maximum. It starts with 255 one-byte characters, and the
  // next one takes bytes 256 and 257, so a cut after 256 bytes would split it. The text therefore
  // ends after 255 bytes and max_cut says so; the minimum b is whole and carries no mark.
  EXPECT_EQ(check(doc, "{\"columns.1.max\": \"z" + std::string(254, 'a') +
                           "\", \"columns.1.max_cut\": true, \"absent:columns.1.min_cut\": true}"),
            "ok")
      << doc.substr(0, 400);
}

TEST_F(StatsJson, BufferRulesAndBadArguments) {
  exec(db_, "table/create t [id: number]");
  exec(db_, "insert t [[id: 1]]");
  const std::string doc = table_stats(db_, "t");
  ASSERT_EQ(doc.rfind("error", 0), std::string::npos) << doc;
  // Filled with x so that the zero found after the refused call must have been written by it.
  std::vector<char> buffer(doc.size() + 1, 'x');
  const auto size = static_cast<int32_t>(doc.size());
  // A buffer of exactly the document's length lacks the byte for the terminator. The call then
  // gives its own code and an empty text, not a shortened document; one byte more is enough.
  EXPECT_EQ(zeq_table_stats_json(db_, "t", buffer.data(), size), -10009);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(zeq_table_stats_json(db_, "t", buffer.data(), size + 1), size);
  // Building the string from the bare pointer also shows that the terminator is in place.
  EXPECT_EQ(std::string(buffer.data()), doc);
  // A size of 1 is refused as a bad argument, with the same code as a null pointer, and not as a
  // buffer that is too small.
  EXPECT_EQ(zeq_table_stats_json(db_, "t", buffer.data(), 1), -10001);
  EXPECT_EQ(zeq_table_stats_json(db_, "t", nullptr, 100), -10001);
  EXPECT_EQ(zeq_table_stats_json(db_, nullptr, buffer.data(), size + 1), -10001);
  EXPECT_EQ(zeq_table_stats_json(db_, "nothing", buffer.data(), size + 1), -11301);
  EXPECT_EQ(zeq_table_stats_json(nullptr, "t", buffer.data(), size + 1), -10001);
  const std::string f = forms(db_);
  std::vector<char> small(f.size());
  EXPECT_EQ(zeq_query_forms_json(db_, small.data(), static_cast<int32_t>(small.size())), -10009);
  EXPECT_EQ(small[0], 0);
}

TEST_F(StatsJson, TheInternalReadIsNoQueryFormButUserQueriesAre) {
  ASSERT_GE(zeq_set_workload_memory(2), 0);
  exec(db_, "table/create t [id: number a: number b: number pad: text]");
  for (int first = 1; first <= 3000; first += 500) {
    std::string insert = "insert t [";
    for (int id = first; id < first + 500; ++id) {
      insert += "[id: " + std::to_string(id) + " a: " + std::to_string(id % 7) + " b: " + std::to_string(id % 5) +
                " pad: \"" + std::string(900, 'p') + "\"] ";
    }
    exec(db_, insert + "]");
  }
  // This has to come before the first user query: the table has been read for its statistics by
  // then, and an empty list shows that the read was not recorded.
  EXPECT_EQ(check(table_stats(db_, "t"), R"J({"query_forms": []})J"), "ok");
  EXPECT_EQ(check(forms(db_), R"J({"forms": []})J"), "ok");
  // The three queries differ only in the constant compared with b. A form leaves constants out, as
  // the text looked for below shows, so they count as one form with three runs.
  for (int i = 0; i < 3; ++i) {
    const std::string q = "from t where [a = 3 and b = " + std::to_string(i) + "] take 1";
    const int64_t r = zeq_dsl_exec(db_, q.c_str(), static_cast<int32_t>(q.size()));
    ASSERT_GE(r, 0) << zeq_last_error_message(db_);
  }
  const std::string all = forms(db_);
  EXPECT_EQ(check(all, R"J({"forms.0.runs": 3, "keys:forms.0": ["form", "runs", "runs_30d", "rows_visited_avg",
    "rows_returned_avg", "ms_avg", "filter", "last_day", "days", "tokens", "truncated"], "forms.0.runs_30d": 3,
    "forms.0.truncated": false})J"),
            "ok")
      << all;
  EXPECT_NE(all.find("where [a =, b =]"), std::string::npos) << all;
  const std::string doc = table_stats(db_, "t");
  EXPECT_EQ(check(doc, R"J({"query_forms.0.runs": 3, "filtered_together.0.columns": ["a", "b"],
    "filtered_together.0.runs": 3, "columns.1.workload.recording": true})J"),
            "ok")
      << doc.substr(doc.find("query_forms"));
  // The table statistics themselves still ran no recorded form.
  EXPECT_EQ(check(forms(db_), R"J({"forms.0.runs": 3})J"), "ok");
  // The check above sees just the first form. Searching the whole text for a count of exactly 1
  // would also find the internal read listed behind it as a form of its own.
  EXPECT_EQ(forms(db_).find("\"runs\":1,"), std::string::npos) << forms(db_);
}

TEST_F(StatsJson, WorkloadMemoryOffGivesItsReason) {
  // The memory is switched off before the table exists, so no filter can have been counted. The
  // workload object still keeps its members, with zeros and empty lists, beside the reason.
  ASSERT_GE(zeq_set_workload_memory(0), 0);
  exec(db_, "table/create t [id: number a: number]");
  exec(db_, "insert t [[id: 1 a: 2]]");
  EXPECT_EQ(check(table_stats(db_, "t"), R"J({"columns.1.workload": {"recording": false,
    "reason": "workload memory is off (zeq_set_workload_memory)", "filters": 0, "seeks": 0, "scans": 0,
    "rows_visited_avg": 0, "classes": [], "selectivity": []}})J"),
            "ok");
}

TEST_F(StatsJson, LinkProfilesShowNullForAShareNeverMeasured) {
  exec(db_, "table/create tag [id: number name: text]");
  exec(db_, "table/create item [id: number a_link: link tag [max-links: 3] b_link: link tag [max-links: 3]]");
  DatabaseHandle& h = handle_of(db_);
  StatsManager* m = handle_stats(h);
  ASSERT_NE(m, nullptr);
  const TableRecord* item = schema_table_by_name(h.database.schema, "item");
  ASSERT_NE(item, nullptr);
  // The profile is put together by hand to get a state that is awkward to reach by measuring: five
  // owner rows, no links, and a share known for one direction only.
  LinkProfile p = link_profile_new();
  p.table = item->id;
  p.column = 1;
  p.links = 0;
  p.owner_rows = 5;
  // Day numbers are Julian: 2440588 is 1970-01-01, the date expected below.
  p.built_day = 2440588;
  // Index 1 is the back direction. The forward share keeps what link_profile_new put there and
  // must print as null. A quarter is exact in binary, so the float compares equal to 0.25.
  p.pages_frac[1] = 0.25f;
  ASSERT_TRUE(link_profile_put(m, p));
  EXPECT_EQ(check(table_stats(db_, "item"), R"J({
    "links.0.column": "a_link", "links.0.target": "tag", "links.0.profile.built": "1970-01-01",
    "links.0.profile.forward": {"rows": 5, "rows_with_links": 0, "share_with_links": 0.0, "links_per_row": 0.0,
      "p50": 0, "p90": 0, "p99": 0, "max_seen": 0, "sample": 0, "pages_frac": null},
    "links.0.profile.back.pages_frac": 0.25,
    "links.1.column": "b_link", "links.1.profile": null})J"),
            "ok");
  // The zero shares keep their places, as the other shares do.
  const std::string doc = table_stats(db_, "item");
  // Python reads 0.0 and 0.0000 as the same number, so the count of decimals can be checked only
  // in the raw text.
  EXPECT_NE(doc.find("\"share_with_links\":0.0000,\"links_per_row\":0.00,"), std::string::npos) << doc;
}

TEST(EqualPages, FractionOfPagesThatHoldAValue) {
  std::vector<uint64_t> lo, hi;
  // The ranges 0 to 99, 100 to 199 and so on do not overlap. Any value lies in one page of ten,
  // which gives 0.1; the equal ranges further down give 1.0.
  for (uint64_t i = 0; i < 10; ++i) {
    lo.push_back(i * 100);
    hi.push_back(i * 100 + 99);
  }
  ValueSummary disjoint = eq_pages_fraction(lo.data(), hi.data(), 10);
  EXPECT_EQ(disjoint.valid, 1);
  EXPECT_DOUBLE_EQ(disjoint.fraction, 0.1);
  EXPECT_EQ(disjoint.pages, 10u);
  std::vector<uint64_t> same_lo(10, 5), same_hi(10, 500);
  EXPECT_DOUBLE_EQ(eq_pages_fraction(same_lo.data(), same_hi.data(), 10).fraction, 1.0);
  // No pages is allowed, with null arrays. The fraction is then NaN, which equals nothing, not
  // even itself, and so needs isnan.
  ValueSummary none = eq_pages_fraction(nullptr, nullptr, 0);
  EXPECT_EQ(none.valid, 0);
  EXPECT_TRUE(std::isnan(none.fraction));
  // 5,000 pages, every other one covering everything: the samples at
  // j = 5000 i / 1024 land on both kinds.
  std::vector<uint64_t> wide_lo, wide_hi;
  for (uint64_t i = 0; i < 5000; ++i) {
    wide_lo.push_back(i % 2 == 0 ? i * 10 : 0);
    wide_hi.push_back(i % 2 == 0 ? i * 10 + 9 : 50000);
  }
  // The reference takes the middle of each sampled page's range and counts the pages that cover
  // it. Sample 1 is page 4, 40 to 49, with the middle 44: page 4 and the 2500 wide pages hold it.
  // A wide page has the middle 25000, held by page 2500 and the wide ones. Both give 2501 of 5000.
  double sum = 0;
  for (uint32_t i = 0; i < 1024; ++i) {
    const uint64_t j = 5000ull * i / 1024;
    const uint64_t mid = wide_lo[j] + (wide_hi[j] - wide_lo[j]) / 2;
    for (uint64_t k = 0; k < 5000; ++k) sum += wide_lo[k] <= mid && mid <= wide_hi[k] ? 1 : 0;
  }
  EXPECT_DOUBLE_EQ(eq_pages_fraction(wide_lo.data(), wide_hi.data(), 5000).fraction, sum / 1024 / 5000);
}

TEST(EqualPages, PagesWithoutValuesAndGeoColumnsAreNotMeasured) {
  KeySummary keys[3];
  ColumnStats e;
  e.form = 0;
  e.keys = keys;
  e.pages = 3;
  EXPECT_EQ(column_value_summary(e).valid, 0);
  // The key records are still attached, so this shows that the form alone rules the entry out.
  e.form = 2;
  EXPECT_EQ(column_value_summary(e).valid, 0);
  // The records are this function's own array, so the entry lets go of them before it ends.
  e.keys = nullptr;
}

TEST(StatsValueHash, EqualValuesWrittenDifferentlyHashAlike) {
  Value abc{}, ABC{};
  abc.kind = ABC.kind = ValueKind::text;
  // For texts and blobs the payload is the length in bytes, and it must match the bytes set next.
  abc.payload = ABC.payload = 3;
  value_set_bytes(abc, "abc");
  value_set_bytes(ABC, "ABC");
  EXPECT_EQ(stats_value_hash(abc), stats_value_hash(ABC));
  Value blob1{}, blob2{};
  blob1.kind = blob2.kind = ValueKind::blob;
  blob1.payload = blob2.payload = 2;
  value_set_bytes(blob1, "xy");
  value_set_bytes(blob2, "zw");
  // Two blobs of equal length and different bytes hash alike: the content plays no part, so equal
  // hashes say nothing about equal blobs.
  EXPECT_EQ(stats_value_hash(blob1), stats_value_hash(blob2));
  Value d1{}, d2{};
  d1.kind = d2.kind = ValueKind::date;
  d1.payload = 100;
  d2.payload = 101;
  EXPECT_NE(stats_value_hash(d1), stats_value_hash(d2));
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Number keys are the bits of a double, changed so that unsigned order is number order. A positive
// number gets its sign bit set and a negative one has all bits inverted. So 1.5 begins with BFF8,
// while -1.5, whose own bits begin with BFF8, becomes 4007 followed by Fs and sorts below it.
TEST(StatsDumpTexts, KeysPrintAsTheirValues) {
  struct Case {
    uint8_t type;
    uint64_t key;
    const char* text;
  };
  // A date key is the Julian day with its top bit flipped, so that signed days sort as unsigned
  // numbers. A time packs hours, minutes and seconds into bit fields: 7, 5 and 9 print as
  // 07:05:09. A datetime counts seconds, here 3661 past midnight or 01:01:01, above 15 low bits
  // that do not show in the text.
  const Case cases[] = {
      {8, 2440588u ^ 0x80000000u, "\"1970-01-01\""},
      {9, (7u << 12) | (5u << 6) | 9u, "\"07:05:09\""},
      {10, ((uint64_t{2440588u ^ 0x80000000u} * 86400 + 3661) << 15) | 0x55, "\"1970-01-01 01:01:01\""},
      {1, 0x8000000000000000ull | 0x3FF8000000000000ull, "1.5"},  // 1.5 with the sign bit set in the key
      {1, ~0xBFF8000000000000ull, "-1.5"},
      {14, 42, "\"42\""},
  };
  for (const Case& c : cases) {
    char buffer[128];
    JsonWriter w;
    json_writer_init_for_buffer(w, buffer, sizeof buffer);
    key_value_text(w, c.type, c.key);
    EXPECT_EQ(std::string(buffer, w.len), c.text) << int{c.type};
  }
}

TEST(StatsDumpTexts, PrefixesStopBeforeABrokenCharacter) {
  struct Case {
    std::string bytes;
    bool ellipsis;
    const char* text;
  };
  // The explicit lengths are needed where a literal holds a zero byte, which would otherwise end
  // the string early. Such a zero ends the printed text too. The lead byte C3 is dropped when its
  // second byte is cut off and also when z follows, since z cannot continue a character.
  const Case cases[] = {
      {"abcdefgh", true, "\"abcdefgh\xE2\x80\xA6\""},
      {"abcdef\xC3\xA9", false, "\"abcdef\xC3\xA9\""},
      {std::string("abcdefg\xC3", 8), true, "\"abcdefg\xE2\x80\xA6\""},  // the character runs past the 8 bytes
      {std::string("ab\0cd", 5), false, "\"ab\""},
      {"a\xC3z", false, "\"a\""},
  };
  for (const Case& c : cases) {
    char buffer[128];
    JsonWriter w;
    json_writer_init_for_buffer(w, buffer, sizeof buffer);
    json_text_prefix(w, reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()),
                     c.ellipsis);
    EXPECT_EQ(std::string(buffer, w.len), c.text);
  }
}

std::string dump(ZeqDb* db, const char* table, int32_t pages) {
  std::vector<char> buffer(1 << 22);
  const int32_t n = zeq_stats_dump_json(db, table, pages, buffer.data(), static_cast<int32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

TEST_F(StatsJson, TheDumpBuildsAFreshTableAndLimitsItsPages) {
  exec(db_, "table/create t [id: number n: number s: text ok: bool]");
  std::string insert = "insert t [";
  // The shortest text is that of id 1: 200 letters, one digit and a two-byte character make the
  // 203 expected as len_min. All texts share their first 16 bytes, so the minimum prints as 16
  // letters and an ellipsis.
  for (int id = 1; id <= 3000; ++id) {
    insert += "[id: " + std::to_string(id) + " n: " + std::to_string(id) + " s: \"" + std::string(200, 'a') +
              std::to_string(id) + "\u00e9\" ok: true] ";
  }
  exec(db_, insert + "]");
  // Nothing has asked for statistics before this call, so the pages it lists were built on its
  // account.
  const std::string all = dump(db_, "t", 0);
  EXPECT_EQ(check(all, R"J({"keys:": ["table", "pages", "budget", "veil", "columns"], "table": "t",
    "keys:budget": ["bytes", "used", "percent_tenths"], "veil": true,
    "columns.0.name": "n", "columns.0.type": "number", "columns.0.form": "key",
    "keys:columns.0": ["pages_per_entry", "name", "type", "statistics", "form", "entries", "fresh", "bytes",
      "bigrams", "value_filter", "data", "pages_shown", "pages"],
    "columns.0.pages.0.min": 1, "columns.1.name": "s", "columns.1.form": "text",
    "columns.1.pages.0.min": "aaaaaaaaaaaaaaaa\u2026", "columns.1.pages.0.len_min": 203})J"),
            "ok")
      << all.substr(0, 600);
  // No id column and no bool column; two pages with the limit 2.
  EXPECT_EQ(all.find("\"name\":\"id\""), std::string::npos);
  EXPECT_EQ(all.find("\"name\":\"ok\""), std::string::npos);
  const std::string two = dump(db_, "t", 2);
  EXPECT_EQ(check(two, R"J({"columns.0.pages_shown": 2, "columns.1.pages_shown": 2})J"), "ok");
  // A suffix holds the last 8 bytes, whole characters only, in text order.
  const size_t at = all.find("\"end_max\":\"");
  ASSERT_NE(at, std::string::npos);
  // The searched name with its quotes and colon takes 11 bytes, so the value starts at at + 11 and
  // runs to the next quote. For a four-digit id the suffix is two letters, the digits and the
  // two-byte character, 8 bytes in all.
  const std::string end = all.substr(at + 11, all.find('"', at + 11) - at - 11);
  EXPECT_EQ(end.size(), 8u) << end;
  EXPECT_EQ(end.substr(end.size() - 2), "\xC3\xA9") << end;
}

}  // namespace
}  // namespace zeq
