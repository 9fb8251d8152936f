// Dumps of a file that other processes write meanwhile. The dumping handle
// reads between its dumps (a statistics refresh), which lets its view go
// idle; every dump it takes after that must be a whole snapshot of one
// commit, or a busy answer that says so, never a damage report.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dump/binary_restore.h"
#include "zeq.h"

namespace {

constexpr int kRows = 3000;
constexpr int kWriters = 2;
constexpr int kLeastDumps = 30;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/zeq_livedump_XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const char* file) const { return path + "/" + file; }
};

bool exec(ZeqDb* db, const std::string& text) {
  return zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())) >= 0;
}

void make_table(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(exec(db, "table/create t [\n  id: number [autoincrement]\n  n: number\n  s: text\n]"))
      << zeq_last_error_message(db);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int r = 0; r < kRows; ++r) {
    ASSERT_TRUE(exec(db, "insert t [n: " + std::to_string(r) + " s: \"row " + std::to_string(r) +
                             " with some words to fill the pages\"]"))
        << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
}

// Rewrites a share of the rows, commit by commit, until told to stop: each
// commit retires pages another reader's view may still name.
[[noreturn]] void write_until_stopped(const std::string& path, int writer, int stop_fd) {
  ZeqDb* db = zeq_open(path.c_str());
  bool ok = db != nullptr;
  for (int round = 0; ok; ++round) {
    char c;
    if (read(stop_fd, &c, 1) == 0) break;  // the parent closed its end
    ok = exec(db, "change t [n: n + 1] where [id % 5 = " + std::to_string((round + writer) % 5) + "]");
    if (ok && round % 4 == 0) ok = exec(db, "insert t [n: -1 s: \"late\"]");
  }
  if (db != nullptr) zeq_close(db);
  _exit(ok ? 0 : 1);
}

// The answers a dump of a live file may give.
bool busy_or_ok(int64_t r) { return r == 0 || r == -31701 || r == -30002; }

TEST(LiveDump, DumpsAfterAReadAreWholeSnapshotsWhileOthersCommit) {
  Dir dir;
  const std::string path = dir / "live.zeq";
  make_table(path);
  int pipes[kWriters][2];
  pid_t children[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(pipe(pipes[w]), 0);
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      close(pipes[w][1]);
      write_until_stopped(path, w, pipes[w][0]);
    }
    close(pipes[w][0]);
  }
  // The writers go on while each end of theirs has a byte to read.
  auto pace = [&] {
    for (int w = 0; w < kWriters; ++w) (void)!write(pipes[w][1], "gggggggg", 8);
  };
  pace();
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  // Every read lets the view go idle at its end.
  ASSERT_EQ(zeq_set_snapshot_idle_ms(db, 0), 0);
  const std::string binary = dir / "live.bin";
  const std::string text = dir / "live.zeqt";
  int whole = 0;
  int busy = 0;
  for (int pass = 0; pass < kLeastDumps; ++pass) {
    pace();
    ASSERT_GE(zeq_stats_refresh(db, nullptr), 0) << zeq_last_error_message(db);
    const int32_t dumped = zeq_db_dump(db, binary.c_str());
    ASSERT_TRUE(busy_or_ok(dumped)) << "pass " << pass << ": " << dumped << " " << zeq_last_error_message(db);
    if (dumped == 0) {
      const std::string bytes = read_bytes(binary);
      ASSERT_TRUE(zeq::check_binary_dump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).ok())
          << "pass " << pass;
      ++whole;
    } else {
      ++busy;
    }
    pace();
    ASSERT_GE(zeq_stats_refresh(db, nullptr), 0) << zeq_last_error_message(db);
    const int32_t texted = zeq_db_dump_text(db, text.c_str());
    ASSERT_TRUE(busy_or_ok(texted)) << "pass " << pass << ": " << texted << " " << zeq_last_error_message(db);
    pace();
    ASSERT_GE(zeq_stats_refresh(db, nullptr), 0) << zeq_last_error_message(db);
    uint64_t print = 0;
    const int32_t printed = zeq_table_fingerprint(db, "t", &print);
    ASSERT_TRUE(busy_or_ok(printed)) << "pass " << pass << ": " << printed << " " << zeq_last_error_message(db);
  }
  for (int w = 0; w < kWriters; ++w) close(pipes[w][1]);
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    ASSERT_EQ(waitpid(children[w], &status, 0), children[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
  }
  EXPECT_GT(whole, busy);
  // A dump of the view taken in after the last commit restores every row.
  ASSERT_GE(zeq_refresh(db), 0);
  ASSERT_EQ(zeq_db_dump(db, binary.c_str()), 0) << zeq_last_error_message(db);
  const int64_t rows = zeq_row_count(db, "t");
  zeq_close(db);
  ZeqDb* copy = zeq_create((dir / "copy.zeq").c_str());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(zeq_db_restore(copy, binary.c_str()), 0) << zeq_last_error_message(copy);
  EXPECT_EQ(zeq_row_count(copy, "t"), rows);
  zeq_close(copy);
}

}  // namespace
