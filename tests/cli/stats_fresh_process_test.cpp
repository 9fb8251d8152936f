// Statistics across processes, as a user of the console meets them: every
// command below is its own run of zeq on a database under the size
// threshold, whose statistics only a refresh keeps beside the file. The
// table holds 100,000 rows on more than 64 pages, ts climbing with the id
// (so its page bounds are tight) and grp spread over every page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/console_runner.h"

namespace zeq::testing {
namespace {

constexpr int kRows = 100000;
constexpr char kSelective[] = "from ev where [ts >= 297000] show [id]";  // the last 1,001 rows

struct EventsDb {
  std::string dir;
  std::string db;
  std::string sidecar;

  explicit EventsDb(const std::string& name) : dir(fresh_dir(name)), db(dir + "/e.zeq"), sidecar(db + ".zeq-stats") {
    std::string csv = "id,ts,grp,note\n";
    for (int i = 1; i <= kRows; ++i) {
      csv += std::to_string(i) + "," + std::to_string(i * 3) + "," + std::to_string(i * 7919 % 1000) + ",row number " +
             std::to_string(i) + " of the sorted events table\n";
    }
    write_file(dir + "/e.csv", csv);
    EXPECT_EQ(run_zeq({"create", db}).exit_code, 0);
    const ConsoleRun imported = run_zeq({"import", db, "--table", "ev", "--source", "csv", "--path", dir + "/e.csv"});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
  }

  ConsoleRun run(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, db);
    return run_zeq(args);
  }
};

// The number behind `"key":` in a JSON text, or -1.
long long json_number(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 3, nullptr, 10);
}

long long rows_visited(const EventsDb& e, const char* query) {
  const ConsoleRun r = e.run({"query", query, "--format", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json_number(r.out, "rows_visited");
}

TEST(StatsFreshProcess, AQueryAfterARefreshPrunesAndAReadingSessionLeavesTheSidecar) {
  const EventsDb e("fresh-prune");
  // Without a refresh nothing outlives a process: a one-shot query reads all.
  EXPECT_EQ(rows_visited(e, kSelective), kRows);
  EXPECT_FALSE(file_exists(e.sidecar));

  const ConsoleRun refreshed = e.run({"stats", "--refresh"});
  EXPECT_EQ(refreshed.exit_code, 0);
  EXPECT_EQ(refreshed.out, "statistics refreshed: 1 table(s)\n");
  EXPECT_EQ(refreshed.err, "");
  ASSERT_TRUE(file_exists(e.sidecar));
  const std::string kept = read_file(e.sidecar);

  const long long visited = rows_visited(e, kSelective);
  EXPECT_GT(visited, 0);
  EXPECT_LE(visited, kRows / 50);
  // The same rows as without statistics.
  const ConsoleRun with = e.run({"query", kSelective, "--format", "csv"});
  const ConsoleRun without = run_zeq({"--no-stats", "query", e.db, kSelective, "--format", "csv"});
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(json_number(e.run({"query", kSelective, "--format", "json"}).out, "total"), 1001);

  // Sessions that only read, value filters built on the way included.
  EXPECT_EQ(e.run({"query", "from ev where [grp = 17] show [id]"}).exit_code, 0);
  EXPECT_EQ(e.run({"stats", "ev"}).exit_code, 0);
  EXPECT_EQ(e.run({"stats", "--estimate", "from ev where [grp = 17]"}).exit_code, 0);
  EXPECT_EQ(e.run({"explain", kSelective}).exit_code, 0);
  EXPECT_EQ(read_file(e.sidecar), kept);
}

TEST(StatsFreshProcess, ASessionThatChangedRowsAppends) {
  const EventsDb e("fresh-append");
  ASSERT_EQ(e.run({"stats", "--refresh"}).exit_code, 0);
  const std::string before = read_file(e.sidecar);
  // The filter after the insert's transaction renews the changed page's
  // summary.
  write_file(e.dir + "/change.zeq",
             "insert ev [[id: 100001 ts: 300003 grp: 5 note: \"one more\"]]\n\n;;\n\n"
             "from ev where [ts >= 300000] show [id]\n");
  const ConsoleRun changed = e.run({"exec", "--file", e.dir + "/change.zeq"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  const std::string after = read_file(e.sidecar);
  ASSERT_GT(after.size(), before.size());
  // Appended: every block of the old file stays where it was; only the
  // header in front names the new directory.
  EXPECT_EQ(after.substr(64, before.size() - 64), before.substr(64));
  EXPECT_NE(after.substr(0, 64), before.substr(0, 64));
  const long long visited = rows_visited(e, "from ev where [ts >= 300000] show [id]");
  EXPECT_GT(visited, 0);
  EXPECT_LE(visited, kRows / 50);
}

TEST(StatsFreshProcess, ExplainTellsPruningOnTheSortedColumnAndAdvisesOnlyOnTheSpreadOne) {
  const EventsDb e("fresh-explain");
  constexpr char kAdvice[] = "Ordering the table by it";
  constexpr char kPruned[] = "fill-stat pruning: pages that cannot match are skipped";
  // A fresh process without a sidecar, then one after a refresh.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "no sidecar" : "after a refresh");
    const ConsoleRun sorted = e.run({"explain", kSelective});
    EXPECT_EQ(sorted.exit_code, 0) << sorted.err;
    EXPECT_NE(sorted.out.find(kPruned), std::string::npos) << sorted.out;
    EXPECT_NE(sorted.out.find("work: sub-linear"), std::string::npos) << sorted.out;
    EXPECT_EQ(sorted.out.find(kAdvice), std::string::npos) << sorted.out;
    const ConsoleRun spread = e.run({"explain", "from ev where [grp >= 500 and grp <= 510] show [id]"});
    EXPECT_EQ(spread.out.find(kPruned), std::string::npos) << spread.out;
    EXPECT_NE(spread.out.find(kAdvice), std::string::npos) << spread.out;
    // A condition that keeps every page of the sorted column: it is not
    // spread, and ordering the table by it would not help.
    const ConsoleRun wide = e.run({"explain", "from ev where [ts >= 0] show [id]"});
    EXPECT_NE(wide.out.find("work: LINEAR"), std::string::npos) << wide.out;
    EXPECT_EQ(wide.out.find(kAdvice), std::string::npos) << wide.out;
    EXPECT_EQ(wide.out.find("spread"), std::string::npos) << wide.out;
    EXPECT_NE(
        wide.out.find(
            "If this filtered query is hot: ts is already ordered over the pages, so ordering the "
            "table by it would not help: this condition on it keeps too many of its pages for skipping to pay off.\n"),
        std::string::npos)
        << wide.out;
    // Statistics off: nothing skips pages, whatever the order.
    const ConsoleRun off = run_zeq({"--no-stats", "explain", e.db, kSelective});
    EXPECT_EQ(off.out.find(kPruned), std::string::npos) << off.out;
    EXPECT_EQ(off.out.find(kAdvice), std::string::npos) << off.out;
    EXPECT_NE(off.out.find("If this filtered query is hot: statistics are off (--no-stats, zeq_set_stats), so no "
                           "filter skips pages, whatever the order of the table.\n"),
              std::string::npos)
        << off.out;
    if (round == 0) {
      ASSERT_EQ(e.run({"stats", "--refresh"}).exit_code, 0);
    }
  }
}

// Without a sidecar a fresh process does not read the table for an
// estimate: it says it knows nothing. After a refresh it answers from the
// statistics the refresh kept.
TEST(StatsFreshProcess, AnEstimateInAFreshProcessKnowsNothingUntilARefreshKeptStatistics) {
  const EventsDb e("fresh-estimate");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "no sidecar" : "after a refresh");
    const ConsoleRun r = e.run({"stats", "--estimate", kSelective});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "rows_total"), kRows);
    const long long estimate = json_number(r.out, "rows_estimate");
    if (round == 0) {
      EXPECT_NE(r.out.find("\"basis\":\"unknown\""), std::string::npos) << r.out;
      EXPECT_EQ(estimate, kRows) << r.out;
      ASSERT_EQ(e.run({"stats", "--refresh"}).exit_code, 0);
      continue;
    }
    EXPECT_EQ(r.out.find("\"basis\":\"unknown\""), std::string::npos) << r.out;
    EXPECT_GT(estimate, 500) << r.out;
    EXPECT_LT(estimate, 2000) << r.out;
  }
}

// Without a sidecar a fresh process does not read the table for its
// statistics document: it says that none are built, in the document and in
// words. After a refresh the whole document comes from what the refresh
// kept, and a change of rows is seen.
TEST(StatsFreshProcess, AFirstDocumentSaysNothingIsBuiltUntilARefresh) {
  const EventsDb e("fresh-document");
  const ConsoleRun unbuilt = e.run({"stats", "ev"});
  ASSERT_EQ(unbuilt.exit_code, 0) << unbuilt.err;
  EXPECT_EQ(unbuilt.out.rfind("{\"table\":\"ev\",\"rows\":100000,", 0), 0u) << unbuilt.out.substr(0, 200);
  EXPECT_NE(unbuilt.out.find(",\"built\":false,\"basis\":\"unknown\","), std::string::npos);
  EXPECT_NE(unbuilt.out.find("\"name\":\"ts\",\"type\":\"number\",\"values\":null,"), std::string::npos);
  EXPECT_EQ(unbuilt.err,
            "zeq: no statistics are built yet for ev: its rows and pages are counted, but the values, "
            "nones, empties, distinct values and bounds of its columns are not measured (null); `zeq "
            "stats " +
                e.db + " --refresh ev` builds them\n");

  ASSERT_EQ(e.run({"stats", "--refresh", "ev"}).exit_code, 0);
  const ConsoleRun read = e.run({"stats", "ev"});
  EXPECT_EQ(read.err, "");
  EXPECT_NE(read.out.find(",\"built\":true,"), std::string::npos) << read.out.substr(0, 200);
  EXPECT_EQ(read.out.find("\"basis\":\"unknown\""), std::string::npos);
  EXPECT_NE(read.out.find("\"name\":\"ts\",\"type\":\"number\",\"values\":100000,"), std::string::npos);
  EXPECT_EQ(e.run({"stats", "ev"}).out, read.out);
  write_file(e.dir + "/one.zeq", "insert ev [[id: 100001 ts: 1 grp: 5 note: \"a longer note than any other one\"]]\n");
  ASSERT_EQ(e.run({"exec", "--file", e.dir + "/one.zeq"}).exit_code, 0);
  const ConsoleRun changed = e.run({"stats", "ev"});
  EXPECT_EQ(json_number(changed.out, "rows"), kRows + 1);
  // The new row's ts is the least now; the kept measure must not answer.
  EXPECT_NE(changed.out.find("\"name\":\"ts\",\"type\":\"number\",\"values\":100001"), std::string::npos)
      << changed.out.substr(0, 600);
}

TEST(StatsFreshProcess, ARefreshThatCannotKeepItsResultSaysSo) {
  const EventsDb e("fresh-unkept");
  // A folder where the statistics file would go: it cannot be written.
  std::filesystem::create_directory(e.sidecar);
  const ConsoleRun r = e.run({"stats", "--refresh"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "statistics refreshed: 1 table(s)\n");
  EXPECT_EQ(r.err,
            "zeq: the refreshed statistics last only as long as this handle: the statistics file beside the "
            "database could not be written\n");
  // Statistics switched off: nothing was refreshed, so nothing is owed.
  const ConsoleRun off = run_zeq({"--no-stats", "stats", e.db, "--refresh"});
  EXPECT_EQ(off.out, "statistics refreshed: 0 table(s)\n");
  EXPECT_EQ(off.err, "");
}

}  // namespace
}  // namespace zeq::testing
