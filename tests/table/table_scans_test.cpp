// Table scans: scan_raw for every comparison code and column type against a
// brute-force filter over scan_table's rows (numbers in Python decimal
// order, texts folded by the committed case-folding data), resumption by
// start ordinal and page budget, and the geographic scans against a Python
// haversine with the same constants, box edges and the antimeridian.
#include "table/table_scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/decimal64.h"
#include "table/python_oracle.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using namespace rowtest;

// Prints one rank per input line, in input order. Decimals compare by value, so different
// spellings of a number share a rank: 5, 50e-1 and 7 give 0, 0 and 1.
constexpr const char* kRankScript = R"PY(
import sys
from decimal import Decimal
vals = []
for line in open(sys.argv[1]):
    s, c, e = line.split()
    vals.append(Decimal((int(s), tuple(int(x) for x in c), int(e))))
distinct = sorted(set(vals))
for v in vals:
    print(distinct.index(v))
)PY";

// The two lists run in parallel: ranks[i] is the place of words[i] in numeric order, and words of
// equal value have equal ranks.
struct NumberPool {
  std::vector<Decimal64> words;
  std::vector<int> ranks;
};

// Draws 40 finite numbers with coefficients below 2000 and exponents from -2 to 2, packs them into
// Decimal64 words and has Python rank them. The ranks let the tests compare numbers without
// relying on the decimal code that the scans use.
NumberPool make_numbers(std::mt19937& rng) {
  NumberPool pool;
  std::vector<std::string> input;
  for (int i = 0; i < 40; ++i) {
    const uint32_t sign = rng() & 1;
    uint64_t c = rng() % 2000;
    int32_t e = static_cast<int32_t>(rng() % 5) - 2;
    // Numbers 0, 7, 14 and so on are written with one more digit, for example 12e1 as 120e0. A
    // scan that compared the words instead of the values would get their order wrong.
    if (i % 7 == 0) {
      c *= 10;
      e -= 1;  // the same value written longer
    }
    // The sign goes to bit 63 and the biased exponent starts at bit 53. The coefficient is at most
    // 19,990 here, so it cannot run into the exponent bits.
    pool.words.push_back((uint64_t{sign} << 63) | (static_cast<uint64_t>(e + kDecimal64Bias) << 53) | c);
    input.push_back(std::to_string(sign) + " " + std::to_string(c) + " " + std::to_string(e));
  }
  for (const std::string& r : oracle::run_python("decimal_rank", kRankScript, input))
    pool.ranks.push_back(std::stoi(r));
  EXPECT_EQ(pool.ranks.size(), pool.words.size());
  return pool;
}

// Turns a three-way order (negative, zero or positive) into the answer for one comparison code.
// The marker 99 from oracle_order must not be passed in, since it would count as greater.
bool holds(ScanComparison op, int order) {
  switch (op) {
    case ScanComparison::equal: return order == 0;
    case ScanComparison::not_equal: return order != 0;
    case ScanComparison::greater: return order > 0;
    case ScanComparison::greater_equal: return order >= 0;
    case ScanComparison::less: return order < 0;
    case ScanComparison::less_equal: return order <= 0;
  }
  return false;
}

// Compares instead of subtracting, so that the extremes of a signed type cannot overflow.
template <typename T>
int order_of(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Compares byte by byte from the front; when one string is a prefix of the other, the shorter one
// comes first, so {1} sorts before {1, 0}.
int bytes_order(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? -1 : a == b ? 0 : 1;
}

// Fills one table with random rows and keeps what is needed to predict a scan's answer without the
// scan code. The framework makes a new fixture for each test, so each one works on its own
// database. The numbers and the rows draw from the same generator, so one more draw in
// make_numbers changes the rows too.
struct ScanFixture : ::testing::Test {
  RowDb db;
  uint16_t t = 0;
  std::mt19937 rng{21};
  NumberPool numbers;
  std::vector<std::string> texts;
  std::vector<std::string> folded;  // hex of each text's folding
  std::map<std::string, std::string> fold_of;
  // Words that spell the same value differently are separate keys with the same rank, which makes
  // them compare as equal.
  std::map<uint64_t, int> number_rank;  // by word

  void SetUp() override {
    numbers = make_numbers(rng);
    for (size_t i = 0; i < numbers.words.size(); ++i) number_rank[numbers.words[i]] = numbers.ranks[i];
    // The list holds ASCII and accented texts that differ only in case, ß against SS, and the
    // empty text. Which of them count as equal is left to the folding script.
    texts = {"", "abc", "ABC", "Abd", "ab", "zeta", "ÉCOLE", "école", "straße", "STRASSE", "Ωmega", "ωMEGA", "b", "c"};
    std::vector<std::string> hex;
    for (const std::string& s : texts)
      hex.push_back(oracle::to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    folded = oracle::run_python("scan_fold", oracle::kFoldScript, hex, oracle::casefold_data_path());
    // The loop below indexes folded by the position in texts, so a missing output line has to stop
    // the setup here.
    ASSERT_EQ(folded.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) fold_of[texts[i]] = folded[i];

    // The tests name columns by their position in this list, from 0 for id to 8 for l;
    // oracle_order switches on the same numbers.
    t = add_table(db.d(), "events", kIdRuleAuto,
                  {{"id", 1}, {"n", 1}, {"b", 3}, {"s", 5}, {"d", 8}, {"tm", 9}, {"bl", 14}, {"g", 13}, {"l", 7}});
    for (int i = 0; i < 240; ++i) {
      Row row(9);
      row[0] = empty();
      row[1] = rng() % 10 == 0 ? none() : u64_cell(numbers.words[rng() % numbers.words.size()]);
      // About one row in thirty gets NaN or negative infinity in place of the earlier choice, so
      // special values are met in stored cells and not only as operands.
      if (rng() % 30 == 0) row[1] = u64_cell(rng() % 2 ? kDecimal64NaN : kDecimal64NegativeInfinity);
      row[2] = fixed(1, static_cast<uint8_t>(rng() % 3));
      row[2].bytes[0] = static_cast<uint8_t>(rng() % 3);
      row[3] = rng() % 12 == 0 ? empty() : text(texts[rng() % texts.size()]);
      // The cell is made as eight bytes, cut to four and filled with a value from -100 to 99.
      // Negative values matter: -1 is stored as 0xFFFFFFFF and would sort last if the scan read it
      // as unsigned.
      row[4] = u64_cell(0);
      row[4].bytes.resize(4);
      store_u32_le(4, row[4].bytes.data(), 0, static_cast<uint32_t>(static_cast<int32_t>(rng() % 200) - 100));
      row[5] = fixed(3, static_cast<uint8_t>(rng() % 4));
      row[6] = blob(rng() % 4, static_cast<uint8_t>(rng() % 3));
      row[7] = geo(static_cast<double>(rng() % 180) - 90, static_cast<double>(rng() % 360) - 180);
      row[8] = text(std::string(rng() % 3, 'l'));
      ASSERT_TRUE(db.append(t, row).status.ok());
    }
    // Removes rows 5, 42, 79, 116, 153, 190 and 227, seven in all, so the scans have gaps to step
    // over.
    for (uint64_t r = 5; r < 240; r += 37) ASSERT_TRUE(db.remove(t, r).ok());
    ASSERT_TRUE(db.commit().ok());
    // The resumption test works page by page and starts one scan at ordinal 2, which proves little
    // unless the table covers several pages.
    ASSERT_GE(data_pages(db.d(), t).size(), 4u);
  }

  // Collects the live row numbers in scan order. The callback has no captures, so the vector
  // travels through the user pointer. The two zeros mean from the first page and without a page
  // budget.
  std::vector<uint64_t> all_rows() {
    std::vector<uint64_t> rows;
    Database& d = db.d();
    EXPECT_TRUE(scan_table(
                    d.file, d.catalog, d.schema, db.rowmap(t), t,
                    [](void* user, uint64_t row, const uint8_t*, uint32_t) {
                      static_cast<std::vector<uint64_t>*>(user)->push_back(row);
                      return true;
                    },
                    &rows, nullptr, nullptr, 0, 0, nullptr, nullptr)
                    .ok());
    return rows;
  }

  // Runs one whole scan_raw and returns its row numbers. They are copied into a vector before
  // row_list_free releases the list, so callers have nothing to free. A limit of 0 means no limit.
  std::vector<uint64_t> raw(uint16_t column, ScanComparison op, const Bytes& operand, uint32_t limit = 0) {
    Database& d = db.d();
    Outcome<RowNumberList> out = scan_raw(d.file, d.catalog, d.schema, db.rowmap(t), t, column, op, operand.data(),
                                          static_cast<uint32_t>(operand.size()), nullptr, nullptr, 0, 0, limit, nullptr,
                                          nullptr);
    EXPECT_TRUE(out.status.ok());
    std::vector<uint64_t> rows(out.value.rows, out.value.rows + out.value.count);
    row_list_free(&out.value);
    return rows;
  }

  // The brute-force order of a stored cell against an operand cell; empty
  // when the pair can never match but under not equal (specials); nullopt
  // when nothing matches.
  std::optional<int> oracle_order(uint16_t column, const Cell& cell, const Bytes& operand) {
    switch (column) {
      // The id cell holds a plain signed 64-bit integer, not a Decimal64 word as in column 1.
      case 0:
        return order_of(static_cast<int64_t>(load_u64_le(8, cell.bytes.data(), 0)),
                        static_cast<int64_t>(load_u64_le(8, operand.data(), 0)));
      case 1: {
        const uint64_t a = load_u64_le(8, cell.bytes.data(), 0);
        const uint64_t b = load_u64_le(8, operand.data(), 0);
        // Special values have no rank, and 99 tells the caller that the pair matches under not
        // equal alone. The test must come before the lookup, because at() throws for a word
        // outside the pool.
        if (decimal64_is_special(a) || decimal64_is_special(b)) return 99;  // only not equal
        return order_of(number_rank.at(a), number_rank.at(b));
      }
      case 2: return order_of(cell.bytes[0], operand[0]);
      // Cell and operand both carry two bytes ahead of the text, which are skipped here. The texts
      // are then compared by the bytes of their foldings, so a new operand must also be in texts
      // or at() throws.
      case 3: {
        std::string a(cell.bytes.begin() + 2, cell.bytes.end());
        std::string b(operand.begin() + 2, operand.end());
        return bytes_order(oracle::from_hex(fold_of.at(a)), oracle::from_hex(fold_of.at(b)));
      }
      case 4:
        return order_of(static_cast<int32_t>(load_u32_le(4, cell.bytes.data(), 0)),
                        static_cast<int32_t>(load_u32_le(4, operand.data(), 0)));
      case 5: return bytes_order(cell.bytes, operand);
      // Stored blobs are shorter than the operand, which has the full 4096 bytes. Padding with
      // zeros makes a cell {1, 1} equal to an operand {1, 1, 0, ...}.
      case 6: {
        Bytes a = cell.bytes;
        a.resize(4096, 0);
        return bytes_order(a, operand);
      }
      case 7: return bytes_order(cell.bytes, operand);
    }
    // Reached for a column without a case above, such as 8; the caller then expects no match.
    return std::nullopt;
  }
};

// Predicts each answer from the stored cells and compares it with scan_raw for each operand and
// all six comparison codes.
TEST_F(ScanFixture, RawScansAgreeWithABruteForceFilterForEveryCodeAndType) {
  const std::vector<uint64_t> rows = all_rows();
  std::map<uint64_t, Row> stored;
  for (uint64_t r : rows) ASSERT_TRUE(db.read(t, r, &stored[r]).ok());
  EXPECT_EQ(rows.size(), 240u - 7u);

  std::vector<std::pair<uint16_t, Bytes>> operands;
  for (uint64_t id : {uint64_t{0}, uint64_t{9}, uint64_t{100}, uint64_t{239}})
    operands.push_back({0, u64_cell(id).bytes});
  // Takes words 0, 5, 10, 15, 20 and 25 of the pool; word 0 is one of those written with an extra
  // digit.
  for (int i = 0; i < 6; ++i) operands.push_back({1, u64_cell(numbers.words[i * 5]).bytes});
  operands.push_back({1, u64_cell(kDecimal64NaN).bytes});
  for (uint8_t b : {0, 1, 2}) operands.push_back({2, Bytes{b}});
  for (const char* s : {"abc", "ÉCOLE", "STRASSE", "", "c"}) operands.push_back({3, text(s).bytes});
  for (int32_t d : {-100, 0, 42}) {
    Bytes b(4);
    store_u32_le(4, b.data(), 0, static_cast<uint32_t>(d));
    operands.push_back({4, b});
  }
  operands.push_back({5, fixed(3, 2).bytes});
  Bytes bl = blob(2, 1).bytes;
  // The operand must have the column's full width, because one of 4095 bytes matches nothing.
  bl.resize(4096, 0);
  operands.push_back({6, bl});
  operands.push_back({7, geo(0, 0).bytes});

  for (const auto& [column, operand] : operands) {
    for (uint8_t code = 0; code <= 5; ++code) {
      const auto op = static_cast<ScanComparison>(code);
      std::vector<uint64_t> want;
      for (uint64_t r : rows) {
        const Cell& cell = stored[r][column];
        // A cell whose state is not 0 matches no comparison, not equal included.
        if (cell.state != 0) continue;
        std::optional<int> order = oracle_order(column, cell, operand);
        if (!order) continue;
        // The marker is tested first, since holds would take 99 for a greater value. Rows are
        // gathered in scan order, so the comparison below also fixes the order of the result.
        if (*order == 99 ? op == ScanComparison::not_equal : holds(op, *order)) want.push_back(r);
      }
      EXPECT_EQ(raw(column, op, operand), want) << "column " << column << " code " << int{code};
    }
  }
  // Texts scan through scan_raw_text with the same answer.
  Database& d = db.d();
  // The text is passed bare with its length of 3, without the two leading bytes that the scan_raw
  // operand for this column needs.
  Outcome<RowNumberList> via_text = scan_raw_text(d.file, d.catalog, d.schema, db.rowmap(t), t, 3,
                                                  ScanComparison::equal, reinterpret_cast<const uint8_t*>("abc"), 3,
                                                  nullptr, nullptr, 0);
  ASSERT_TRUE(via_text.status.ok());
  EXPECT_EQ(std::vector<uint64_t>(via_text.value.rows, via_text.value.rows + via_text.value.count),
            raw(3, ScanComparison::equal, text("abc").bytes));
  // Two empty lists would also have agreed above; this shows that an equality scan on this text
  // does find rows.
  EXPECT_FALSE(raw(3, ScanComparison::equal, text("ABC").bytes).empty());
  row_list_free(&via_text.value);
}

// Each length is one byte below the column's width, such as 7 for the eight-byte id. The scan
// still succeeds, as raw checks, but returns no rows even for not equal.
TEST_F(ScanFixture, ShortOperandsMatchNothing) {
  const struct {
    uint16_t column;
    uint32_t length;
  } cases[] = {{0, 7}, {1, 7}, {2, 0}, {4, 3}, {5, 2}, {6, 4095}, {7, 15}};
  for (const auto& c : cases) {
    Bytes operand(c.length, 0);
    for (uint8_t code = 0; code <= 5; ++code) {
      EXPECT_TRUE(raw(c.column, static_cast<ScanComparison>(code), operand).empty())
          << "column " << c.column << " code " << int{code};
    }
  }
}

TEST_F(ScanFixture, ResumptionByStartOrdinalPageBudgetAndLimits) {
  Database& d = db.d();
  const Bytes operand = Bytes{1};
  const std::vector<uint64_t> whole = raw(2, ScanComparison::greater_equal, operand);
  std::vector<uint64_t> pieced;
  uint32_t start = 0;
  uint32_t total = 0;
  uint32_t calls = 0;
  // The total is only known after the first call, so the loop tests it at the end. With a budget
  // of one page, each call moves the start by exactly one.
  do {
    uint32_t next = 0;
    Outcome<RowNumberList> out = scan_raw(d.file, d.catalog, d.schema, db.rowmap(t), t, 2,
                                          ScanComparison::greater_equal, operand.data(), 1, nullptr, nullptr, start, 1,
                                          0, &next, &total);
    ASSERT_TRUE(out.status.ok());
    EXPECT_EQ(next, start + 1);
    pieced.insert(pieced.end(), out.value.rows, out.value.rows + out.value.count);
    row_list_free(&out.value);
    start = next;
    ++calls;
  } while (start < total);
  // One call per data page, no more and no fewer; the joined pieces must equal the whole scan in
  // content and order.
  EXPECT_EQ(calls, data_pages(d, t).size());
  EXPECT_EQ(pieced, whole);

  // A start at or past the total reads nothing.
  uint32_t next = 99;
  // The preset 99 shows that the next ordinal is written even though no page is read, and that it
  // comes back as the total.
  Outcome<RowNumberList> past = scan_raw(d.file, d.catalog, d.schema, db.rowmap(t), t, 2, ScanComparison::equal,
                                         operand.data(), 1, nullptr, nullptr, total, 0, 0, &next, nullptr);
  EXPECT_EQ(past.value.count, 0u);
  EXPECT_EQ(next, total);
  row_list_free(&past.value);
  EXPECT_EQ(raw(2, ScanComparison::greater_equal, operand, 1).size(), 1u);

  // scan_table page by page gives the rows of one whole scan.
  const std::vector<uint64_t> rows = all_rows();
  std::vector<uint64_t> paged;
  start = 0;
  do {
    uint32_t n = 0;
    ASSERT_TRUE(scan_table(
                    d.file, d.catalog, d.schema, db.rowmap(t), t,
                    [](void* user, uint64_t row, const uint8_t*, uint32_t) {
                      static_cast<std::vector<uint64_t>*>(user)->push_back(row);
                      return true;
                    },
                    &paged, nullptr, nullptr, start, 1, &n, &total)
                    .ok());
    EXPECT_EQ(n, start + 1);
    start = n;
  } while (start < total);
  EXPECT_EQ(paged, rows);
  // A callback that stops at the first row: the next ordinal counts the page.
  uint32_t stopped = 0;
  ASSERT_TRUE(scan_table(
                  d.file, d.catalog, d.schema, db.rowmap(t), t,
                  [](void*, uint64_t, const uint8_t*, uint32_t) { return false; }, nullptr, nullptr, nullptr, 2, 0,
                  &stopped, nullptr)
                  .ok());
  // Starting at ordinal 2, the scan reports 3 although it saw one row of that page, so resuming
  // from there skips the page's other rows.
  EXPECT_EQ(stopped, 3u);
  // A progress check that stops: scan_table succeeds where it stopped.
  ASSERT_TRUE(
      scan_table(
          d.file, d.catalog, d.schema, db.rowmap(t), t, nullptr, nullptr,
          [](void*, const char* stage, uint32_t, uint32_t) { return std::strcmp(stage, "scan_table") != 0 ? 1 : 0; },
          nullptr, 0, 0, &stopped, nullptr)
          .ok());
  // The progress check returns 0 for the stage named scan_table, which means stop. One page has
  // been counted by then, and the status is still ok.
  EXPECT_EQ(stopped, 1u);
}

TEST(Scans, AnEmptyTableAndAnIdColumnInIntegerOrder) {
  RowDb db;
  const uint16_t t = add_table(db.d(), "empty", kIdRuleManual, {{"id", 1}});
  Database& d = db.d();
  // The counters start at 7 so that the zeros checked below must have been written by the scan.
  uint32_t next = 7;
  uint32_t total = 7;
  bool called = false;
  ASSERT_TRUE(scan_table(
                  d.file, d.catalog, d.schema, db.rowmap(t), t,
                  [](void* user, uint64_t, const uint8_t*, uint32_t) {
                    *static_cast<bool*>(user) = true;
                    return true;
                  },
                  &called, nullptr, nullptr, 0, 0, &next, &total)
                  .ok());
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_FALSE(called);
  ASSERT_TRUE(db.append(t, {u64_cell(9)}).status.ok());
  ASSERT_TRUE(db.append(t, {u64_cell(10)}).status.ok());
  const Bytes nine = u64_cell(9).bytes;
  Outcome<RowNumberList> out = scan_raw(d.file, d.catalog, d.schema, db.rowmap(t), t, 0, ScanComparison::greater,
                                        nine.data(), 8, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(out.status.ok());
  // Row numbers start at 0, so the row with id 10 is row 1; the row with id 9 equals the operand
  // and is left out.
  ASSERT_EQ(out.value.count, 1u);
  EXPECT_EQ(out.value.rows[0], 1u);
  row_list_free(&out.value);
}

// Lines starting with P are points, the others are queries, and each query prints one character
// per point in input order. Box bounds are inclusive and do not wrap around. The radius test takes
// the sine of half the longitude difference: for 179.9 against -179.95 that is the sine of about
// 180 degrees, close to zero, so points across the antimeridian count as near.
constexpr const char* kGeoScript = R"PY(
import sys, math
R = 0.017453292519943295
lines = open(sys.argv[1]).read().split('\n')
pts, qs = [], []
for line in lines:
    t = line.split()
    if not t: continue
    if t[0] == 'P': pts.append((float(t[1]), float(t[2])))
    else: qs.append((t[0], [float(x) for x in t[1:]]))
for kind, a in qs:
    out = []
    for lat, lon in pts:
        if kind == 'B':
            ok = a[0] <= lat <= a[1] and a[2] <= lon <= a[3]
        else:
            lat0, lon0, r = a
            s1 = math.sin((lat - lat0) * R * 0.5)
            s2 = math.sin((lon - lon0) * R * 0.5)
            h = s1 * s1 + math.cos(lat0 * R) * math.cos(lat * R) * s2 * s2
            ok = 12742 * math.asin(math.sqrt(h)) <= r
        out.append('1' if ok else '0')
    print(''.join(out))
)PY";

// Stores points, asks Python and the scans the same questions and compares the answers as strings
// of 0 and 1. Rows are appended in the order of points and none are removed, so a row number is
// also an index into points.
TEST(GeoScans, BoxAndRadiusAgreeWithPythonHaversine) {
  RowDb db;
  const uint16_t t = add_table(db.d(), "places", kIdRuleNone, {{"g", 13}, {"pad", 7}});
  std::mt19937 rng(4);
  std::vector<std::pair<double, double>> points = {{10, 20},     {10, 30}, {20, 20},  {15, 25},  {0, 179.95},
                                                   {0, -179.95}, {0, 180}, {0, -180}, {89.9, 0}, {-89.9, 0}};
  for (int i = 0; i < 200; ++i) {
    points.push_back(
        {std::uniform_real_distribution<double>(-90, 90)(rng), std::uniform_real_distribution<double>(-180, 180)(rng)});
  }
  for (int i = 0; i < 40; ++i) {  // a cloud around a centre so radius searches find rows
    points.push_back({48.0 + std::uniform_real_distribution<double>(-1, 1)(rng),
                      11.0 + std::uniform_real_distribution<double>(-1.5, 1.5)(rng)});
  }
  std::vector<std::string> input;
  for (const auto& [lat, lon] : points) {
    ASSERT_TRUE(db.append(t, {geo(lat, lon), text("p")}).status.ok());
    char line[80];
    // Seventeen significant digits carry a double through text unchanged, so Python judges the
    // very values that were stored.
    std::snprintf(line, sizeof line, "P %.17g %.17g", lat, lon);
    input.push_back(line);
  }
  // This row without a point gets the number points.size(), so as_flags reports it if a scan ever
  // returns it.
  ASSERT_TRUE(db.append(t, {empty(), text("no point")}).status.ok());
  // Bounds are lowest and highest latitude, then lowest and highest longitude. The second box
  // covers the whole range, the third ends at 180 and must leave out -179.95, and the last is the
  // single point (15, 25).
  const std::vector<std::array<double, 4>> boxes = {
      {10, 20, 20, 30}, {-90, 90, -180, 180}, {-1, 1, 179, 180}, {40, 55, 0, 20}, {15, 15, 25, 25}};
  const std::vector<std::array<double, 3>> circles = {
      {48, 11, 50}, {48, 11, 120}, {0, 179.9, 30}, {10, 20, 1}, {-30, -60, 2000}};
  for (const auto& b : boxes) {
    char line[120];
    std::snprintf(line, sizeof line, "B %.17g %.17g %.17g %.17g", b[0], b[1], b[2], b[3]);
    input.push_back(line);
  }
  for (const auto& c : circles) {
    char line[120];
    std::snprintf(line, sizeof line, "R %.17g %.17g %.17g", c[0], c[1], c[2]);
    input.push_back(line);
  }
  const std::vector<std::string> want = oracle::run_python("geo", kGeoScript, input);
  // Answers come in the order of the queries, boxes first, so circle i is found at boxes.size() +
  // i.
  ASSERT_EQ(want.size(), boxes.size() + circles.size());
  Database& d = db.d();
  // Turns a result into the script's format and frees the list. A row number out of range is
  // reported but not used as an index.
  auto as_flags = [&](Outcome<RowNumberList>& out) {
    std::string flags(points.size(), '0');
    EXPECT_TRUE(out.status.ok());
    for (uint32_t i = 0; i < out.value.count; ++i) {
      EXPECT_LT(out.value.rows[i], points.size());
      if (out.value.rows[i] < points.size()) flags[out.value.rows[i]] = '1';
    }
    row_list_free(&out.value);
    return flags;
  };
  uint32_t matched = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    Outcome<RowNumberList> out = scan_geo_box(d.file, d.catalog, d.schema, db.rowmap(t), t, 0, boxes[i][0], boxes[i][1],
                                              boxes[i][2], boxes[i][3], nullptr, nullptr, 0);
    const std::string flags = as_flags(out);
    EXPECT_EQ(flags, want[i]) << "box " << i;
    matched += static_cast<uint32_t>(std::count(flags.begin(), flags.end(), '1'));
  }
  for (size_t i = 0; i < circles.size(); ++i) {
    Outcome<RowNumberList> out = scan_geo_radius(d.file, d.catalog, d.schema, db.rowmap(t), t, 0, circles[i][0],
                                                 circles[i][1], circles[i][2], nullptr, nullptr, 0);
    const std::string flags = as_flags(out);
    EXPECT_EQ(flags, want[boxes.size() + i]) << "circle " << i;
    matched += static_cast<uint32_t>(std::count(flags.begin(), flags.end(), '1'));
  }
  // Agreement on empty answers would prove nothing. The box over the whole range accounts for 250
  // matches, one for each point, so more than 50 must come from the other searches.
  EXPECT_GT(matched, 300u);
  // The edge point of a box matches; a circle reaches across the antimeridian.
  EXPECT_EQ(want[0][0], '1');
  // The third circle is centred at longitude 179.9: point 5 at -179.95 lies 0.15 degrees away
  // across the line, and point 4 at 179.95 lies 0.05 degrees away on the near side.
  EXPECT_EQ(want[boxes.size() + 2][5], '1');
  EXPECT_EQ(want[boxes.size() + 2][4], '1');
  // All 250 points lie in this box, so a count of one can only come from the limit passed last.
  Outcome<RowNumberList> limited = scan_geo_box(d.file, d.catalog, d.schema, db.rowmap(t), t, 0, -90, 90, -180, 180,
                                                nullptr, nullptr, 1);
  EXPECT_EQ(limited.value.count, 1u);
  row_list_free(&limited.value);
}

}  // namespace
}  // namespace zeq
