// Stored cells compared in place and read through a stage's held plan must
// answer exactly what their Values answer: every where condition, grouping
// and printed result here runs with the shortcuts on and off over a table
// of every column kind and its edge values (none, empty, NaN, infinities,
// one number at several scales, texts apart only in case or accents,
// malformed UTF-8 as a literal, long texts that widen a page's layout, ids).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/text_fold.h"
#include "core/utf8.h"
#include "eval/compare_cast.h"
#include "eval/eval.h"
#include "query/query_fixture.h"

namespace zeq::test {
namespace {

using rowtest::Cell;

Cell number(Decimal64 d) { return rowtest::u64_cell(d); }

// Packs a moment into seven bytes: the day number in four, low byte first, then hour, minute and
// second in one each. 3700 seconds become 1, 1, 40. seconds must stay below 86400 for the hour to
// be a real one.
Cell moment(int32_t day, uint32_t seconds) {
  Cell c{0, rowtest::Bytes(7)};
  store_u32_le(4, c.bytes.data(), 0, static_cast<uint32_t>(day));
  c.bytes[4] = static_cast<uint8_t>(seconds / 3600);
  c.bytes[5] = static_cast<uint8_t>(seconds / 60 % 60);
  c.bytes[6] = static_cast<uint8_t>(seconds % 60);
  return c;
}

struct NumberCase {
  bool none = false;
  bool empty = false;
  Decimal64 word = 0;
};

// Holds several spellings of one number: 15, 150 and 1500 with exponents -1, -2 and -3 are all
// 1.5, and 2, -3.25 and 900 also come twice. Comparing words bit by bit would call them different.
// 899.999 sits just under 900, where a mistake in scaling would show.
std::vector<NumberCase> number_cases() {
  auto n = [](Decimal64 d) { return NumberCase{false, false, d}; };
  std::vector<NumberCase> v = {
      NumberCase{true, false, 0},
      NumberCase{false, true, 0},
      n(kDecimal64NaN),
      n(kDecimal64NaN | 0x8000000000000000ull | 12345),  // a NaN word with a sign and payload
      n(kDecimal64Infinity),
      n(kDecimal64NegativeInfinity),
      n(kDecimal64Zero),
      n(kDecimal64NegativeZero),
      n(decimal64_from_parts(0, 0, 5)),
      n(decimal64_from_parts(0, 15, -1)),
      n(decimal64_from_parts(0, 150, -2)),
      n(decimal64_from_parts(0, 1500, -3)),
      n(decimal64_from_parts(0, 2, 0)),
      n(decimal64_from_parts(0, 2000, -3)),
      n(decimal64_from_parts(1, 325, -2)),
      n(decimal64_from_parts(1, 3250, -3)),
      n(decimal64_from_parts(0, 900, 0)),
      n(decimal64_from_parts(0, 90000, -2)),
      n(decimal64_from_parts(0, 899999, -3)),
      n(decimal64_from_parts(0, 9999999999999999ull, 0)),
      n(decimal64_from_parts(0, 9007199254740993ull, 0)),  // the large form
      n(decimal64_from_parts(0, 1, -300)),
      n(decimal64_from_parts(0, 1, 300)),
      n(decimal64_from_parts(0, 3, 0)),
  };
  return v;
}

// Some literals are split after a hex escape because the next letter is a hex digit too: \xA0bc
// would be read as one overlong escape. The long text must stay last, since SetUp picks it by that
// position for t4.
std::vector<std::string> text_cases() {
  return {"abc",
          "ABC",
          "Abc",
          "\xC3\xA0"
          "bc",
          "\xC3\x80"
          "BC",
          "abd",
          "",
          "ab",
          "stra\xC3\x9F"
          "e",
          "STRASSE",
          "Stra\xC3\x9F"
          "e",
          "\xE2\x84\xAA",  // the Kelvin sign
          "k",
          "K",
          "\xC3\xA9",
          "e",
          "E",
          "\xC3\x89",
          "kind_42",
          "KIND_42",
          "kind_4",
          "kind_420",
          "\xFF\xFE"
          "ab",
          "a\x80",
          "zzz",
          "a b",
          std::string(300, 'a') + "Z"};
}

// Builds the table afresh for each test and offers helpers that run a query text with the shortcut
// switch on or off. The switch outlives a query, so the helpers turn it back on after a run, and
// TearDown does so again.
class CellShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = rowtest::add_table(db_.d(), "cells", kIdRuleManual,
                                {{"id", 1},
                                 {"amount", 1},
                                 {"n2", 1},
                                 {"flag", 3},
                                 {"t4", 4},
                                 {"t5", 5},
                                 {"t6", 6},
                                 {"t7", 7},
                                 {"day", 8},
                                 {"at", 10}});
    db_.table(table_).columns[1].decimals = 3;
    const std::vector<NumberCase> numbers = number_cases();
    // Malformed UTF-8 is refused on the way in; the folding pair test below
    // still compares it.
    std::vector<std::string> texts;
    for (const std::string& t : text_cases()) {
      if (utf8_invalid_at(t.data(), t.size()) == kUtf8Valid) texts.push_back(t);
    }
    auto num = [&](size_t k) {
      const NumberCase& c = numbers[k % numbers.size()];
      return c.none ? rowtest::none() : c.empty ? rowtest::empty() : number(c.word);
    };
    // The two positions past the texts stand for none and empty. With the 25 well-formed texts, n
    // is 27: t6 and t7 step by 5 and 11, which share no factor with 27, and so meet every text and
    // both extras.
    auto txt = [&](size_t k) {
      const size_t n = texts.size() + 2;
      if (k % n == texts.size()) return rowtest::none();
      if (k % n == texts.size() + 1) return rowtest::empty();
      return rowtest::text(texts[k % n]);
    };
    for (uint64_t i = 1; i <= kRows; ++i) {
      rowtest::Row row;
      row.push_back(rowtest::u64_cell(i));
      row.push_back(num(i));
      // numbers has 24 entries and 7 shares no factor with 24, so n2 also goes through all of
      // them. The two positions differ by 6i + 3, which is odd and so no multiple of 24: amount
      // and n2 never hold the same case in one row.
      row.push_back(num(i * 7 + 3));
      Cell flag{0, rowtest::Bytes(1)};
      flag.bytes[0] = i % 3 == 0 ? 1 : 0;
      row.push_back(i % 5 == 0 ? rowtest::none() : flag);
      // Long texts only now and then, so that some pages have wider layouts.
      row.push_back(i % 97 == 0 ? txt(texts.size() - 1) : txt(i % (texts.size() - 1)));
      row.push_back(txt(i * 3));
      row.push_back(txt(i * 5 + 1));
      row.push_back(txt(i * 11 + 2));
      row.push_back(i % 4 == 0 ? rowtest::none() : date_cell(julian_day_of(2024, 1, 1) + static_cast<int32_t>(i % 40)));
      // Moments over three days and some twenty thousand days earlier, some
      // none and some never filled.
      const int32_t day = julian_day_of(2024, 3, 1) + static_cast<int32_t>(i % 3) - (i % 11 == 0 ? 20000 : 0);
      row.push_back(i % 9 == 0    ? rowtest::none()
                    : i % 13 == 0 ? rowtest::empty()
                                  : moment(day, static_cast<uint32_t>((i * 37) % 86400)));
      Outcome<uint64_t> r = db_.append(table_, row);
      ASSERT_TRUE(r.status.ok()) << static_cast<uint32_t>(r.status.code) << " row " << i;
    }
    ASSERT_TRUE(db_.commit().ok());
    context_ = ExecContext{};
    context_.database = &db_.d();
    context_.catalog_holder = &db_.d().catalog;
    context_.schema = &db_.d().schema;
    // The context copies the cache's pointers and count, so the table's row map is asked for
    // before they are read.
    db_.rowmap(table_);
    RowMapCache& cache = db_.d().rowmaps;
    context_.tables = cache.rowmaps;
    context_.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context_.table_count = static_cast<uint32_t>(cache.count);
  }

  void TearDown() override { set_stored_cell_shortcuts(true); }

  RunOutcome ids(const std::string& text, bool shortcuts) {
    set_stored_cell_shortcuts(shortcuts);
    // The switch is set before the Query is built, so building and running see the same setting. A
    // text that is not accepted gives an empty outcome and is not run.
    Query q(text, &db_.d().schema);
    EXPECT_TRUE(q.ok()) << text;
    RunOutcome out = q.ok() ? pull_all(q.pipeline(), context_) : RunOutcome{};
    set_stored_cell_shortcuts(true);
    return out;
  }

  RunOutcome printed(const std::string& text, bool shortcuts) {
    set_stored_cell_shortcuts(shortcuts);
    Query q(text, &db_.d().schema);
    EXPECT_TRUE(q.ok()) << text;
    RunOutcome out = q.ok() ? print_query(q.pipeline(), context_) : RunOutcome{};
    set_stored_cell_shortcuts(true);
    return out;
  }

  // The condition's rows with and without the shortcuts; true when some row
  // passed (so that the table of cases is known to select something).
  bool same_rows(const std::string& condition) {
    const std::string text = "from cells where [" + condition + "]";
    const RunOutcome fast = ids(text, true);
    const RunOutcome plain = ids(text, false);
    EXPECT_EQ(fast.code, plain.code) << condition;
    EXPECT_EQ(fast.rows, plain.rows) << condition;
    // A condition that passes all 1500 rows counts as false too, as it tells no more than one that
    // passes none. Several callers add the result up as 0 or 1.
    return !plain.rows.empty() && plain.rows.size() < kRows;
  }

  static constexpr uint64_t kRows = 1500;
  rowtest::RowDb db_;
  uint16_t table_ = 0;
  ExecContext context_;
};

const char* const kOps[] = {"=", "!=", ">", ">=", "<", "<="};

TEST_F(CellShortcuts, TheTableSpansPagesOfSeveralLayouts) {
  const std::vector<uint32_t> pages = rowtest::data_pages(db_.d(), table_);
  ASSERT_GE(pages.size(), 2u);
  bool differ = false;
  const DataPageHead first = rowtest::stored_head(db_.d(), pages[0]);
  for (uint32_t p : pages) {
    const DataPageHead h = rowtest::stored_head(db_.d(), p);
    // Other levels bytes mean another layout. With one layout throughout, a plan kept from page to
    // page would never have to change and the tests below would miss that step.
    if (std::memcmp(h.levels.bytes, first.levels.bytes, sizeof first.levels.bytes) != 0) differ = true;
  }
  EXPECT_TRUE(differ);
}

TEST_F(CellShortcuts, NumberColumnsAgainstNumberLiterals) {
  const char* literals[] = {"0",        "-0",  "0.0",   "1.5", "1.50",   "1.500",   "2",
                            "2.000",    "3",   "-3.25", "900", "900.00", "899.999", "9999999999999999",
                            "0.000001", "none"};
  uint32_t selective = 0;
  for (const char* column : {"amount", "n2"}) {
    for (const char* op : kOps) {
      for (const char* lit : literals) {
        selective += same_rows(std::string(column) + " " + op + " " + lit);
        selective += same_rows(std::string(lit) + " " + op + " " + column);
      }
    }
  }
  // Of 384 conditions (2 columns, 6 operators, 16 literals, 2 sides) more than 100 must select
  // some but not all rows; otherwise agreement could come from empty answers.
  EXPECT_GT(selective, 100u);
  // A column against a column, and against a row id, stay on the general path.
  same_rows("amount < n2");
  same_rows("amount >= id");
}

TEST_F(CellShortcuts, TheIdColumnAgainstIntegersAndFractions) {
  // Ids are whole numbers from 1 to 1500. 3.5 falls between two of them, so id > 3.5 should give
  // 1497 rows and id = 3.5 none; 1.5e3 is the last id, and 2999 and 4000 lie beyond them.
  const char* literals[] = {"0", "1", "3", "3.5", "3.0", "-1", "2999", "4000", "9999999999999999", "1.5e3", "none"};
  uint32_t selective = 0;
  for (const char* op : kOps) {
    for (const char* lit : literals) {
      selective += same_rows(std::string("id ") + op + " " + lit);
      selective += same_rows(std::string(lit) + " " + op + " id");
    }
  }
  EXPECT_GT(selective, 40u);
}

TEST_F(CellShortcuts, TextColumnsAgainstTextLiteralsUnderFolding) {
  // The last literal differs from the stored long text in the case of each letter, so equality
  // needs the folded comparison over all 301 characters. "a" is not stored itself but begins
  // several stored texts.
  std::vector<std::string> literals = {"abc",
                                       "ABC",
                                       "\xC3\xA0"
                                       "bc",
                                       "e",
                                       "\xC3\x89",
                                       "stra\xC3\x9F"
                                       "e",
                                       "STRASSE",
                                       "",
                                       "kind_42",
                                       "KIND_4",
                                       "k",
                                       "\xE2\x84\xAA",
                                       "zzz",
                                       "a",
                                       std::string(300, 'A') + "z"};
  uint32_t selective = 0;
  for (const char* column : {"t4", "t5", "t6", "t7"}) {
    for (const char* op : kOps) {
      for (const std::string& lit : literals) {
        selective += same_rows(std::string(column) + " " + op + " \"" + lit + "\"");
        selective += same_rows("\"" + lit + "\" " + op + " " + column);
      }
    }
    selective += same_rows(std::string(column) + " = none");
    selective += same_rows(std::string(column) + " != none");
  }
  EXPECT_GT(selective, 200u);
}

TEST_F(CellShortcuts, OtherKindsAndCombinationsAnswerAlike) {
  // The resolver refuses kinds that do not meet; these keep the general path
  // or mix it with the shortcut.
  for (const char* condition :
       {"flag = true", "flag != false", "amount > 900 and t4 = \"kind_42\"", "not (t5 != \"abc\") or n2 < 0", "t6 = t7",
        "amount = amount", "amount between 1 and 3", "day > 2024-01-10", "day = none"}) {
    // The return value is not checked here: only agreement counts, as a condition such as amount =
    // amount may pass too many rows or too few to be selective.
    same_rows(condition);
  }
}

TEST_F(CellShortcuts, MomentsAgainstMomentLiteralsOfEveryPrecision) {
  // Stored moments hold whole seconds, so 12:00:00.500 can equal none of them, while 05:00:37.000
  // names the same moment as the form without a fraction.
  const char* literals[] = {"2024-03-01T00:00:00",
                            "2024-03-01T05:00:37",
                            "2024-03-02T12:00:00.500",
                            "2024-03-02",
                            "1969-07-20T20:17:40",
                            "2024-03-01T05:00:37.000",
                            "none",
                            "2024-03-03T23:59:59.999",
                            "1900-01-01"};
  uint32_t selective = 0;
  for (const char* op : kOps) {
    for (const char* lit : literals) {
      selective += same_rows(std::string("at ") + op + " " + lit);
      selective += same_rows(std::string(lit) + " " + op + " at");
    }
    selective += same_rows(std::string("day ") + op + " 2024-01-20");
  }
  EXPECT_GT(selective, 60u);
}

TEST_F(CellShortcuts, CombinationsAndPresenceTestsOverStoredCells) {
  // Conditions a row test in place holds whole, and ones with a part it
  // cannot hold (the evaluator answers those).
  for (const char* condition :
       {"at >= 2024-03-02T00:00:00 and amount > 1.5", "not (at < 2024-03-02) or t4 = \"abc\"",
        "at = none or day = none", "at != none and not (flag = true)", "(id > 500 and id <= 900) or n2 = 3",
        "not (id < 200 or id > 1300) and at > 2024-03-01T12:00:00", "at >= 2024-03-02 and t6 != t7",
        "day > 2024-01-10 and flag != false", "id >= 3.5 and amount != none", "not (not (t5 >= \"K\"))"}) {
    EXPECT_TRUE(same_rows(condition)) << condition;
  }
}

TEST_F(CellShortcuts, GroupsSortsAndPrintedCellsAreTheSame) {
  for (const char* text : {"from cells group [t4] reduce [n: count() s: sum(amount) m: max(n2)]",
                           "from cells group [amount] reduce [n: count()]",
                           "from cells where [amount >= 1.5 and t7 != \"e\"] sort [t5 asc id desc] take 200 show "
                           "[id amount n2 t4 t5 t6 t7 day]",
                           "from cells show/unique [t6]"}) {
    // Printed text is compared whole, so order matters; id desc breaks the ties that repeated t5
    // texts leave, which makes the first 200 rows definite. The check for empty output keeps two
    // blank answers from passing as equal.
    const RunOutcome fast = printed(text, true);
    const RunOutcome plain = printed(text, false);
    EXPECT_EQ(fast.code, plain.code) << text;
    EXPECT_EQ(fast.text, plain.text) << text;
    EXPECT_FALSE(plain.text.empty()) << text;
  }
}

// The ASCII walk of the folded comparison against fold_compare itself.
TEST(FoldedTexts, AgreeWithFoldCompareOnEveryPair) {
  std::vector<std::string> texts = text_cases();
  // The length is given because the text has a zero byte inside, where a plain literal would end
  // at "ab". The malformed texts that SetUp leaves out stay in here. The characters of "[_]",
  // added below, lie between Z and a in ASCII, so their order against letters depends on which
  // case folding goes to.
  texts.push_back(std::string("ab\0c", 4));
  texts.push_back("AB");
  texts.push_back("abc\xC3");
  texts.push_back("[_]");
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(compare_folded_texts(a.data(), a.size(), b.data(), b.size()),
                fold_compare(a.data(), a.size(), b.data(), b.size()))
          << a << " / " << b;
    }
  }
}

// The same-scale shortcut of the number comparison against decimal64_compare.
TEST(NumberWords, AgreeWithDecimalCompareOnEveryPair) {
  std::vector<Decimal64> words;
  for (const NumberCase& c : number_cases()) {
    if (!c.none && !c.empty) words.push_back(c.word);
  }
  // The multiplier 0 gives zeros of both signs at four exponents, which are equal as numbers; 100
  // with -2 meets 1 with 0 as the same value. 9007199254740991 is 2^53 - 1, and number_cases adds
  // 2^53 + 1 on the other side.
  for (uint64_t m : {0ull, 1ull, 7ull, 10ull, 99ull, 100ull, 12345ull, 9007199254740991ull}) {
    for (int32_t e : {-3, -2, 0, 2}) {
      words.push_back(decimal64_from_parts(0, m, e));
      words.push_back(decimal64_from_parts(1, m, e));
    }
  }
  for (Decimal64 a : words) {
    for (Decimal64 b : words) {
      const bool nan = decimal64_is_nan(a) || decimal64_is_nan(b);
      const int r = decimal64_compare(a, b);
      // Wanted answers by op number, 0 to 5: =, !=, >, >=, <, <=. With a NaN on either side only
      // != holds, whatever r says.
      const bool want[6] = {!nan && r == 0, nan || r != 0, !nan && r > 0,
                            !nan && r >= 0, !nan && r < 0, !nan && r <= 0};
      for (uint8_t op = 0; op < 6; ++op) EXPECT_EQ(compare_numbers(a, op, b), want[op]) << a << " " << b << " " << +op;
    }
  }
}

}  // namespace
}  // namespace zeq::test
