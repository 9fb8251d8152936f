// The JSON cell writer: its forms as a table, numbers checked against
// Python's decimal (raw when the shortest double text of at most 16 digits
// gives the number back, else quoted),
// zone-shifted datetimes against Python's datetime, blobs against binascii
// and the ISO durations against a reference formatter over timedelta.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/status.h"
#include "python_oracle.h"
#include "query/json_cells.h"

namespace zeq::test {
namespace {

// Runs one cell through a fresh writer and returns its text, so no state carries over from cell to
// cell. The defaults ask for no text limit from the caller, the shortest number form and no link
// handling. The cut pointer may stay null, as it does in the tests that don't count cuts.
std::string written(const ResultCell& cell, int32_t max_text = 0, int32_t decimals = -1, bool link = false,
                    uint64_t* cut = nullptr) {
  // The longest text written here is a blob cut at 8,192 bytes: 16,384 hex digits and two quotes,
  // 16,386 bytes in all. A longer sample form needs a larger buffer.
  char buffer[20000];
  JsonWriter w;
  json_writer_init(w, buffer, sizeof(buffer));
  json_write_cell(w, cell, max_text, cut, decimals, link);
  // The text is copied into a string because the buffer it was written to ends with this call.
  return std::string(json_text(w));
}

// State 0 marks a cell that carries a value. The form table also covers a cell left as
// constructed, expected as null, and state 2, expected as {}.
ResultCell cell_of(const Value& v) {
  ResultCell c;
  c.state = 0;
  c.value = v;
  return c;
}
// The payload is the 64-bit decimal word itself, not a converted integer or double.
ResultCell number_cell(Decimal64 d) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = d;
  return cell_of(v);
}
// The payload holds the byte count, so the bytes may contain zeros, as the blob sample does in its
// first byte. Callers must pass the exact length without the literal's closing zero.
ResultCell text_cell(const char* bytes, size_t n, ValueKind kind = ValueKind::text) {
  Value v;
  v.kind = kind;
  v.payload = n;
  value_set_bytes(v, bytes);
  return cell_of(v);
}
// json_column_type adds members to an object that is already open, so the braces are written
// around it here.
std::string types_of(uint32_t code) {
  char buffer[256];
  JsonWriter w;
  json_writer_init(w, buffer, sizeof(buffer));
  json_begin_object(w);
  json_column_type(w, code);
  json_end_object(w);
  return std::string(json_text(w));
}

TEST(JsonCells, FormsOfTheCellWriter) {
  // The session offset belongs to the thread and another test in this file changes it, so the
  // forms are checked from a known zero.
  set_thread_session_offset(0);
  ResultCell none;
  ResultCell empty;
  empty.state = 2;
  Value id;
  id.kind = ValueKind::row_id;
  id.payload = 42;
  Value yes;
  yes.kind = ValueKind::boolean;
  yes.payload = 1;
  Value geo;
  geo.kind = ValueKind::geo_point;
  // The payload is the bit pattern of the latitude and data that of the longitude. GeoJSON puts
  // longitude first, so 47.5 is expected second in the coordinates.
  geo.payload = std::bit_cast<uint64_t>(47.5);
  geo.data = std::bit_cast<uint64_t>(8.25);
  Value interval;
  interval.kind = ValueKind::interval;
  // Intervals are counted in nanoseconds: 5,400 seconds are 90 minutes, expected as PT1H30M.
  interval.payload = static_cast<uint64_t>(int64_t{5400} * 1000000000);
  const char kLink[] = "[3 7 12]";
  const char kCut[] = "ab\xC3\xA9xy";  // the third and fourth bytes are one character
  const char kBlob[] = "\x00\x01\xab\xff\x10\x20\x30\x40\x50\x60";
  const Decimal64 nan = decimal64_from_double(std::nan(""));
  const Decimal64 minus_inf = decimal64_from_double(-INFINITY);
  struct Case {
    ResultCell cell;
    // A limit on the text, 0 for none. A limit of 3 falls inside the two-byte character of kCut
    // and drops all of it, leaving "ab"; 4 keeps it; 6 is the full length and cuts nothing. For a
    // blob the limit counts hex digits: 7 leaves room for three whole bytes, "0001ab".
    int32_t max_text;
    // A count of places pads the number, so 5 with 2 places is 5.00; -1 asks for the shortest
    // form.
    int32_t decimals;
    // As a link, a bracketed list of ids becomes a JSON array. A list without its closing bracket
    // still gives its ids, "[1 2 " becoming [1,2], but a lone "[" has no id and stays a string.
    bool link;
    const char* expected;
    uint64_t cuts;
  } cases[] = {
      {none, 0, -1, false, "null", 0},
      {empty, 0, -1, false, "{}", 0},
      {cell_of(id), 0, -1, false, "42", 0},
      {cell_of(yes), 0, -1, false, "true", 0},
      {number_cell(decimal64_from_parts(0, 5, -1)), 0, -1, false, "0.5", 0},
      {number_cell(decimal64_from_parts(0, 9007199254740993ull, 0)), 0, -1, false, "\"9007199254740993\"", 0},
      {number_cell(decimal64_from_parts(0, 5, 0)), 0, 2, false, "5.00", 0},
      {number_cell(decimal64_from_parts(1, 25, -1)), 0, -1, false, "-2.5", 0},
      {number_cell(nan), 0, -1, false, "\"NaN\"", 0},
      {number_cell(minus_inf), 0, -1, false, "\"-Infinity\"", 0},
      {number_cell(decimal64_from_double(INFINITY)), 0, -1, false, "\"Infinity\"", 0},
      {text_cell(kLink, 8), 0, -1, true, "[3,7,12]", 0},
      {text_cell(kLink, 8), 0, -1, false, "\"[3 7 12]\"", 0},
      {text_cell("[", 1), 0, -1, true, "\"[\"", 0},
      {text_cell("[1 2 ", 5), 0, -1, true, "[1,2]", 0},
      {text_cell(kCut, 6), 3, -1, false, "\"ab\"", 1},
      {text_cell(kCut, 6), 4, -1, false, "\"ab\xC3\xA9\"", 1},
      {text_cell(kCut, 6), 6, -1, false, "\"ab\xC3\xA9xy\"", 0},
      {text_cell("q\"\n", 3), 0, -1, false, "\"q\\\"\\n\"", 0},
      {text_cell(kBlob, 10, ValueKind::blob), 7, -1, false, "\"0001ab\"", 1},
      {text_cell(kBlob, 10, ValueKind::blob), 0, -1, false, "\"0001abff102030405060\"", 0},
      {cell_of(geo), 0, -1, false, "{\"type\":\"Point\",\"coordinates\":[8.25,47.5]}", 0},
      {cell_of(interval), 0, -1, false, "\"PT1H30M\"", 0},
      {cell_of(make_date_value(julian_day_of(2024, 2, 29))), 0, -1, false, "\"2024-02-29\"", 0},
      {cell_of(make_time_value(9, 5, 7)), 0, -1, false, "\"09:05:07\"", 0},
  };
  int index = 0;
  for (const Case& k : cases) {
    // Starts at zero for each row, so the count compared is what this one cell added.
    uint64_t cuts = 0;
    EXPECT_EQ(written(k.cell, k.max_text, k.decimals, k.link, &cuts), k.expected) << "case " << index;
    EXPECT_EQ(cuts, k.cuts) << "case " << index;
    ++index;
  }
}

// Pins the members written for a column's type code. Several codes share the plain string form,
// and code 100 gives a computed mark in place of a type.
TEST(JsonCells, ColumnTypeMembers) {
  struct Case {
    uint32_t code;
    const char* expected;
  } cases[] = {
      {0, "{\"type\":\"array\",\"format\":\"id\"}"},
      {1, "{\"type\":\"number\"}"},
      {2, "{\"type\":\"string\"}"},
      {3, "{\"type\":\"boolean\"}"},
      {6, "{\"type\":\"string\"}"},
      {8, "{\"type\":\"string\",\"format\":\"date\"}"},
      {9, "{\"type\":\"string\",\"format\":\"time\"}"},
      {11, "{\"type\":\"string\",\"format\":\"date-time\"}"},
      {13, "{\"type\":\"object\",\"format\":\"geojson\"}"},
      {14, "{\"type\":\"string\",\"contentEncoding\":\"base16\"}"},
      {16, "{\"type\":\"string\"}"},
      {100, "{\"computed\":true}"},
  };
  for (const Case& k : cases) EXPECT_EQ(types_of(k.code), k.expected) << k.code;
  char buffer[128];
  JsonWriter w;
  json_writer_init(w, buffer, sizeof(buffer));
  json_begin_object(w);
  json_value_kind_type(w, ValueKind::interval);
  // The kind none must add nothing: the expected object holds the interval's members alone, with
  // no stray comma after them.
  json_value_kind_type(w, ValueKind::none);
  json_end_object(w);
  EXPECT_EQ(json_text(w), "{\"type\":\"string\",\"format\":\"duration\"}");
}

TEST(JsonCells, NumbersAgainstPythonDecimal) {
  // A fixed seed gives the same draws on each run, so a failing line can be met again.
  std::mt19937_64 random(29);
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 400; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    uint64_t coefficient = 0;
    for (int d = 0; d < digits; ++d) coefficient = coefficient * 10 + random() % 10;
    // Seventeen digits can pass the 16-digit limit of a coefficient. One division is enough, since
    // the largest draw, seventeen nines, becomes sixteen nines.
    if (coefficient > 9999999999999999ull) coefficient /= 10;
    const int32_t exponent = static_cast<int32_t>(random() % 41) - 20;
    const uint32_t sign = random() % 2;
    const Decimal64 d = decimal64_from_parts(sign, coefficient, exponent);
    char text[64];
    decimal64_format(&d, text, sizeof(text));
    // The script echoes this text, bare or in quotes, so the comparison covers the digits as well
    // as the choice to quote.
    lines.push_back(text);
    ours.push_back(written(number_cell(d)));
  }
  // The script takes the nearest double, reads its shortest text back and compares it with the
  // number. Python writes whole doubles with a final ".0", which counts as a digit:
  // 9007199254740992.0 has 17, so it is formatted again with 16 before the comparison.
  const std::string script =
      "import sys, decimal, math\n"
      "decimal.getcontext().prec = 60\n"
      "for line in open(sys.argv[1]):\n"
      "    t = line.strip()\n"
      "    d = decimal.Decimal(t)\n"
      "    x = float(d)\n"
      "    shortest = decimal.Decimal(repr(x)) if math.isfinite(x) else d\n"
      "    digits = len(shortest.as_tuple().digits)\n"
      "    back = shortest if digits <= 16 else decimal.Decimal(format(x, '.16g'))\n"
      "    print(t if math.isfinite(x) and back == d else '\"' + t + '\"')\n";
  const std::vector<std::string> expected = python_lines(script, lines);
  // This must stop the test: the loop below indexes expected by our count and would read past its
  // end if the script printed fewer lines.
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << lines[i];
}

// The quick number text is the general formatter's, shortest and with
// every count of places, wherever it answers: a table of edge words (zeros
// of both signs and many exponents, trailing zeros, the widest coefficient,
// the exponent bounds, the words it must refuse) and random words.
TEST(JsonCells, QuickDecimalTextIsTheGeneralFormatters) {
  // Packs the sign into bit 63, the biased exponent from bit 53 up and the coefficient below it.
  // The coefficient must stay under 2^53 or it would run into the exponent. Packing by hand keeps
  // trailing zeros as given, such as coefficient 100 with exponent -2.
  auto word = [](bool negative, int32_t exponent, uint64_t coefficient) {
    return (negative ? uint64_t{1} << 63 : 0) | (static_cast<uint64_t>(exponent + kDecimal64Bias) << 53) | coefficient;
  };
  std::vector<Decimal64> words = {word(false, 0, 0),
                                  word(true, 0, 0),
                                  word(true, -7, 0),
                                  word(false, -32, 0),
                                  word(false, 0, 7),
                                  word(true, -1, 5),
                                  word(false, -2, 13350),
                                  word(false, -2, 100),
                                  word(false, -16, 1),
                                  word(false, -32, 1),
                                  word(true, -33, 1),
                                  word(false, 1, 1),
                                  word(false, -3, 9007199254740991),
                                  word(true, -16, 9007199254740991),
                                  word(false, -15, 1000000000000000),
                                  0x7C00000000000000ull,
                                  0x7800000000000000ull,
                                  0xF800000000000000ull,
                                  0x6C00000000000001ull,
                                  0xEC7FFFFFFFFFFFFFull};
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    // One word in four is raw random bits, so odd encodings turn up too. The rest have exponents
    // from 0 down to -35, with a coefficient under 1,000 when i divides by 3 and up to 2^53 - 1
    // otherwise.
    words.push_back(i % 4 == 0 ? bits
                               : word(bits & 1, -static_cast<int32_t>((bits >> 1) % 36),
                                      (bits >> 8) % (i % 3 == 0 ? 1000 : 9007199254740992ull)));
  }
  // Counts the answers given. Without it the test would pass even if the quick formatter declined
  // every word. There are 20,020 words with 19 settings each, 380,380 tries, and more than 60,060
  // must be answered.
  size_t quick = 0;
  for (const Decimal64 d : words) {
    // -1 stands for the shortest form, compared with decimal64_format; 0 and up are fixed places,
    // compared with decimal64_format_fixed.
    for (int32_t places = -1; places <= 17; ++places) {
      char general[512];
      const uint32_t n = places < 0 ? decimal64_format(&d, general, sizeof general)
                                    : decimal64_format_fixed(&d, places, general, sizeof general);
      char text[40];
      const uint32_t q = quick_decimal_text(d, places, text);
      // A length of 0 means the quick formatter leaves this word to the general one, so there is
      // nothing to compare.
      if (q == 0) continue;
      ++quick;
      EXPECT_EQ(std::string(text, q), std::string(general, n)) << std::hex << d << std::dec << " places " << places;
    }
  }
  // Most plain words take the quick road.
  EXPECT_GT(quick, words.size() * 3);
}

TEST(JsonCells, ZoneShiftedDatetimesAgainstPythonDatetime) {
  std::mt19937 random(7);
  struct Sample {
    int32_t zone;
    Value value;
  };
  std::vector<Sample> samples;
  std::vector<std::string> lines;
  // Offsets in minutes on both sides of zero, some with half hours: 330 is +05:30 and -570 is
  // -09:30. The draw below takes an index modulo 7, so it must change with the length of this
  // list.
  const int32_t zones[] = {0, 60, -60, 330, -570, 840, -720};
  for (int i = 0; i < 200; ++i) {
    const int32_t day = julian_day_of(1900, 1, 1) + static_cast<int32_t>(random() % 80000);
    // Draws one of the kinds numbered 7 to 9. The number goes to the script as it is, where 8
    // means three fraction digits and 9 means nine, so the script depends on these enum values.
    const ValueKind kind = static_cast<ValueKind>(7 + random() % 3);
    const uint32_t fraction = kind == ValueKind::datetime_ms ? random() % 1000 : random() % 1000000000;
    Value v = make_datetime_value(kind, day, random() % 24, random() % 60, random() % 60,
                                  kind == ValueKind::datetime ? 0 : fraction);
    const int32_t zone = zones[random() % 7];
    samples.push_back({zone, v});
    const CivilDate c = civil_date_of_day(day);
    char line[128];
    // The fields are read back from the value rather than from the draws, because C++ doesn't fix
    // the order in which the random() arguments above are evaluated.
    std::snprintf(line, sizeof(line), "%d %d %d %d %u %u %u %u %d", static_cast<int>(kind), c.year, c.month, c.day,
                  value_hour(v), value_minute(v), value_second(v),
                  kind == ValueKind::datetime_ms   ? value_millis(v)
                  : kind == ValueKind::datetime_ns ? value_nanos(v)
                                                   : 0,
                  zone);
    lines.push_back(line);
  }
  // The stored time is shifted by the zone, which may change the day: 23:30 at +60 becomes 00:30
  // of the next. Python's datetime stops at microseconds, so the fraction is appended as text; a
  // shift of whole minutes leaves it unchanged. A zero zone gets no suffix.
  const std::string script =
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    k, y, mo, d, h, mi, s, f, z = map(int, line.split())\n"
      "    t = datetime.datetime(y, mo, d, h, mi, s) + datetime.timedelta(minutes=z)\n"
      "    text = t.strftime('%Y-%m-%dT%H:%M:%S')\n"
      "    if k == 8: text += '.%03d' % f\n"
      "    if k == 9: text += '.%09d' % f\n"
      "    if z != 0:\n"
      "        a = abs(z)\n"
      "        text += '%s%02d:%02d' % ('-' if z < 0 else '+', a // 60, a % 60)\n"
      "    print('\"' + text + '\"')\n";
  const std::vector<std::string> expected = python_lines(script, lines);
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The writer takes the zone from the thread, not from the cell, so it is set before each
    // sample is written.
    set_thread_session_offset(samples[i].zone);
    EXPECT_EQ(written(cell_of(samples[i].value)), expected[i]) << lines[i];
  }
  // Put back to zero so that tests run later on this thread don't inherit the last sample's zone.
  set_thread_session_offset(0);
}

// Whole-second datetimes without a zone, the form large answers are made of,
// over the whole span of four-digit years; an hour byte past 99 (a damaged
// cell) keeps all its digits.
TEST(JsonCells, PlainDatetimesOverEveryYearAgainstPythonDatetime) {
  std::mt19937 random(11);
  std::vector<Value> values;
  std::vector<std::string> lines;
  const int32_t first = julian_day_of(1, 1, 1);
  // Both end days count, hence the + 1; the last day is then first + span - 1.
  const int32_t span = julian_day_of(9999, 12, 31) - first + 1;
  for (int i = 0; i < 300; ++i) {
    // The first four samples alternate between the first and last day, so both ends of the range
    // are tested whatever the random draws give.
    const int32_t day = i < 4 ? (i % 2 == 0 ? first : first + span - 1) : first + static_cast<int32_t>(random() % span);
    Value v = make_datetime_value(ValueKind::datetime, day, random() % 24, random() % 60, random() % 60, 0);
    const CivilDate c = civil_date_of_day(day);
    char line[96];
    std::snprintf(line, sizeof(line), "%d %d %d %u %u %u", c.year, c.month, c.day, value_hour(v), value_minute(v),
                  value_second(v));
    values.push_back(v);
    lines.push_back(line);
  }
  // isoformat pads the year to four digits, so year 1 is 0001, and leaves out the fraction when it
  // is zero.
  const std::string script =
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    y, mo, d, h, mi, s = map(int, line.split())\n"
      "    print('\"' + datetime.datetime(y, mo, d, h, mi, s).isoformat() + '\"')\n";
  const std::vector<std::string> expected = python_lines(script, lines);
  ASSERT_EQ(expected.size(), values.size());
  set_thread_session_offset(0);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(written(cell_of(values[i])), expected[i]) << lines[i];
  Value damaged = make_datetime_value(ValueKind::datetime, julian_day_of(2024, 1, 2), 3, 4, 5, 0);
  // The hour is the payload byte at bits 32 to 39. Only that byte is replaced, so the date,
  // minutes and seconds must still print as before around the 200.
  damaged.payload = (damaged.payload & ~(uint64_t{0xFF} << 32)) | (uint64_t{200} << 32);
  EXPECT_EQ(written(cell_of(damaged)), "\"2024-01-02T200:04:05\"");
}

TEST(JsonCells, BlobsAgainstBinascii) {
  std::mt19937 random(3);
  std::vector<std::string> blobs;
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 8,999, so some blobs pass the 8,192 bytes at which the script cuts.
    // The writer must stop there too, although no limit is passed to it.
    std::string b(random() % 9000, '\0');
    for (char& ch : b) ch = static_cast<char>(random());
    blobs.push_back(b);
    std::string hex;
    // Read as unsigned, since a negative char would widen to a value with more than two hex
    // digits.
    for (unsigned char ch : b) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02X", ch);
      hex += two;
    }
    // An empty blob is sent as a dash, which the script turns back into no bytes.
    lines.push_back(hex.empty() ? "-" : hex);
  }
  const std::string script =
      "import sys, binascii\n"
      "for line in open(sys.argv[1]):\n"
      "    t = line.strip()\n"
      "    b = b'' if t == '-' else binascii.unhexlify(t)\n"
      "    print('\"' + binascii.hexlify(b[:8192]).decode() + '\"')\n";
  const std::vector<std::string> expected = python_lines(script, lines);
  ASSERT_EQ(expected.size(), blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(written(text_cell(blobs[i].data(), blobs[i].size(), ValueKind::blob)), expected[i]);
  }
}

TEST(JsonCells, IsoDurationsAgainstAReferenceOverTimedelta) {
  // Edges of the format: zero is PT0S, a whole day is P1D with no time part, 86,402 seconds are
  // P1DT2S, and a single nanosecond needs all nine places. The magnitude of INT64_MIN doesn't fit
  // in an int64_t.
  std::vector<int64_t> samples = {0,
                                  86400LL * 1000000000,
                                  5400LL * 1000000000,
                                  1500000000,
                                  86402LL * 1000000000,
                                  -7200LL * 1000000000,
                                  1,
                                  INT64_MIN,
                                  INT64_MAX};
  std::mt19937_64 random(11);
  for (int i = 0; i < 200; ++i) {
    // Magnitudes stay under 400 days. Each third sample is cut to whole seconds to reach the form
    // without a fraction, and each second one is negated.
    int64_t x = static_cast<int64_t>(random() % (400LL * 86400 * 1000000000));
    if (i % 3 == 0) x -= x % 1000000000;
    if (i % 2 == 0) x = -x;
    samples.push_back(x);
  }
  std::vector<std::string> lines;
  for (int64_t s : samples) lines.push_back(std::to_string(s));
  // Python's integers have no upper bound, so abs holds for INT64_MIN as well. Days are the
  // largest unit, the T appears when a time part remains or there is no day, and trailing zeros of
  // the fraction are dropped.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    n = int(line)\n"
      "    out = '-' if n < 0 else ''\n"
      "    m = abs(n)\n"
      "    out += 'P'\n"
      "    day = 86400 * 10**9\n"
      "    if m >= day: out += '%dD' % (m // day)\n"
      "    secs = m // 10**9\n"
      "    h, mi, s, f = secs // 3600 % 24, secs // 60 % 60, secs % 60, m % 10**9\n"
      "    if m < day or h or mi or s or f:\n"
      "        out += 'T'\n"
      "        if h: out += '%dH' % h\n"
      "        if mi: out += '%dM' % mi\n"
      "        if s or f or (not h and not mi):\n"
      "            out += ('%d.%s' % (s, ('%09d' % f).rstrip('0'))) if f else '%d' % s\n"
      "            out += 'S'\n"
      "    print(out)\n";
  const std::vector<std::string> expected = python_lines(script, lines);
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    char text[64];
    const size_t n = format_iso_duration(samples[i], text, sizeof(text));
    EXPECT_EQ(std::string(text, n), expected[i]) << samples[i];
  }
  // Room for three characters and the closing zero. PT1H30M is cut to PT1, and the result is the 3
  // characters written, not the 7 of the full text.
  char small[4];
  EXPECT_EQ(format_iso_duration(5400LL * 1000000000, small, sizeof(small)), 3u);
  EXPECT_STREQ(small, "PT1");
}

}  // namespace
}  // namespace zeq::test
