// The cell store's rules one by one: the parsers' edge cases, the bad-value
// policies, nulls in new and updated rows, doubles into text, vectors and
// blobs, and the number-overflow message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>
#include <string>

#include "import_support.h"
#include "loader/frame/cell_parsers.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

TEST(CellParsers, IdsAndIntegers) {
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that built the positive
  // value first and then negated it would overflow here. The next line is that same magnitude
  // without the sign and must fail.
  EXPECT_EQ(parse_int64("-9223372036854775808", 20).value, INT64_MIN);
  EXPECT_FALSE(parse_int64("9223372036854775808", 19).status.ok());
  EXPECT_EQ(parse_int64("+42", 3).value, 42);
  // The whole text has to be the number: a lone sign, a blank on either side or anything left
  // after the digits is a conversion error.
  for (const char* bad : {"", "-", "+", "1.0", " 1", "1 ", "0x10"}) {
    EXPECT_EQ(parse_int64(bad, std::strlen(bad)).status.code, ErrorCode::conversion_error) << bad;
  }
}

TEST(CellParsers, FloatsZonesAndTimes) {
  EXPECT_EQ(parse_float("2.5e3", 5).value, 2500.0);
  EXPECT_EQ(parse_float("-.5", 3).value, -0.5);
  // Out-of-range exponents are not errors for this parser: too large gives infinity and too small
  // gives zero.
  EXPECT_TRUE(std::isinf(parse_float("1e800", 5).value));
  EXPECT_EQ(parse_float("1e-800", 6).value, 0.0);
  EXPECT_FALSE(parse_float("1e", 2).status.ok());  // the "e" is not consumed, so the text is not whole
  // A failed read still carries a value, NaN, so a caller that ignores the status doesn't get a
  // plausible number.
  EXPECT_TRUE(std::isnan(parse_float("x", 1).value));
  // Offsets come back in signed seconds: 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(parse_utc_offset("+05:30", 6).value, 19800);
  EXPECT_EQ(parse_utc_offset("-0800", 5).value, -28800);
  EXPECT_EQ(parse_utc_offset("+14", 3).value, 50400);
  // In turn: hours past 14, minutes past 59, no sign, one hour digit, one minute digit, three
  // minute digits.
  for (const char* bad : {"+15", "+05:60", "05:00", "+5", "+05:0", "+05:000"}) {
    EXPECT_FALSE(parse_utc_offset(bad, std::strlen(bad)).status.ok()) << bad;
  }
  const ZoneSplit none = split_tz_suffix("2024-03-05", 10);  // no ":" no zone, its dashes included
  EXPECT_FALSE(none.zone);
  // Hours need two digits and stop at 23, so 24:00:00 is refused rather than read as the end of
  // the day.
  EXPECT_EQ(parse_time_cell("23:59:59", 8).value.second, 59u);
  EXPECT_FALSE(parse_time_cell("24:00:00", 8).status.ok());
  EXPECT_FALSE(parse_time_cell("1:00:00", 7).status.ok());
}

// An imported number must be the double the same text gives in a statement:
// strtod's correctly rounded reading, bit for bit, including the long and
// many-digit forms where a digit-by-digit product drifts by a few ulp.
TEST(CellParsers, FloatsReadAsStrtodDoes) {
  // A fixed seed keeps the generated texts the same from run to run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // Chosen for hard rounding: 9007199254740993 is 2^53 + 1, exactly halfway between two doubles,
  // and 4.9e-324 and 5e-310 lie in the subnormal range, where precision shrinks.
  std::vector<std::string> texts = {"0.1",
                                    "0.3",
                                    "1.7976931348623157e308",
                                    "2.2250738585072014e-308",
                                    "4.9e-324",
                                    "123456789012345678901234567890",
                                    "0.000000000000000000001234",
                                    "9007199254740993",
                                    "1e22",
                                    "1e23",
                                    "-0",
                                    "+7.25",
                                    "5e-310"};
  char buffer[64];
  for (int i = 0; i < 20000; ++i) {
    double value = 0;
    const uint64_t bits = random();
    // Random bits rather than random values spread the doubles over the whole exponent range.
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaN would print as words, which the grammar refuses.
    if (!std::isfinite(value)) continue;
    // One to twenty digits, so some texts are too short to identify the double they came from and
    // others are longer than the seventeen that suffice. That is harmless, as the expected value
    // is read from the text and not taken from `value`.
    const int digits = 1 + static_cast<int>(random() % 20);
    std::snprintf(buffer, sizeof buffer, i % 2 ? "%.*e" : "%.*g", digits, value);
    texts.emplace_back(buffer);
    // Adds plain decimals without an exponent, from 0 up to about 100,301, with 0 to 11 places.
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(random() % 12),
                  static_cast<double>(random() % 100000000) / 997.0);
    texts.emplace_back(buffer);
  }
  for (const std::string& text : texts) {
    const double expected = std::strtod(text.c_str(), nullptr);
    const Outcome<double> read = parse_float(text.data(), text.size());
    ASSERT_TRUE(read.status.ok()) << text;
    // Compares bytes because `==` would accept 0.0 for "-0" and lose the sign.
    ASSERT_EQ(std::memcmp(&read.value, &expected, sizeof expected), 0) << text;
    // The point parser must read coordinates just as `parse_float` does. Texts such as 1e22 have
    // to succeed here, so limiting latitude and longitude to their ranges can't be done in
    // `parse_geo_point`.
    const std::string point = "POINT(" + text + " " + text + ")";
    const Outcome<GeoPoint> geo = parse_geo_point(point.data(), point.size());
    ASSERT_TRUE(geo.status.ok()) << point;
    ASSERT_EQ(std::memcmp(&geo.value.longitude, &expected, sizeof expected), 0) << point;
  }
  // The grammar stays this reader's: no blanks, hexadecimal or words.
  for (const char* bad : {" 1", "0x10", "inf", "nan", "1.5 ", ".", "+", "--1"}) {
    EXPECT_FALSE(parse_float(bad, std::strlen(bad)).status.ok()) << bad;
  }
}

TEST(CellParsers, VectorsHexAndBase64) {
  float v[4];
  // Blanks are allowed around the brackets and around the commas, and the result is the number of
  // elements written.
  EXPECT_EQ(parse_vector(" [1, 2.5 ,-3] ", 14, v, 4).value, 3u);
  EXPECT_EQ(v[1], 2.5f);
  // An empty vector parses, with a count of 0. Turning it down is left to the store, as the test
  // with `empty_vector` shows.
  EXPECT_EQ(parse_vector("[]", 2, v, 4).value, 0u);
  // Five well-formed elements for four places report a size error, which keeps it apart from the
  // malformed texts below.
  EXPECT_EQ(parse_vector("[1,2,3,4,5]", 11, v, 4).status.code, ErrorCode::buffer_too_small);
  EXPECT_EQ(parse_vector("[1 2]", 5, v, 4).status.code, ErrorCode::conversion_error);
  EXPECT_EQ(parse_vector("[1] x", 5, v, 4).status.code, ErrorCode::conversion_error);
  uint8_t out[8];
  // Two digits make a byte, so an odd count can't be decoded. Letter case is free, even within one
  // pair, as `Ff` shows.
  EXPECT_EQ(decode_hex("abc", 3, out, 8).status.code, ErrorCode::conversion_error);
  EXPECT_EQ(decode_hex("0aFf", 4, out, 8).value, 2u);
  EXPECT_EQ(out[1], 0xFF);
  // Twenty digits are ten bytes, two more than the buffer takes.
  EXPECT_EQ(decode_hex("00112233445566778899", 20, out, 8).status.code, ErrorCode::buffer_too_small);
  ASSERT_EQ(decode_base64("QUJD", 4, out, 8).value, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
  // `QQ==` gives one byte and `QUI=` two, hence 3.
  EXPECT_EQ(decode_base64("QQ==QUI=", 8, out, 8).value, 3u);  // a closed group may stand anywhere
  // The failing forms are an incomplete group of three characters, padding with data after it in
  // the same group, and `-`, which belongs to the URL variant of the alphabet.
  EXPECT_EQ(decode_base64("QUJ", 3, out, 8).status.code, ErrorCode::conversion_error);
  EXPECT_EQ(decode_base64("Q=JD", 4, out, 8).status.code, ErrorCode::conversion_error);
  EXPECT_EQ(decode_base64("QU-D", 4, out, 8).status.code, ErrorCode::conversion_error);
}

TEST(CellParsers, NumberOverflowMessage) {
  char message[512];
  // Returns true only when it has an overflow to explain, and then fills the message. Seventeen
  // digits with no trailing zero are one too many.
  EXPECT_TRUE(format_number_overflow(message, sizeof message, "csv", 1, 3, 0, "12345678901234567", 17, "price"));
  EXPECT_STREQ(message,
               "csv import: \"12345678901234567\" in column \"price\": more than 16 significant digits \xe2\x80\x94 a "
               "number holds 16 exactly; nothing is rounded - import stopped (load the column as text: column spec "
               "type = text, zeq import --type price=text)");
  // Nineteen digits, but the last three are zeros, so sixteen significant ones remain and there is
  // nothing to report.
  EXPECT_FALSE(format_number_overflow(message, sizeof message, "csv", 1, 3, 0, "1234567890123456000", 19, "p"));
  EXPECT_TRUE(format_number_overflow(message, sizeof message, "csv", 1, 3, 0, "1e999", 5, "p"));
  EXPECT_NE(std::string(message).find("past the range of a number"), std::string::npos);
  // An integer source passes its value in place of the text, and the same digit rule applies: 17
  // digits are reported, 16 followed by three zeros are not.
  EXPECT_TRUE(format_number_overflow(message, sizeof message, "xlsx", 1, 1, 12345678901234567, nullptr, 0, "p"));
  EXPECT_FALSE(format_number_overflow(message, sizeof message, "xlsx", 1, 1, 1234567890123456000, nullptr, 0, "p"));
  // The text that was reported above gives no message once the type code is 7 instead of 1.
  EXPECT_FALSE(format_number_overflow(message, sizeof message, "csv", 7, 3, 0, "12345678901234567", 17, "p"));
  EXPECT_STREQ(spec_type_name(11), "datetime");
  // An unknown code still yields a name instead of a null pointer or an empty string.
  EXPECT_STREQ(spec_type_name(99), "vector");
}

// Gives each test a new database with one table. A test starts a row with `row_create_impl` or
// `row_edit_impl`, fills cells through `put`, finishes with the insert or update call, and checks
// the result with `last_row`. Columns are addressed by position: n 0, s 1, tm 2, x 3, b 4.
class CellStoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("rules.zeq");
    h_ = create_impl(path_.c_str());
    ASSERT_NE(h_, nullptr);
    ASSERT_GE(exec(h_, "table/create t [n: number  s: text  tm: time  x: text  b: blob]").result, 0) << h_->message;
    store_.handle = h_;
    // The store gets pointers to arrays that the fixture owns, so they stay valid for as long as
    // the store does.
    store_.blob_buffer = blob_;
    store_.vector_buffer = floats_;
  }
  void TearDown() override { close_impl(h_); }

  // Column and type code are independent arguments, so one column can be driven under several
  // types: `s` is filled as type 4 and as type 7, and `x`, a text column, is offered a vector.
  CellResult put(int32_t column, uint8_t type, const SourceValue& v, int32_t encoding = 0) {
    CellTarget t;
    t.column = column;
    t.type = type;
    t.blob_encoding = encoding;
    t.clear_on_null = clear_on_null_;
    return store_import_cell(store_, t, v);
  }
  // Keeps a pointer into `s` and copies nothing, so the string must outlive the `put` that uses
  // the value. A temporary written inside the `put` call lasts just long enough; a value kept in a
  // variable needs a named string behind it.
  static SourceValue text(const std::string& s) {
    SourceValue v;
    v.kind = SourceKind::text;
    v.data = s.c_str();
    v.length = s.size();
    return v;
  }
  // Returns the last row of the query, columns joined by `|` and null shown as `~`, or an empty
  // string when the table has no rows.
  std::string last_row(const char* show) {
    std::vector<std::string> rows = query_rows(h_, std::string("from t show [") + show + "]");
    return rows.empty() ? "" : rows.back();
  }

  ScratchDir dir_;
  std::string path_;
  DatabaseHandle* h_ = nullptr;
  CellStore store_;
  uint8_t blob_[kCellBlobBytes];
  float floats_[kCellVectorFloats];
  // Copied into the target on each `put`, so a test can change it between two cells.
  uint8_t clear_on_null_ = 1;
};

TEST_F(CellStoreRules, DoublesIntoTextReadBack) {
  SourceValue v;
  v.kind = SourceKind::real;
  v.real = 0.1;
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  ASSERT_EQ(put(1, 7, v), CellResult::stored);
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  // The text is the short form that reads back as the same double, not its full binary expansion
  // 0.1000000000000000055. One third needs sixteen digits.
  EXPECT_EQ(last_row("s"), "0.1");
  v.real = 1.0 / 3.0;
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  ASSERT_EQ(put(1, 7, v), CellResult::stored);
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  EXPECT_EQ(last_row("s"), "0.3333333333333333");
}

TEST_F(CellStoreRules, TimeZonesAreIgnoredAndVectorsNeedTheirLength) {
  const std::string time = "10:20:30+05:00", empty_vector = "[]";
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  // The offset is accepted but not applied: the cell stays 10:20:30 and is not moved to 05:20:30.
  ASSERT_EQ(put(2, 9, text(time)), CellResult::stored);
  EXPECT_EQ(put(3, 16, text(empty_vector)), CellResult::fail);  // refused before any cell is set
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  EXPECT_EQ(last_row("tm"), "10:20:30");
}

TEST_F(CellStoreRules, BadValuePolicies) {
  const std::string long_text(2000, '7'), word = "many";
  store_.policy = 1;
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  // Under policy 1 the caller is told to drop the row, and the cell isn't counted as replaced: the
  // counter reads 1 only after the next `put`.
  EXPECT_EQ(put(0, 1, text(word)), CellResult::skip_row);
  store_.policy = 2;
  EXPECT_EQ(put(0, 1, text(word)), CellResult::stored);
  EXPECT_EQ(store_.replaced_cells, 1u);
  store_.policy = 3;
  EXPECT_EQ(put(0, 1, text(long_text)), CellResult::stored);  // not a text column: null
  // With widening off, text longer than its declared type is a bad value, so the policy decides.
  // Policy 3 keeps the 40 characters, since the column can hold text, whereas the number column
  // above became null.
  store_.text_widening = 0;
  EXPECT_EQ(put(1, 4, text(std::string(40, 'x'))), CellResult::stored);  // past text16: kept as it is
  // One replacement under policy 2 and two under policy 3, whether the cell ended as null or as
  // kept text.
  EXPECT_EQ(store_.replaced_cells, 3u);
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  EXPECT_EQ(last_row("n s"), "~|" + std::string(40, 'x'));
  store_.policy = 0;
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  // Seventeen characters are one past the limit.
  EXPECT_EQ(put(1, 4, text(std::string(17, 'x'))), CellResult::fail);  // past text16 without widening
  // A bad value fails without setting an error code, so callers have to look at the result and not
  // only at this field.
  EXPECT_EQ(store_.error_code, 0);
}

TEST_F(CellStoreRules, InvalidUtf8IsABadValueWhateverTheReader) {
  // The byte C3 opens a two-byte sequence and needs a continuation byte from 80 to BF next; `(` is
  // 28.
  const std::string bad = "ab\xc3(";
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  EXPECT_EQ(put(1, 7, text(bad)), CellResult::fail);
  SourceValue bytes = text(bad);
  // Same bytes, but labelled as raw. The check must depend on the target type and not on the
  // source kind, so a text column refuses them either way.
  bytes.kind = SourceKind::bytes;
  EXPECT_EQ(put(1, 7, bytes), CellResult::fail);
  EXPECT_EQ(put(4, 14, bytes), CellResult::stored);  // a blob takes any bytes
  store_.policy = 3;
  // Policy 3 keeps over-long text but can't keep this, as the column would then hold invalid
  // UTF-8.
  EXPECT_EQ(put(1, 7, text(bad)), CellResult::stored);  // replaced by null, never kept
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  EXPECT_EQ(last_row("s"), "~");
}

TEST_F(CellStoreRules, NullsInUpdatedRows) {
  ASSERT_GE(exec(h_, "insert t [n: 5 s: \"kept\"]").result, 0);
  // A default-constructed value acts as null.
  SourceValue null;
  // With the flag at 0 a null source counts as stored yet leaves the existing cell alone, so
  // "kept" survives the update. With 1, further down, the same null clears it. Column `n` is not
  // touched in either edit and keeps its 5.
  clear_on_null_ = 0;
  ASSERT_TRUE(row_edit_impl(*h_, "t", 0).ok());
  ASSERT_EQ(put(1, 7, null), CellResult::stored);
  ASSERT_TRUE(update_row_impl(*h_, 0).ok());
  EXPECT_EQ(last_row("n s"), "5|kept");
  clear_on_null_ = 1;
  ASSERT_TRUE(row_edit_impl(*h_, "t", 0).ok());
  ASSERT_EQ(put(1, 7, null), CellResult::stored);
  ASSERT_TRUE(update_row_impl(*h_, 0).ok());
  EXPECT_EQ(last_row("n s"), "5|~");
}

TEST_F(CellStoreRules, BlobsByEncoding) {
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  // Encoding 2 reads hex, where three digits are an odd count; encoding 3 reads base64. The two
  // refused values leave the row usable, and the third fills the same cell.
  EXPECT_EQ(put(4, 14, text("abc"), 2), CellResult::fail);
  EXPECT_EQ(put(4, 14, text(std::string(16382, 'a')), 2), CellResult::fail);  // 8,191 bytes
  EXPECT_EQ(put(4, 14, text("QUJD"), 3), CellResult::stored);
  ASSERT_TRUE(insert_row_impl(*h_).status.ok());
  int32_t state = 0;
  ASSERT_TRUE(read_row_impl(*h_, "t", 0).ok());
  uint8_t out[8];
  Outcome<uint32_t> got = get_blob_impl(*h_, 4, out, sizeof out, &state);
  ASSERT_TRUE(got.status.ok());
  // Blob bytes have no terminator, so the string is built from the returned length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got.value), "ABC");
}

}  // namespace
}  // namespace zeq::importtest
