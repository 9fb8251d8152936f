// The built-in functions against real libraries: ICU for upper and lower of
// every code point (its Unicode is older than our tables: code points it does
// not know are skipped), and the sqlite3 library where it means the same:
// replace with exact markers, length over UTF-8 texts and instr-based finds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "builtin_calls.h"
#include "core/case_mapping.h"
#include "support/oracles.h"

#if ZEQ_HAVE_ICU
#include <unicode/uchar.h>
#endif
#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq::test {
namespace {

using F = BuiltinFunction;

#if ZEQ_HAVE_ICU
bool icu_knows(uint32_t cp) { return u_charType(static_cast<UChar32>(cp)) != U_UNASSIGNED; }

TEST(BuiltinLibraries, CaseMappingOfEveryCodePointAgreesWithIcu) {
  uint32_t checked = 0;
  uint32_t mapped = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const uint32_t up = upper_case_of(cp);
    const uint32_t low = lower_case_of(cp);
    // A code point, or a mapping target, newer than ICU's Unicode.
    if (!icu_knows(cp) || !icu_knows(up) || !icu_knows(low)) continue;
    ++checked;
    mapped += (up != cp) + (low != cp);
    EXPECT_EQ(up, static_cast<uint32_t>(u_toupper(static_cast<UChar32>(cp)))) << std::hex << cp;
    EXPECT_EQ(low, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp)))) << std::hex << cp;
  }
  EXPECT_GT(checked, 280000u);
  EXPECT_GT(mapped, 2800u);  // of the 2,993 mappings of Unicode 17.0
}

TEST(BuiltinLibraries, UpperAndLowerTextsAgreeWithIcuCharacterByCharacter) {
  // Every code point ICU knows, in texts of 200 characters, through the function itself.
  std::vector<uint32_t> points;
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if ((cp < 0xD800 || cp > 0xDFFF) && icu_knows(cp) && icu_knows(upper_case_of(cp)) && icu_knows(lower_case_of(cp))) {
      points.push_back(cp);
    }
  }
  for (size_t start = 0; start < points.size(); start += 200) {
    std::string text;
    std::string upper;
    std::string lower;
    for (size_t i = start; i < points.size() && i < start + 200; ++i) {
      char b[4];
      text.append(b, encode_utf8(points[i], b));
      upper.append(b, encode_utf8(static_cast<uint32_t>(u_toupper(static_cast<UChar32>(points[i]))), b));
      lower.append(b, encode_utf8(static_cast<uint32_t>(u_tolower(static_cast<UChar32>(points[i]))), b));
    }
    char out[4096];
    const int64_t nu = case_map_text(text.data(), text.size(), true, out, sizeof out);
    ASSERT_GE(nu, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(nu)), upper) << std::hex << points[start];
    const int64_t nl = case_map_text(text.data(), text.size(), false, out, sizeof out);
    ASSERT_GE(nl, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(nl)), lower) << std::hex << points[start];
  }
}
#else
TEST(BuiltinLibraries, CaseMappingAgreesWithIcu) { GTEST_SKIP() << zeq::testing::kNoIcu; }
#endif

#if ZEQ_HAVE_SQLITE3
class SqliteOracle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  // One text (or null) of a query over the bound texts.
  std::pair<bool, std::string> text_of_query(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                        SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::pair<bool, std::string> out{false, ""};
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out.first = true;
      out.second.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* db_ = nullptr;
};

std::string random_utf8(std::mt19937_64& rng, size_t max) {
  static const char* const pieces[] = {"a", "b", "ab", "-", "é", "ß", "€", "😀", " ", "Ab", "ÄÖ"};
  std::string s;
  const size_t n = rng() % (max + 1);
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % 11];
  return s;
}

ExprNode* exact_lit(const std::string& s) {
  return new_call_node(static_cast<uint16_t>(F::exact), lit(txt(s.c_str())), nullptr, nullptr);
}

TEST_F(SqliteOracle, ReplaceLengthAndFindsMeanTheSame) {
  std::mt19937_64 rng(17);
  int fold_free = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string t = random_utf8(rng, 12);
    std::string what = random_utf8(rng, 2);
    if (what.empty()) what = "a";
    const std::string with = random_utf8(rng, 3);
    // replace/all with an exact text is sqlite3's replace.
    const auto want = text_of_query("SELECT replace(?1, ?2, ?3)", {t, what, with});
    const std::string got = text_of(run_call(new_call_node_ex(static_cast<uint16_t>(F::replace), exact_lit(t),
                                                              lit(txt(what.c_str())), lit(txt(with.c_str())), 1)));
    EXPECT_EQ(got, want.second) << t << " / " << what << " / " << with;
    // A marker without letters finds the same without exact.
    if (fold_free_marker(what.data(), what.size())) {
      const std::string folded = text_of(
          run_call(call_of(F::replace, {txt(t.c_str()), txt(what.c_str()), txt(with.c_str())}, 1)));
      EXPECT_EQ(folded, want.second) << t << " / " << what;
      ++fold_free;
    }
    // length-of counts characters as sqlite3's length of a text does.
    const auto length = text_of_query("SELECT CAST(length(?1) AS TEXT)", {t});
    EXPECT_EQ(run_text(call_of(F::length_of, {txt(t.c_str())})), length.second) << t;
    // take-before and take-after with an exact marker are substr around instr.
    const auto before = text_of_query("SELECT CASE WHEN instr(?1, ?2) > 0 THEN substr(?1, 1, instr(?1, ?2) - 1) END",
                                      {t, what});
    const auto after =
        text_of_query("SELECT CASE WHEN instr(?1, ?2) > 0 THEN substr(?1, instr(?1, ?2) + length(?2)) END", {t, what});
    const std::string b = run_text(
        new_call_node(static_cast<uint16_t>(F::take_before), exact_lit(t), lit(txt(what.c_str())), nullptr));
    const std::string a = run_text(
        new_call_node(static_cast<uint16_t>(F::take_after), exact_lit(t), lit(txt(what.c_str())), nullptr));
    EXPECT_EQ(b, before.first ? "'" + before.second + "'" : "none") << t << " / " << what;
    EXPECT_EQ(a, after.first ? "'" + after.second + "'" : "none") << t << " / " << what;
  }
  EXPECT_GT(fold_free, 100);
}
#else
TEST(BuiltinLibraries, ReplaceLengthAndFindsMeanTheSameAsSqlite3) { GTEST_SKIP() << zeq::testing::kNoSqlite3; }
#endif

}  // namespace
}  // namespace zeq::test
