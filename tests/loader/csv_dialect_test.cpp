// The CSV dialect as the reader takes it apart, and the analysis that a
// host reads through zeq_csv_analyze: delimiter scoring and its ties,
// header detection, type classes, names cut and made distinct, samples,
// encodings and the row estimate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exec/statement_support.h"
#include "loader/csv/csv_dialect.h"
#include "loader/csv/csv_reader.h"
#include "loader/files/loader_file.h"
#include "core/memory.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

using stmttest::ScratchDir;

// The fields of every record as "a|b;c|d" ("!" after a failed read).
std::string fields_of(const std::string& text, char delimiter = ',') {
  CsvReader r{text.size(), text.data(), 0, static_cast<uint8_t>(delimiter), '"'};
  std::string out;
  // Tells an end of input after a finished record from one after a delimiter: "a,b\n" adds nothing
  // more, while "a," still owes an empty field and gives "a|".
  bool record_start = true;
  for (;;) {
    char buffer[64];
    const CsvField f = csv_read_field(r, sizeof buffer, buffer);
    if (f.status != ErrorCode::none) return out + "!";
    if (f.end == CsvFieldEnd::end_of_input) {
      if (!record_start) out += "|";  // a delimiter at the very end: one more empty field
      return out;
    }
    if (!record_start) out += "|";
    // The length reported is that of the whole field, which may exceed the buffer, so the copy is
    // bounded by what was really stored.
    out.append(buffer, f.length < sizeof buffer ? f.length : sizeof buffer);
    // A last field without a line end also reports end_of_record, so "a,b" gives "a|b;" and the
    // read after it meets end_of_input.
    record_start = f.end == CsvFieldEnd::end_of_record;
    if (record_start) out += ";";
  }
}

// LF, CR LF and a lone CR each close a record, and an empty line is a record of one empty field. A
// quote opens a quoted field only as the field's first byte: after a space or a letter it is plain
// text.
TEST(CsvDialect, FieldsAndRecords) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a,b", "a|b;"},
      {"a,b\n", "a|b;"},
      {"a,b\r\nc,d\rx\n", "a|b;c|d;x;"},
      {"a,\n", "a|;"},
      {"a,", "a|"},
      {"\n\nz", ";;z;"},
      {"\"\"\"\"", "\";"},
      {"\"a,b\",c", "a,b|c;"},
      {"\"x\r\ny\",2", "x\r\ny|2;"},
      {" \"q\",r", " \"q\"|r;"},
      {"a\"b,c", "a\"b|c;"},
      {"\"\",\"\"", "|;"},
      {"\"abc\"d,e", "!"},
      {"\"open", "!"},
      {"\"end\"", "end;"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.text), c.expected) << c.text;
  EXPECT_EQ(fields_of("a;b\tc", ';'), "a|b\tc;");
}

TEST(CsvDialect, LongFieldReportsItsLengthAndTruncation) {
  const std::string text = "\"" + std::string(5000, 'x') + "\"\"y\",z";
  CsvReader r{text.size(), text.data(), 0, ',', '"'};
  char buffer[16];
  const CsvField f = csv_read_field(r, sizeof buffer, buffer);
  // 5,000 x, one quote from the doubled pair and the y make 5,002; the outer quotes do not count.
  // The buffer receives the first 16 bytes with no NUL.
  EXPECT_EQ(f.length, 5002u);
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.end, CsvFieldEnd::more);
  EXPECT_EQ(std::string(buffer, 16), std::string(16, 'x'));
  // A capacity of zero with a null buffer still consumes the field and reports its length, and
  // since nothing was asked for beyond the length, truncated is expected to be false here.
  const CsvField g = csv_read_field(r, 0, nullptr);
  EXPECT_EQ(g.length, 1u);
  EXPECT_FALSE(g.truncated);
}

// In these rows a delimiter found equally often in each record scores twice that count plus two:
// two tabs a line give 6, one bar gives 4. When a,b is followed by a,b,c the score falls to 2. The
// comma in "1,5" scores nothing because it is quoted, and broken quoting brings the scores to 0. A
// tie, or no score at all, chooses the comma.
TEST(CsvDialect, DelimiterScores) {
  const struct {
    std::string text;
    uint32_t comma, semicolon, tab, bar;
    char chosen;
  } cases[] = {
      {"x|y", 0, 0, 0, 4, '|'},
      {"p;q;r\n\"1,5\";2;3\n4;5;6\n", 0, 6, 0, 0, ';'},
      {"a,b;c\nd,e;f\n", 4, 4, 0, 0, ','},
      {"a,b\na,b,c\n", 2, 0, 0, 0, ','},
      {"a\tb\tc\n1\t2\t3\n", 0, 0, 6, 0, '\t'},
      {"\"x\"y,z\n", 0, 0, 0, 0, ','},
      {"one\ntwo\n", 0, 0, 0, 0, ','},
  };
  for (const auto& c : cases) {
    const char* t = c.text.data();
    EXPECT_EQ(csv_delimiter_score(t, c.text.size(), ',', '"', false), c.comma) << c.text;
    EXPECT_EQ(csv_delimiter_score(t, c.text.size(), ';', '"', false), c.semicolon) << c.text;
    EXPECT_EQ(csv_delimiter_score(t, c.text.size(), '\t', '"', false), c.tab) << c.text;
    EXPECT_EQ(csv_delimiter_score(t, c.text.size(), '|', '"', false), c.bar) << c.text;
    EXPECT_EQ(csv_detect_delimiter(t, c.text.size(), '"', false), c.chosen) << c.text;
  }
}

// The classes are column type numbers: 1 number, 3 bool, 8 date, 10 to 12 date-times of growing
// precision, 4 to 7 texts of growing length. Empty cells do not change a class, and a column
// without values is 4. Mixed values widen: a date beside a date-time with a fraction gives 11.
// 2024-02-30 is no day of the calendar and stays text, as do digits too long for a number.
TEST(CsvDialect, TypedLooksAndTypeClasses) {
  const struct {
    const char* value;
    bool typed;
  } looks[] = {{"2024", true},  {"-1.5e3", true},     {"yes", true},
               {"FALSE", true}, {"2024-01-02", true}, {"2024-01-02T10:00:00Z", true},
               {"id", false},   {"year", false},      {"", false},
               {"12a", false}};
  for (const auto& l : looks) EXPECT_EQ(csv_looks_typed(l.value, std::strlen(l.value)), l.typed) << l.value;

  const struct {
    std::vector<std::string> values;
    uint32_t type;
  } columns[] = {
      {{}, 4},
      {{"", ""}, 4},
      {{"0", "1", "1"}, 1},
      {{"1.25", "-3", "", "1e5"}, 1},
      {{"yes", "no", "YES"}, 3},
      {{"2024-01-02", "1999-12-31"}, 8},
      {{"2024-01-02", "2024-01-02 10:00:00.5"}, 11},
      {{"2024-01-02T10:00:00"}, 10},
      {{"2024-01-02 10:00:00.123456+02:00"}, 12},
      {{"2024-02-30"}, 4},
      {{std::string(16, 'a')}, 4},
      {{std::string(17, 'a')}, 5},
      {{std::string(40, 'a')}, 6},
      {{std::string(129, 'a')}, 7},
      {{std::string(4097, '1')}, 7},
      {{std::string(4096, '1')}, 7},
  };
  for (const auto& c : columns) {
    // The stats gather over the cells of one column, so each case starts with a fresh record.
    CsvColumnStats stats;
    for (const std::string& v : c.values) csv_sample_cell(stats, v.data(), v.size());
    EXPECT_EQ(csv_column_type(stats), c.type) << (c.values.empty() ? std::string("(none)") : c.values.back());
  }
}

// Errors are read from the database handle, so each test gets a handle of its own on a new
// database.
class CsvAnalyze : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("a.zeq").c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { zeq_close(db_); }
  // Each input goes to a newly numbered file, so a path returned earlier keeps its contents while
  // later cases are written.
  std::string file(const std::string& bytes) {
    const std::string path = dir_.file("f" + std::to_string(++files_) + ".csv");
    zeq::testing::write_file(path, bytes);
    return path;
  }
  int32_t analyze(const std::string& bytes, ZeqCsvAnalysis* out, const ZeqCsvAnalyzeOptions* options = nullptr) {
    return zeq_csv_analyze(db_, file(bytes).c_str(), options, out);
  }
  ScratchDir dir_;
  ZeqDb* db_ = nullptr;
  int files_ = 0;
};

// The message with "@" standing for the path as messages show it.
std::string shown(const std::string& message, const std::string& path) {
  // The expected path is shortened by the loader's own function, which keeps the comparison
  // independent of how long the scratch directory's path is.
  char cut[72];
  loader_path_for_message(path.c_str(), cut, sizeof cut);
  std::string text = message;
  const size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, cut);
  return text;
}

// Puts a whole analysis into one comparable line: name, type number and sample for each column,
// with "!" when the name clashed. Two columns may read "Price:1[1]! price_2:1[2]! ".
std::string columns_of(const ZeqCsvAnalysis& a) {
  std::string out;
  for (uint32_t i = 0; i < a.column_count; ++i) {
    out += std::string(a.columns[i].name) + ":" + std::to_string(a.columns[i].type) + "[" + a.samples[i] + "]";
    if (a.name_clash[i] != 0) out += "!";
    out += " ";
  }
  return out;
}

// A first record without typed looks is taken as the header; the 2024 in "id,2024,name" makes that
// record data, so the columns are numbered and both records count as rows. A clash marks every
// column of the group, also the one that keeps its name. Blank header cells become col3 and col4
// without a mark.
TEST_F(CsvAnalyze, ProposesHeaderNamesTypesAndSamples) {
  const struct {
    std::string text;
    uint32_t delimiter;
    uint32_t header;
    uint64_t rows;
    std::string expected;
  } cases[] = {
      {"id,year,name\n1,2024,Ada\n2,2025,Grace\n", ',', 1, 2, "id:1[1] year:1[2024] name:4[Ada] "},
      {"id,2024,name\n1,2,x\n", ',', 0, 2, "col1:4[id] col2:1[2024] col3:4[name] "},
      {"flag;when\nyes;2024-01-02\nno;2024-01-02 10:00:00.5\n", ';', 1, 2, "flag:3[yes] when:11[2024-01-02] "},
      {"Price,price\n1,2\n", ',', 1, 1, "Price:1[1]! price_2:1[2]! "},
      {"a b,a_b,,\n1,2,3,4\n", ',', 1, 1, "a_b_2:1[1]! a_b:1[2]! col3:1[3] col4:1[4] "},
      {"a,A,a\n1,2,3\n", ',', 1, 1, "a:1[1]! A_2:1[2]! a_3:1[3]! "},
      {"\xef\xbb\xbfname\tnote\r\nx\t\"q\"\"uoted\"\r\n", '\t', 1, 1, "name:4[x] note:4[q\"uoted] "},
      {"only\n", ',', 1, 0, "only:4[] "},
      {"n\n" + std::string(40, 'w') + "\n", ',', 1, 1, "n:6[" + std::string(47 > 40 ? 40 : 47, 'w') + "] "},
  };
  for (const auto& c : cases) {
    ZeqCsvAnalysis a;
    ASSERT_EQ(analyze(c.text, &a), 0) << c.text << zeq_last_error_message(db_);
    // Encoding 1 is expected for all these files, the one that begins with a UTF-8 mark included;
    // the mark does not become part of the first name.
    EXPECT_EQ(a.encoding, 1);
    EXPECT_EQ(a.delimiter, c.delimiter) << c.text;
    EXPECT_EQ(a.has_header, c.header) << c.text;
    EXPECT_EQ(a.row_estimate, c.rows) << c.text;
    EXPECT_EQ(columns_of(a), c.expected) << c.text;
    for (uint32_t i = 0; i < a.column_count; ++i) {
      EXPECT_EQ(a.columns[i].version, static_cast<uint32_t>(ZEQ_LOADER_SPEC_VERSION));
      EXPECT_EQ(a.columns[i].source_column, static_cast<int32_t>(i));
      EXPECT_EQ(a.columns[i].include, 1u);
    }
  }
}

TEST_F(CsvAnalyze, OptionsDecide) {
  // In order: version 1, delimiter, quote, first column 0, header 0 (the first record is data),
  // one sample record and no target table.
  ZeqCsvAnalyzeOptions options{1, '|', '\'', 0, 0, 1, nullptr};
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze("'a|b'|c\nx|y\nzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz|1\n", &a, &options), 0);
  EXPECT_EQ(a.has_header, 0u);
  // The sample limit does not shorten the estimate: all three records are counted.
  EXPECT_EQ(a.row_estimate, 3u);
  // One sample row: only the first record's values set the types.
  EXPECT_EQ(columns_of(a), "col1:4[a|b] col2:4[c] ");
}

TEST_F(CsvAnalyze, WideRecordsAndLongNames) {
  std::string header, row;
  for (int i = 0; i < 70; ++i) {
    header += (i ? "," : "") + std::string("c") + std::to_string(i);
    row += (i ? "," : "") + std::to_string(i);
  }
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze(header + "\n" + row + "\n", &a), 0);
  // The result holds at most 64 columns, while field_count still gives the record's true width of
  // 70.
  EXPECT_EQ(a.column_count, 64u);
  EXPECT_EQ(a.field_count, 70u);
  EXPECT_STREQ(a.columns[63].name, "c63");
  // The columns past 64 are described from first_column on, numbered and
  // named by their place in the file.
  header.replace(header.find(",c66,"), 5, ",,");
  // One file serves the next three calls; only the options change between them.
  const std::string wide = file(header + "\n" + row + "\n");
  ZeqCsvAnalyzeOptions options{1, 0, 0, 64, 2, 0, nullptr};
  ASSERT_EQ(zeq_csv_analyze(db_, wide.c_str(), &options, &a), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(a.field_count, 70u);
  EXPECT_EQ(a.has_header, 1u);
  // The blanked header cell has index 66 and is named col67, because made-up names count from one
  // across the whole file, not from first_column.
  EXPECT_EQ(columns_of(a), "c64:1[64] c65:1[65] col67:1[66] c67:1[67] c68:1[68] c69:1[69] ");
  EXPECT_EQ(a.columns[0].source_column, 64);
  EXPECT_EQ(a.columns[5].source_column, 69);
  options.header = 0;
  options.first_column = 66;
  ASSERT_EQ(zeq_csv_analyze(db_, wide.c_str(), &options, &a), 0);
  // With header 0 the name record is read as data: col67 has an empty sample but still the number
  // 66 for its type, while c67 above 67 makes the next column text.
  EXPECT_EQ(columns_of(a), "col67:1[] col68:4[c67] col69:4[c68] col70:4[c69] ");
  options.first_column = 70;
  ASSERT_EQ(zeq_csv_analyze(db_, wide.c_str(), &options, &a), 0);
  // Starting exactly past the last column is no error and gives no columns.
  EXPECT_EQ(a.column_count, 0u);
  const std::string long_name(100, 'n');
  ASSERT_EQ(analyze(long_name + "," + long_name + "x\n1,2\n", &a), 0);
  EXPECT_EQ(std::strlen(a.columns[0].name), 64u);
  // Cut to 64 bytes the names are equal: the second is made distinct.
  EXPECT_EQ(std::string(a.columns[1].name), std::string(58, 'n') + "_2");
  EXPECT_EQ(a.name_clash[0], 1);
  EXPECT_EQ(a.name_clash[1], 1);
}

TEST_F(CsvAnalyze, ALongValueLaterInARecordKeepsTheRecordWhole) {
  const std::string text = "a,b,c\n1," + std::string(5000, '9') + ",x\n2,3,y\n";
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze(text, &a), 0);
  EXPECT_EQ(a.row_estimate, 2u);
  // The long value sets the widest text class, and the number 3 under it does not bring the column
  // back. Its sample stops at 47 bytes.
  EXPECT_EQ(columns_of(a), "a:1[1] b:7[" + std::string(47, '9') + "] c:4[x] ");
}

// A first record with a long field is data (no column is named by a text
// over the text limit), and every one of its fields is a column.
TEST_F(CsvAnalyze, ALongFirstRecordKeepsItsColumns) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"ab," + std::string(1025, 'x') + ",cd\nef,1,gh\n",
       "col1:4[ab] col2:7[" + std::string(47, 'x') + "] col3:4[cd] "},
      {std::string(5000, 'y') + ",2,z\nw,5,v\n", "col1:7[" + std::string(47, 'y') + "] col2:1[2] col3:4[z] "},
      {"ab," + std::string(1024, 'x') + "\n1,2\n", "ab:1[1] " + std::string(64, 'x') + ":1[2] "},
  };
  // 1,024 bytes is the longest first-record field that can still be a name, later cut to 64; at
  // 1,025 the record counts as data and the columns are numbered.
  for (const auto& c : cases) {
    ZeqCsvAnalysis a;
    ASSERT_EQ(analyze(c.text, &a), 0) << zeq_last_error_message(db_);
    EXPECT_EQ(columns_of(a), c.expected);
    EXPECT_EQ(a.field_count, a.column_count);
  }
}

TEST_F(CsvAnalyze, SamplesNeverSplitACharacter) {
  std::string value;
  for (int i = 0; i < 30; ++i) value += "\xc3\xa9";  // 60 bytes of two-byte characters
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze("v\n" + value + "\n", &a), 0);
  // A sample has room for 47 bytes, which would end inside the 24th two-byte character, so it
  // stops after 23 of them at 46.
  EXPECT_EQ(std::strlen(a.samples[0]), 46u);
}

TEST_F(CsvAnalyze, Utf16FilesAreConverted) {
  // The length is given because the text holds NUL bytes: two for the mark and two for each of
  // eight characters. The literal is split before the 1, since "\0" directly followed by a digit
  // would be read as one octal escape.
  const std::string le(
      "\xff\xfe"
      "a\0,\0b\0\n\0"
      "1\0,\0\xe9\0\n\0",
      18);
  const std::string be(
      "\xfe\xff"
      "\0a\0,\0b\0\n"
      "\0"
      "1\0,\0\xe9\0\n",
      18);
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze(le, &a), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(a.encoding, 2);
  EXPECT_EQ(columns_of(a), "a:1[1] b:4[\xc3\xa9] ");
  ASSERT_EQ(analyze(be, &a), 0);
  EXPECT_EQ(a.encoding, 3);
  EXPECT_EQ(columns_of(a), "a:1[1] b:4[\xc3\xa9] ");
}

TEST_F(CsvAnalyze, EstimatesRowsOfAFileLargerThanTheSample) {
  // Rows of 1,024 bytes: 1,023 in the first MiB and part of one more, 3 MiB in all.
  const std::string line = std::string(1020, 'x') + ",12\n";
  std::string text = "name,n\n";
  while (text.size() < 3u * 1048576) text += line;
  // Exactly three times the first MiB, so the 1,024 records met there scale to 3,072.
  text.resize(3u * 1048576);
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze(text, &a), 0);
  EXPECT_EQ(a.has_header, 1u);
  // 1,024 data records are met in the first MiB (the last one cut).
  EXPECT_EQ(a.row_estimate, 3072u);
}

TEST_F(CsvAnalyze, ACutCharacterOrQuoteAtTheSampleEndIsNoFault) {
  // The first MiB ends in the middle of a two-byte character, then inside quotes.
  std::string text = "t\n";
  while (text.size() < 1048575) text += "a";
  // The text is 1,048,575 bytes long here, so the character's first byte is the last one of the
  // sample and its second lies outside.
  text += "\xc3\xa9\n";
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze(text, &a), 0) << zeq_last_error_message(db_);
  std::string quoted = "t,u\n1,2\n\"" + std::string(1048576, 'q') + "\",3\n";
  ASSERT_EQ(analyze(quoted, &a), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(a.delimiter, static_cast<uint32_t>(','));
  // The quoted record does not end within the sample, which leaves the 1,2 record as the only one
  // counted.
  EXPECT_EQ(a.row_estimate, 1u);
}

// Names match the table's columns without regard to case: age finds Age. A target table that does
// not exist is not an error; the flags just stay 0.
TEST_F(CsvAnalyze, MatchesATargetTable) {
  ASSERT_GE(zeq_dsl_exec(db_, "table/create people [name: text Age: number]", -1), 0);
  ZeqCsvAnalyzeOptions options{1, 0, 0, 0, 2, 0, "people"};
  ZeqCsvAnalysis a;
  ASSERT_EQ(analyze("name,age,city\nx,1,y\n", &a, &options), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(a.matches_target[0], 1);
  EXPECT_EQ(a.matches_target[1], 1);
  EXPECT_EQ(a.matches_target[2], 0);
  options.target_table = "nobody";
  ASSERT_EQ(analyze("name\nx\n", &a, &options), 0);
  EXPECT_EQ(a.matches_target[0], 0);
}

TEST_F(CsvAnalyze, RefusalsNameTheFileAndWhere) {
  // "@" stands for the file's path.
  const struct {
    std::string text;
    int32_t result;
    const char* message;
  } cases[] = {
      {"", -13201, "csv analyze: @ is empty (0 bytes) - there is nothing to import"},
      {"\xef\xbb\xbf", -13201, "csv analyze: no columns in first row"},
      {"a,\xff\n", -13201,
       "csv analyze: @ is not UTF-8: byte 0xFF at line 1, byte offset 2 - the file must be UTF-8, or UTF-16 with a "
       "byte-order mark (convert it first)"},
      {"\xef\xbb\xbf"
       "a\r\nb\rc\n\xc3\x28",
       -13201,
       "csv analyze: @ is not UTF-8: byte 0xC3 at line 4, byte offset 10 - the file must be UTF-8, or UTF-16 with a "
       "byte-order mark (convert it first)"},
      {std::string("a,b\0c\n", 6), -13201,
       "csv analyze: @ holds a NUL byte at line 1, byte offset 3 - the file must be UTF-8 text, or UTF-16 with a "
       "byte-order mark"},
      {std::string("\xff\xfe\x00\xd8x\0", 6), -13201,
       "csv analyze: @ is not UTF-16: an unpaired surrogate at line 1, byte offset 2 - the file must be UTF-8, or "
       "UTF-16 with a byte-order mark"},
      {std::string("\xfe\xff\0a\0\n\0\0", 8), -13201,
       "csv analyze: @ holds a NUL character at line 2, byte offset 6 - a CSV file holds text only"},
      {"\"a\"b,c\n", -13201,
       "csv analyze: malformed quoting in @ at line 1, byte offset 3: a closing quote must be followed by the "
       "delimiter or a line end (inside a quoted field write a quote twice)"},
      {"a,\"b\nc\"d\n", -13201,
       "csv analyze: malformed quoting in @ at line 2, byte offset 7: a closing quote must be followed by the "
       "delimiter or a line end (inside a quoted field write a quote twice)"},
      {"a,\"b\n", -13201,
       "csv analyze: malformed quoting in @: the quoted field that opens at line 1, byte offset 2 is never closed "
       "(close it; inside it write a quote twice)"},
  };
  for (const auto& c : cases) {
    ZeqCsvAnalysis a;
    // Filled with a pattern first, so the zero column count below can only come from the call,
    // which must reset the result on failure too.
    std::memset(&a, 0x55, sizeof a);
    const std::string path = file(c.text);
    EXPECT_EQ(zeq_csv_analyze(db_, path.c_str(), nullptr, &a), c.result) << c.text.substr(0, 20);
    EXPECT_EQ(zeq_last_error_message(db_), shown(c.message, path)) << c.text.substr(0, 20);
    EXPECT_EQ(a.column_count, 0u);
  }
  ZeqCsvAnalysis a;
  const std::string absent = dir_.file("absent.csv");
  EXPECT_EQ(zeq_csv_analyze(db_, absent.c_str(), nullptr, &a), -10010);
  EXPECT_EQ(zeq_last_error_message(db_), shown("csv analyze: no such file: @", absent));
  // A long path keeps its end, where the file's name is.
  const std::string deep = dir_.file(std::string(120, 'd') + ".csv");
  EXPECT_EQ(zeq_csv_analyze(db_, deep.c_str(), nullptr, &a), -10010);
  const std::string message = zeq_last_error_message(db_);
  EXPECT_EQ(message.rfind("csv analyze: no such file: ...", 0), 0u) << message;
  // The name is 124 bytes long; its last 20 are sixteen d and the extension.
  EXPECT_EQ(message.substr(message.size() - 20), std::string(16, 'd') + ".csv");
  EXPECT_EQ(zeq_csv_analyze(db_, "x.csv", nullptr, nullptr), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv analyze: out is null");
  EXPECT_EQ(zeq_csv_analyze(db_, nullptr, nullptr, &a), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "csv analyze: path is null");
  // Success clears the handle's error.
  ASSERT_EQ(analyze("a\n1\n", &a), 0);
  EXPECT_EQ(zeq_last_error(db_), 0);
}

// A large file is read and checked a piece at a time: a sequence, a broken
// one or a NUL at every offset around a piece's end, with and without a
// BOM, and a read cut short inside a sequence, load as the whole would.
TEST(CsvLoadText, ChecksTheTextAlikeWhereverItsPiecesEnd) {
  ScratchDir dir;
  const std::string path = dir.file("pieces.csv");
  const uint64_t piece = uint64_t{1} << 20;
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true},   {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},    {"\xc3x", false},
      {"\xe2\x82y", false}, {"\x80", false},        {std::string(1, '\0'), false}, {"\xf0\x9f\x98", false}};
  // The sequence begins back bytes before the end of the first piece, the mark included in the
  // count. With back 2 a four-byte character is split two and two; with back 0 it opens the next
  // piece, and with back 4 it closes the first.
  for (const bool bom : {false, true}) {
    for (const Case& c : cases) {
      for (uint64_t back = 0; back <= 4; ++back) {
        std::string file = bom ? "\xef\xbb\xbf" : "";
        file += std::string(piece - back - file.size(), 'a');
        file += c.bytes;
        // The tail makes the loader read a second piece, and puts a b where a broken sequence
        // lacks its next byte.
        file += std::string(piece / 4, 'b');
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        const std::string where = std::to_string(back) + " back" + (bom ? " bom " : " ") +
                                  std::to_string(static_cast<unsigned char>(c.bytes[0]));
        const std::string body = file.substr(bom ? 3 : 0);
        CsvText text;
        // A limit of 0 reads the whole file; the call further down passes a count of file bytes
        // instead.
        const Status loaded = csv_load_text(path.c_str(), 0, &text);
        if (c.valid) {
          ASSERT_TRUE(loaded.ok()) << where;
          EXPECT_EQ(std::string(text.text, text.length), body) << where;
          EXPECT_FALSE(text.cut) << where;
        } else {
          EXPECT_EQ(loaded.code, ErrorCode::source_malformed) << where;
        }
        // The loaded text belongs to the caller and goes back through mem_free.
        mem_free(text.text);
        // Cut after the sequence's first byte: the cut sequence is left out.
        if (c.valid) {
          // The limit counts bytes of the file, so at + 1 takes in the mark and the sequence's
          // first byte. The text expected back ends before that byte, and without the mark it is
          // three bytes shorter.
          const uint64_t at = piece - back;
          CsvText head;
          ASSERT_TRUE(csv_load_text(path.c_str(), at + 1, &head).ok()) << where;
          EXPECT_TRUE(head.cut) << where;
          EXPECT_EQ(std::string(head.text, head.length), file.substr(bom ? 3 : 0, at - (bom ? 3 : 0))) << where;
          mem_free(head.text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zeq
