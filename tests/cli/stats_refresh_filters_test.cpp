// The value filters of `zeq stats <db> --refresh` across console processes,
// on a database under the size threshold: each command is its own run of
// zeq. `spread` holds every value once, in an order that gives every page
// nearly the whole range, so only a value filter can rule pages out of
// `spread = v`; `grp` holds each of its 1,000 values on every page, so its
// filters rule nothing out and only cost their probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/console_runner.h"

namespace zeq::testing {
namespace {

constexpr int kRows = 100000;

struct SpreadDb {
  std::string dir;
  std::string db;
  std::string sidecar;

  explicit SpreadDb(const std::string& name) : dir(fresh_dir(name)), db(dir + "/f.zeq"), sidecar(db + ".zeq-stats") {
    std::string csv = "id,spread,grp,note\n";
    for (int i = 1; i <= kRows; ++i) {
      csv += std::to_string(i) + "," + std::to_string(int64_t{i} * 7919 % kRows) + "," +
             std::to_string(i * 7919 % 1000) + ",a note long enough to spread the rows over pages " +
             std::to_string(i) + "\n";
    }
    write_file(dir + "/f.csv", csv);
    EXPECT_EQ(run_zeq({"create", db}).exit_code, 0);
    const ConsoleRun imported = run_zeq({"import", db, "--table", "ev", "--source", "csv", "--path", dir + "/f.csv"});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
  }
};

long long json_number(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 3, nullptr, 10);
}

long long visited(const SpreadDb& f, const std::string& query) {
  const ConsoleRun json = run_zeq({"query", f.db, query, "--format", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  return json_number(json.out, "rows_visited");
}

std::string rows(const SpreadDb& f, const std::string& query, bool stats = true) {
  const ConsoleRun r = stats ? run_zeq({"query", f.db, query, "--format", "csv"})
                             : run_zeq({"--no-stats", "query", f.db, query, "--format", "csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(StatsRefreshFilters, AQueryProcessPrunesWithTheFiltersTheRefreshKeptAndChangesNothing) {
  const SpreadDb f("refresh-filters");
  const struct {
    const char* query;
    const char* rows;
  } cases[] = {
      {"from ev where [spread = 4242] show [id spread]", "id,spread\r\n94318,4242\r\n"},
      {"from ev where [spread in [17, 99999]] show [id spread]", "id,spread\r\n543,17\r\n82321,99999\r\n"},
      {"from ev where [spread = 100005] show [id]", "id\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(rows(f, c.query, false), c.rows);
  }
  // Before the refresh a one-shot query reads every row.
  EXPECT_EQ(visited(f, cases[0].query), kRows);
  const ConsoleRun refreshed = run_zeq({"stats", f.db, "--refresh"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  EXPECT_EQ(refreshed.out, "statistics refreshed: 1 table(s)\n");
  ASSERT_TRUE(file_exists(f.sidecar));
  const std::string kept = read_file(f.sidecar);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows(f, c.query), c.rows);
    const long long n = visited(f, c.query);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, kRows / 10);
  }
  // A column whose filters rule nothing out answers as without them.
  constexpr char kEveryPage[] = "from ev where [grp = 17] reduce [n: count()]";
  EXPECT_EQ(rows(f, kEveryPage), rows(f, kEveryPage, false));
  EXPECT_EQ(run_zeq({"stats", f.db, "ev"}).exit_code, 0);
  EXPECT_EQ(read_file(f.sidecar), kept) << "a process that only read changed the statistics file";

  // Rows changed by a process that keeps no statistics: the sidecar is
  // stale for the written page, which is read whatever its filter said.
  write_file(f.dir + "/change.zeq", "change ev [spread: 700000] where [id = 94318]\n");
  const ConsoleRun changed = run_zeq({"--no-stats", "exec", f.db, "--file", f.dir + "/change.zeq"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  ASSERT_EQ(read_file(f.sidecar), kept);
  EXPECT_EQ(rows(f, "from ev where [spread = 700000] show [id]"), "id\r\n94318\r\n");
  EXPECT_EQ(rows(f, cases[0].query), "id,spread\r\n");
  EXPECT_EQ(read_file(f.sidecar), kept);
}

}  // namespace
}  // namespace zeq::testing
