// One set of rows imported two ways must leave the same database: rows whose
// ids rise settle the id rule without reading the pages again, rows whose
// ids do not take the full check. The text dumps, line by line once sorted
// (the row order is the file's), must agree; so must what the settled rule
// then allows and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec/statement_support.h"
#include "support/python.h"
#include "zeq.h"

namespace {

using zeq::stmttest::ScratchDir;

constexpr int kRows = 5000;  // several pages of rows

// Id 0 writes an empty id field.
std::string event_line(int id) {
  char line[160];
  const std::string given = id == 0 ? std::string() : std::to_string(id);
  std::snprintf(line, sizeof line, "%s,2024-%02d-%02d %02d:%02d:%02d,%d,%s,%d.%02d,%s\n", given.c_str(), 1 + id % 12,
                1 + id % 28, id % 24, id % 60, (id * 7) % 60, id % 97, id % 3 == 0 ? "view" : "click", id % 1000,
                id % 100, id % 5 == 0 ? "" : "note text");
  return line;
}

std::string events_csv(const std::vector<int>& ids) {
  std::string text = "id,ts,user_id,kind,amount,note\n";
  for (const int id : ids) text += event_line(id);
  return text;
}

// The same rows as JSON lines (an id 0 leaves the key out).
std::string events_ndjson(const std::vector<int>& ids) {
  std::string text;
  for (const int id : ids) {
    char line[200];
    std::snprintf(line, sizeof line, "{%s\"user_id\": %d, \"kind\": \"%s\", \"note\": \"n%d\"}\n",
                  id == 0 ? "" : ("\"id\": " + std::to_string(id) + ", ").c_str(), id % 97,
                  id % 3 == 0 ? "view" : "click", id % 41);
    text += line;
  }
  return text;
}

enum class Format { csv, ndjson };

// The dump's lines in order, without its end line: that line's checksum
// follows the order the rows were written in, which the two imports differ in.
std::vector<std::string> sorted_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(all, line)) {
    if (line.rfind("; end of dump:", 0) != 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Imported {
  int32_t code = -1;
  ZeqImportReport report{};
  std::vector<std::string> dump;
  int64_t taken_id = 0;  // an insert with an id already held
  int64_t fresh_id = 0;  // an insert with a new id
};

Imported import_and_dump(ScratchDir& dir, const std::string& name, const std::vector<int>& ids,
                         Format format = Format::csv) {
  Imported out;
  const std::string source = dir.file(name + (format == Format::csv ? ".csv" : ".ndjson"));
  zeq::testing::write_file(source, format == Format::csv ? events_csv(ids) : events_ndjson(ids));
  ZeqDb* db = zeq_create(dir.file(name + ".zeq").c_str());
  if (db == nullptr) return out;
  if (format == Format::csv) {
    ZeqCsvImportOptions options;
    std::memset(&options, 0, sizeof options);
    options.version = 1;
    options.header = 1;
    options.create_if_missing = 1;
    out.code = zeq_csv_import(db, source.c_str(), "events", nullptr, 0, &options, &out.report);
  } else {
    ZeqNdjsonImportOptions options;
    std::memset(&options, 0, sizeof options);
    options.version = 1;
    options.create_if_missing = 1;
    out.code = zeq_ndjson_import(db, source.c_str(), "events", nullptr, 0, &options, &out.report);
  }
  const std::string dump = dir.file(name + ".txt");
  if (out.code == 0 && zeq_db_dump_text(db, dump.c_str()) == 0) out.dump = sorted_lines(dump);
  const std::string taken = "insert events [id: 7 user_id: 1]";
  const std::string fresh = "insert events [id: " + std::to_string(kRows + 10) + " user_id: 1]";
  out.taken_id = zeq_dsl_exec(db, taken.c_str(), -1);
  out.fresh_id = zeq_dsl_exec(db, fresh.c_str(), -1);
  zeq_close(db);
  return out;
}

class ImportDifferential : public ::testing::TestWithParam<Format> {};

TEST_P(ImportDifferential, RisingIdsSettleAsTheFullCheckDoes) {
  ScratchDir dir;
  std::vector<int> rising;
  for (int id = 1; id <= kRows; ++id) rising.push_back(id);
  std::vector<int> shuffled = rising;
  // Out of order at the start and at the end: the full check runs.
  std::swap(shuffled[0], shuffled[1]);
  std::swap(shuffled[kRows - 1], shuffled[kRows - 3]);
  const Imported fast = import_and_dump(dir, "rising", rising, GetParam());
  const Imported full = import_and_dump(dir, "shuffled", shuffled, GetParam());
  ASSERT_EQ(fast.code, 0) << fast.report.message;
  ASSERT_EQ(full.code, 0) << full.report.message;
  EXPECT_EQ(fast.report.rows_written, static_cast<uint64_t>(kRows));
  EXPECT_EQ(fast.report.adjustments, full.report.adjustments);
  ASSERT_FALSE(fast.dump.empty());
  EXPECT_EQ(fast.dump, full.dump);
  EXPECT_LT(fast.taken_id, 0);
  EXPECT_EQ(fast.taken_id, full.taken_id);
  EXPECT_GE(fast.fresh_id, 0);
  EXPECT_EQ(fast.fresh_id, full.fresh_id);
}

// Ids that repeat or go missing never take the shortcut: the source ids
// are moved aside and the rows numbered, as the full check decides.
TEST_P(ImportDifferential, RepeatedAndMissingIdsAreMovedAside) {
  ScratchDir dir;
  for (const int odd_one : {299, 0}) {
    SCOPED_TRACE(odd_one);
    std::vector<int> ids;
    for (int id = 1; id <= 600; ++id) ids.push_back(id == 300 ? odd_one : id);
    const Imported run = import_and_dump(dir, "odd" + std::to_string(odd_one), ids, GetParam());
    ASSERT_EQ(run.code, 0) << run.report.message;
    EXPECT_EQ(run.report.rows_written, 600u);
    EXPECT_GT(run.report.adjustments, 0u);
    ASSERT_FALSE(run.dump.empty());
    EXPECT_LT(run.taken_id, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImportDifferential, ::testing::Values(Format::csv, Format::ndjson),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(info.param == Format::csv ? "csv" : "ndjson");
                         });

}  // namespace
