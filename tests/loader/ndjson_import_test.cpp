// NDJSON analysis and import through the host interface, checked against
// Python's json module reading the same file line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/python.h"
#include "zeq.h"

namespace {

using zeq::testing::run_python_over;
using zeq::testing::temp_path;
using zeq::testing::write_file;

struct Db {
  std::string path;
  ZeqDb* db = nullptr;
  Db() {
    path = temp_path("zeq_ndjson_db");
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~Db() {
    zeq_close(db);
    std::remove(path.c_str());
  }
};

struct File {
  std::string path;
  explicit File(const std::string& bytes) {
    path = temp_path("zeq_ndjson_src");
    write_file(path, bytes);
  }
  ~File() { std::remove(path.c_str()); }
};

ZeqNdjsonImportOptions create_options(uint32_t bad_value_policy = 0) {
  ZeqNdjsonImportOptions o;
  std::memset(&o, 0, sizeof o);
  o.version = 1;
  o.create_if_missing = 1;
  o.bad_value_policy = bad_value_policy;
  return o;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every row of the query, each cell hex-encoded ("~" for none), joined by "|".
std::vector<std::string> rows_of(ZeqDb* db, const std::string& query, int32_t skip_columns = 0) {
  std::vector<std::string> lines;
  ZeqResult* result = zeq_dsl_open(db, query.c_str(), static_cast<int32_t>(query.size()));
  if (result == nullptr) return {std::string("error: ") + zeq_last_error_message(db)};
  const int32_t columns = zeq_result_column_count(result);
  while (zeq_result_next(result) == 1) {
    std::string line;
    for (int32_t c = skip_columns; c < columns; ++c) {
      char text[4096];
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(result, c, text, sizeof text, &state);
      if (c > skip_columns) line += "|";
      line += n < 0 || state != 0 ? std::string("~") : hex(std::string(text, static_cast<size_t>(n)));
    }
    lines.push_back(line);
  }
  zeq_result_close(result);
  return lines;
}

// Python's reading: the keys in the order they first appear (A-Z folded, a
// space as an underscore), then per line each key's value: strings and the
// literals of numbers as written, true/false, none for null, nested values
// and absent keys; every cell hex-encoded.
const char* kPythonRows = R"PY(
import json, sys
def fold(k): return ''.join('_' if c == ' ' else (c.lower() if 'A' <= c <= 'Z' else c) for c in k)
rows, order = [], []
for raw in open(sys.argv[1], 'rb').read().split(b'\n'):
    if raw.strip(b' \t\r') == b'':
        continue
    obj = json.loads(raw.decode('utf-8'), parse_int=str, parse_float=str)
    cells = {}
    for k, v in obj.items():
        f = fold(k)
        if f not in order: order.append(f)
        if isinstance(v, (dict, list)) or v is None: cells[f] = None
        elif v is True: cells[f] = 'true'
        elif v is False: cells[f] = 'false'
        else: cells[f] = v
    rows.append(cells)
print('|'.join(k.encode('utf-8').hex() for k in order))
for cells in rows:
    print('|'.join('~' if cells.get(k) is None else cells[k].encode('utf-8').hex() for k in order))
)PY";

TEST(NdjsonPython, EveryLineAsPythonReadsIt) {
  const std::string text =
      "{\"name\": \"Ada\", \"n\": 1, \"score\": 1.5, \"ok\": true, \"tags\": [1, [2, {\"x\": \"]\"}]]}\r\n"
      "\n"
      "  \t{\"Name\":\"B\\u00e9a \\ud83d\\ude00\",\"n\":-9223372036854775808,\"score\":-2e3,\"ok\":false}\r\n"
      "   \r\n"
      "{\"name\":\"esc \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\",\"n\":12345678901234567890,\"meta\":{\"a\":[\"}\"]}}\n"
      "{\"n\": null, \"score\": 0.25, \"extra key\": \"z\"}\n"
      "{\"name\": \"\xce\xbb \xe2\x82\xac\", \"Extra_Key\": \"{not nested}\", \"ok\": null}\n"
      "{}\n"
      "{\"name\":\"last line has no newline\",\"n\":0}";
  File source(text);
  Db d;
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(analysis.line_count, 7u);
  std::vector<ZeqColumnSpec> specs(analysis.columns, analysis.columns + analysis.column_count);
  std::string header;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::string folded = specs[i].name;
    for (char& c : folded) c = c == ' ' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    header += (i > 0 ? "|" : "") + hex(folded);
    specs[i].type = 7;  // every value as the text it was written as
  }
  ZeqNdjsonImportOptions options = create_options(2);
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", specs.data(), static_cast<int32_t>(specs.size()),
                              &options, &report),
            0)
      << report.message;
  EXPECT_EQ(report.rows_read, 7u);
  EXPECT_EQ(report.rows_written, 7u);

  std::vector<std::string> ours{header};
  for (const std::string& row : rows_of(d.db, "from t")) ours.push_back(row);
  EXPECT_EQ(ours, run_python_over("ndjson_rows", kPythonRows, text));
}

TEST(NdjsonAnalysis, KeysThatFoldAlikeAreOneColumnSpeltAsFirstMet) {
  File source("{\"First Name\": \"a\"}\n{\"first name\": \"b\"}\n{\"FIRST_NAME\": \"c\", \"Other\": 2}\n");
  Db d;
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0);
  ASSERT_EQ(analysis.column_count, 2u);
  EXPECT_STREQ(analysis.columns[0].name, "First Name");
  EXPECT_STREQ(analysis.columns[1].name, "Other");
  ZeqNdjsonImportOptions options = create_options();
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "people", nullptr, 0, &options, &report), 0) << report.message;
  EXPECT_EQ(rows_of(d.db, "from people"), (std::vector<std::string>{"61|~", "62|~", "63|32"}));
}

TEST(NdjsonAnalysis, TypeGuesses) {
  struct Case {
    const char* values;  // the values of key "k", one a line
    uint32_t type;
  } cases[] = {
      {"true|false|\"true\"", 3},
      {"\"tRUE\"|false", 3},
      {"\"True\"", 4},
      {"1|true|false", 1},
      {"null|null", 4},
      {"[1]|{\"a\":1}", 3},
      {"[1]|7", 4},
      {"[1]|\"seventeen bytes xx\"", 5},
      {"12345678901234567890|-3", 1},
      {"1.5|\"-2e3\"|0.25", 1},
      {"\"2024-02-29\"|\"1999-12-31\"", 8},
      {"\"2024-02-29\"|\"2024-02-29T10:11:12\"", 10},
      {"\"2024-02-29T10:11:12.123\"", 11},
      {"\"2024-02-29 10:11:12.123456Z\"", 12},
      {"\"2024-02-30\"", 4},
      {"\"a text of more than thirty-two bytes here\"", 6},
  };
  for (const Case& c : cases) {
    std::string text;
    std::string values = c.values;
    size_t start = 0;
    while (start <= values.size()) {
      const size_t bar = values.find('|', start);
      const std::string v = values.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      text += "{\"k\": " + v + "}\n";
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    File source(text);
    Db d;
    ZeqNdjsonAnalysis analysis;
    ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0) << c.values;
    ASSERT_EQ(analysis.column_count, 1u) << c.values;
    EXPECT_EQ(analysis.columns[0].type, c.type) << c.values;
    EXPECT_EQ(analysis.columns[0].version, static_cast<uint32_t>(ZEQ_LOADER_SPEC_VERSION));
  }
}

std::string pairs_line(int count) {
  std::string line = "{";
  for (int i = 0; i < count; ++i) line += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + "1";
  return line + "}";
}

TEST(NdjsonAnalysis, RefusedFiles) {
  struct Case {
    std::string bytes;
    int32_t code;
    const char* message;
  } cases[] = {
      {"\xef\xbb\xbf{\"a\": 1}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"", -13201, "ndjson analyze: cannot read file"},
      {"\n  \t\r\n\n", -13201, "ndjson analyze: no objects found"},
      {"{}\n{ }\n", -13201, "ndjson analyze: no objects found"},
      {"[1, 2]\n", -13201, "ndjson analyze: malformed JSON line"},
      {"42\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": 1} x\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": 1,}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": +1}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": \"\\ud800\"}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": \"\\udc00\"}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": \"\\ud800\\u0041\"}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": \"\\x\"}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": [1, {\"b\": 2}\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": \"open\n", -13201, "ndjson analyze: malformed JSON line"},
      {"{\"a\": tru}\n", -13201, "ndjson analyze: malformed JSON line"},
      {pairs_line(129) + "\n", -13201, "ndjson analyze: malformed JSON line"},
  };
  for (const Case& c : cases) {
    File source(c.bytes);
    Db d;
    ZeqNdjsonAnalysis analysis;
    std::memset(&analysis, 0x5a, sizeof analysis);
    EXPECT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), c.code) << c.bytes;
    EXPECT_STREQ(zeq_last_error_message(d.db), c.message) << c.bytes;
    EXPECT_EQ(analysis.column_count, 0u);
  }
  Db d;
  ZeqNdjsonAnalysis analysis;
  EXPECT_EQ(zeq_ndjson_analyze(d.db, "/nonexistent/zeq/file.ndjson", nullptr, &analysis) < 0, true);
  EXPECT_STREQ(zeq_last_error_message(d.db), "ndjson analyze: cannot read file");
  EXPECT_EQ(zeq_ndjson_analyze(d.db, nullptr, nullptr, &analysis), -10001);
  EXPECT_STREQ(zeq_last_error_message(d.db), "ndjson analyze: path/out is null");
}

TEST(NdjsonAnalysis, OneHundredTwentyEightPairsAndSixtyFourKeys) {
  File source(pairs_line(128) + "\n");
  Db d;
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0);
  EXPECT_EQ(analysis.column_count, 64u);
  EXPECT_STREQ(analysis.columns[63].name, "k63");
}

TEST(NdjsonAnalysis, LinesPastTheSampleAreCountedNotParsed) {
  File source("{\"a\": 1}\n{\"a\": 2}\nnot json at all\n\n{\"b\": 3}\n");
  Db d;
  ZeqNdjsonAnalyzeOptions options{1, 2};
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), &options, &analysis), 0);
  EXPECT_EQ(analysis.line_count, 4u);
  EXPECT_EQ(analysis.column_count, 1u);
  // The import reads every line and stops at the malformed one, naming it.
  ZeqNdjsonImportOptions import = create_options();
  ZeqImportReport report;
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", analysis.columns, 1, &import, &report), -13201);
  EXPECT_EQ(report.error_row, 3);
  EXPECT_STREQ(report.message, "ndjson import: malformed JSON line");
  EXPECT_EQ(rows_of(d.db, "from t").size(), 1u);  // "error: ...": no table was left
  EXPECT_EQ(rows_of(d.db, "from t")[0].rfind("error: ", 0), 0u);
}

TEST(NdjsonImport, ByteOrderMarkFailsTheFirstLine) {
  File source("\xef\xbb\xbf{\"a\": \"x\"}\n");
  Db d;
  ZeqColumnSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.version = ZEQ_LOADER_SPEC_VERSION;
  std::strcpy(spec.name, "a");
  spec.type = 4;
  spec.include = 1;
  ZeqNdjsonImportOptions options = create_options();
  ZeqImportReport report;
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", &spec, 1, &options, &report), -13201);
  EXPECT_EQ(report.error_row, 1);
  EXPECT_STREQ(report.message, "ndjson import: malformed JSON line");
  EXPECT_STREQ(zeq_last_error_message(d.db), "ndjson import: malformed JSON line");
}

TEST(NdjsonImport, TwentyDigitIntegerGetsTheOverflowMessage) {
  File source("{\"n\": 12}\n{\"n\": 12345678901234567890}\n");
  Db d;
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0);
  ASSERT_EQ(analysis.columns[0].type, 1u);
  ZeqNdjsonImportOptions options = create_options();
  ZeqImportReport report;
  EXPECT_LT(zeq_ndjson_import(d.db, source.path.c_str(), "t", analysis.columns, 1, &options, &report), 0);
  EXPECT_EQ(report.error_row, 2);
  EXPECT_EQ(report.error_column, 0);
  EXPECT_STREQ(report.message,
               "ndjson import: row 2, column \"n\": \"12345678901234567890\" has 19 significant digits "
               "\xe2\x80\x94 a number holds 16 exactly - import stopped (round it: zeq import --round n, keep it as "
               "text: --type n=text, or leave it out: --skip n)");
  EXPECT_EQ(rows_of(d.db, "from t")[0].rfind("error: ", 0), 0u);
}

TEST(NdjsonImport, NestedValuesFollowTheBadValuePolicy) {
  const std::string text = "{\"a\": \"x\", \"b\": [1, 2]}\n{\"a\": \"y\", \"b\": \"kept\"}\n";
  File source(text);
  ZeqColumnSpec specs[2];
  std::memset(specs, 0, sizeof specs);
  for (int i = 0; i < 2; ++i) {
    specs[i].version = ZEQ_LOADER_SPEC_VERSION;
    specs[i].source_column = i;
    specs[i].name[0] = static_cast<char>('a' + i);
    specs[i].type = 4;
    specs[i].include = 1;
  }
  struct Case {
    uint32_t policy;
    int32_t result;
    std::vector<std::string> rows;
    uint64_t adjustments;
  } cases[] = {
      {0, -11406, {}, 0},
      {1, 0, {"79|6b657074"}, 0},
      {2, 0, {"78|~", "79|6b657074"}, 1},
      {3, 0, {"78|~", "79|6b657074"}, 1},
  };
  for (const Case& c : cases) {
    Db d;
    ZeqNdjsonImportOptions options = create_options(c.policy);
    ZeqImportReport report;
    EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", specs, 2, &options, &report), c.result)
        << c.policy << " " << report.message;
    if (c.result < 0) {
      EXPECT_STREQ(report.message,
                   "ndjson import: row 1, column \"b\": the value is a JSON array or object, which no column takes - "
                   "import stopped (leave the column out: zeq import --skip b)");
      continue;
    }
    EXPECT_EQ(rows_of(d.db, "from t"), c.rows) << c.policy;
    EXPECT_EQ(report.adjustments, c.adjustments) << c.policy;
    EXPECT_EQ(report.rows_skipped, c.policy == 1 ? 1u : 0u);
  }
}

TEST(NdjsonImport, RefusedIdsGetASecondPassWithAutomaticIds) {
  File source("{\"id\": 5, \"v\": \"a\"}\n{\"id\": -3, \"v\": \"b\"}\n");
  Db d;
  ZeqNdjsonImportOptions options = create_options();
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, &options, &report), 0) << report.message;
  EXPECT_EQ(report.rows_written, 2u);
  EXPECT_EQ(rows_of(d.db, "from t"), (std::vector<std::string>{"31|35|61", "32|2d33|62"}));
}

TEST(NdjsonImport, KeyedPoliciesMatchTheLinesId) {
  Db d;
  ASSERT_GE(zeq_dsl_exec(d.db, "table/create t [id: number v: text]", -1), 0);
  ASSERT_GE(zeq_dsl_exec(d.db, "insert t [[id: 1 v: \"old\"] [id: 2 v: \"two\"]]", -1), 0);
  File source("{\"id\": 1, \"v\": \"new\"}\n{\"id\": \"3\", \"v\": \"three\"}\n");
  ZeqColumnSpec specs[2];
  std::memset(specs, 0, sizeof specs);
  const char* names[] = {"id", "v"};
  for (int i = 0; i < 2; ++i) {
    specs[i].version = ZEQ_LOADER_SPEC_VERSION;
    specs[i].source_column = i;
    std::strcpy(specs[i].name, names[i]);
    specs[i].type = i == 0 ? 1 : 4;
    specs[i].include = 1;
  }
  ZeqNdjsonImportOptions options = create_options();
  options.conflict_policy = ZEQ_CONFLICT_SKIP_ID;
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", specs, 2, &options, &report), 0) << report.message;
  EXPECT_EQ(report.rows_skipped, 1u);
  EXPECT_EQ(rows_of(d.db, "from t", 1), (std::vector<std::string>{"6f6c64", "74776f", "7468726565"}));
  options.conflict_policy = ZEQ_CONFLICT_UPDATE_ID;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", specs, 2, &options, &report), 0) << report.message;
  EXPECT_EQ(rows_of(d.db, "from t", 1), (std::vector<std::string>{"6e6577", "74776f", "7468726565"}));
}

TEST(NdjsonImport, TargetChecks) {
  File source("{\"a\": 1}\n");
  Db d;
  ZeqImportReport report;
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, nullptr, &report), -11301);
  EXPECT_STREQ(zeq_last_error_message(d.db), "ndjson import: target table does not exist");
  ZeqNdjsonImportOptions options = create_options();
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, &options, &report), 0);
  options.fail_if_exists = 1;
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, &options, &report), -10003);
  EXPECT_STREQ(zeq_last_error_message(d.db), "ndjson import: target table already exists");
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "bad]\nname", nullptr, 0, &options, &report), -10001);
}

int32_t stop_at_first(void*, const char*, uint64_t, uint64_t) { return 0; }

TEST(NdjsonImport, CancelledByProgressLeavesNothing) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "{\"a\": " + std::to_string(i) + "}\n";
  File source(text);
  Db d;
  ZeqNdjsonImportOptions options = create_options();
  options.progress = &stop_at_first;
  ZeqImportReport report;
  EXPECT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, &options, &report), -60001);
  EXPECT_EQ(report.error_row, 256);
  EXPECT_STREQ(report.message, "ndjson import: cancelled");
  EXPECT_EQ(rows_of(d.db, "from t")[0].rfind("error: ", 0), 0u);
}

struct Calls {
  std::vector<std::string> seen;
};
int32_t note_call(void* user, const char* stage, uint64_t done, uint64_t total) {
  static_cast<Calls*>(user)->seen.push_back(std::string(stage) + " " + std::to_string(done) + "/" +
                                            std::to_string(total));
  return 1;
}

TEST(NdjsonImport, ProgressAfterEvery256thLineInBytes) {
  std::string text;
  uint64_t after_256 = 0;
  for (int i = 1; i <= 600; ++i) {
    text += "{\"a\": " + std::to_string(i) + "}\n";
    if (i % 100 == 0) text += "\n";  // blank lines are not counted
    if (i == 256) after_256 = text.size();
  }
  File source(text);
  Db d;
  Calls calls;
  ZeqNdjsonImportOptions options = create_options();
  options.progress = &note_call;
  options.progress_user = &calls;
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", nullptr, 0, &options, &report), 0) << report.message;
  ASSERT_GE(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[0], "ndjson_import " + std::to_string(after_256) + "/" + std::to_string(text.size()));
  EXPECT_EQ(calls.seen[1].rfind("ndjson_import ", 0), 0u);
}

// Lines longer than the reader's window, between short ones, with blank
// lines and no LF after the last.
TEST(NdjsonImport, LinesLongerThanTheWindow) {
  const std::string big(3u << 20, 'x');
  const std::string text = "{\"a\": 1}\n\n{\"a\": 2, \"skip\": [\"" + big + "\"]}\r\n{\"a\": 3, \"b\": \"" +
                           big.substr(0, 1000) + "\"}\n   \n{\"a\": 4, \"c\": {\"" + big + "\": 1}}";
  File source(text);
  Db d;
  ZeqNdjsonAnalysis analysis;
  ASSERT_EQ(zeq_ndjson_analyze(d.db, source.path.c_str(), nullptr, &analysis), 0);
  EXPECT_EQ(analysis.line_count, 4u);
  ASSERT_EQ(analysis.column_count, 4u);
  EXPECT_EQ(analysis.columns[2].type, 7u);
  ZeqNdjsonImportOptions options = create_options(2);
  ZeqImportReport report;
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", analysis.columns, 2, &options, &report), 0)
      << report.message;
  EXPECT_EQ(report.rows_written, 4u);
  EXPECT_EQ(rows_of(d.db, "from t"), (std::vector<std::string>{"31|~", "32|~", "33|~", "34|~"}));
}

// A file a thousand times the size of the small ones: the reader holds a
// window, not the file, so the budget's peak stays far below the file's
// size when the lines leave no rows behind.
TEST(NdjsonImport, ThousandTimesLargerFileKeepsMemoryBounded) {
  std::string fixture;
  for (int i = 0; i < 100; ++i) {
    fixture += "{\"n\": \"not a number " + std::to_string(i) + "\", \"pad\": \"" + std::string(200, 'p') + "\"}\n";
  }
  std::string text;
  text.reserve(fixture.size() * 1000 + 64);
  for (int i = 0; i < 1000; ++i) {
    text += fixture;
    text += "{\"n\": " + std::to_string(i) + ", \"pad\": \"kept\"}\n";
  }
  File source(text);
  const uint64_t file_bytes = text.size();
  text.clear();
  text.shrink_to_fit();
  Db d;
  ZeqColumnSpec specs[2];
  std::memset(specs, 0, sizeof specs);
  const char* names[] = {"n", "pad"};
  for (int i = 0; i < 2; ++i) {
    specs[i].version = ZEQ_LOADER_SPEC_VERSION;
    specs[i].source_column = i;
    std::strcpy(specs[i].name, names[i]);
    specs[i].type = i == 0 ? 1 : 6;
    specs[i].include = 1;
  }
  ZeqNdjsonImportOptions options = create_options(1);
  ZeqImportReport report;
  ZeqMemoryInfo before;
  ASSERT_EQ(zeq_memory_info(&before), 0);
  zeq_memory_peak_reset();
  ASSERT_EQ(zeq_ndjson_import(d.db, source.path.c_str(), "t", specs, 2, &options, &report), 0) << report.message;
  ZeqMemoryInfo after;
  ASSERT_EQ(zeq_memory_info(&after), 0);
  EXPECT_EQ(report.rows_read, 101000u);
  EXPECT_EQ(report.rows_written, 1000u);
  EXPECT_EQ(report.rows_skipped, 100000u);
  EXPECT_LT(after.peak - before.in_use, file_bytes / 4) << "peak " << after.peak << " before " << before.in_use;
  EXPECT_EQ(rows_of(d.db, "from t").size(), 1000u);
}

}  // namespace
