// Two processes granting on one registry at once: every grant that answered
// an id is in the file afterwards, every one that answered a code is not,
// and no grant is left without its group.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "access_support.h"
#include "zeq.h"

namespace {

using accesstest::grant_rows;
using accesstest::Registry;

// Grants prefix0 .. prefix39 for the group; the tables that answered an id.
std::set<std::string> grant_many(const std::string& path, int64_t group, const std::string& prefix) {
  std::set<std::string> landed;
  ZeqDb* db = zeq_open(path.c_str());
  if (db == nullptr) return landed;
  for (int i = 0; i < 40; ++i) {
    const std::string table = prefix + std::to_string(i);
    if (zeq_auth_grant(db, group, "", table.c_str(), 1, 0, 0) >= 0) landed.insert(table);
  }
  zeq_close(db);
  return landed;
}

TEST(AuthProcesses, TwoWritersEachLandWholeOrGetTheirCode) {
  Registry r;
  const int64_t group = r.group("staff");
  zeq_close(r.db);
  r.db = nullptr;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    const std::set<std::string> landed = grant_many(r.path, group, "c");
    std::string text;
    for (const std::string& t : landed) text += t + "\n";
    (void)!write(pipe_fds[1], text.data(), text.size());
    close(pipe_fds[1]);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::set<std::string> landed = grant_many(r.path, group, "p");
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    landed.insert(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_GT(landed.size(), 0u);
  r.reopen();
  std::set<std::string> stored;
  for (const std::string& row : grant_rows(r.db)) {
    EXPECT_EQ(row.rfind("staff||", 0), 0u) << row;
    stored.insert(row.substr(7, row.find('|', 7) - 7));
  }
  EXPECT_EQ(stored, landed);
}

}  // namespace
