// The commit-time unique check through the statement road while another
// process writes the same table between this handle's commits: the handle's
// key filters, warm from its own commits, must neither let a value the other
// process wrote through nor refuse one it deleted or renamed away; and a
// second handle in this process that commits meanwhile is met the same way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()), nullptr,
                         0, 0);
}

const UniqueKeyCache& filters(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db)->write.unique_keys; }

const std::string kPad(300, 'p');
const char kNameMessage[] = "unique constraint violated on column 'name': value already exists";

// A table of a few thousand wide rows (several pages), each named n<i>.
struct Writers {
  ScratchDir dir;
  std::string path = dir.file("writers.zeq");
  ZeqDb* db = nullptr;
  Writers() {
    db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create u [name: text [unique] pad: text]"), 0) << zeq_last_error_message(db);
    for (int chunk = 0; chunk < 6; ++chunk) {
      std::string insert = "insert u [";
      for (int i = chunk * 200; i < (chunk + 1) * 200; ++i) {
        insert += "[name: \"n" + std::to_string(i) + "\" pad: \"" + kPad + "\"] ";
      }
      insert += "]";
      EXPECT_EQ(run(db, insert), 200) << zeq_last_error_message(db);
    }
  }
  ~Writers() { zeq_close(db); }
  int32_t add(ZeqDb* on, const std::string& name) {
    return run(on, "insert u [name: \"" + name + "\" pad: \"" + kPad + "\"]");
  }
  // Two commits of this handle, so that its filters are warm and in use.
  void warm() {
    ASSERT_EQ(add(db, "warm1"), 1) << zeq_last_error_message(db);
    const uint64_t ruled = filters(db).pages_ruled_out;
    ASSERT_EQ(add(db, "warm2"), 1) << zeq_last_error_message(db);
    ASSERT_GT(filters(db).pages_ruled_out, ruled) << "the handle's filters ruled no page out";
  }
  // What a second writer does: a name written on an early page, one deleted,
  // one renamed away, one appended.
  static bool other_writer(ZeqDb* other) {
    return run(other, "change u [name: \"Intruder\"] where [name = \"n3\"]") == 1 &&
           run(other, "delete u where [name = \"n4\"]") == 1 &&
           run(other, "change u [name: \"renamed\"] where [name = \"n5\"]") == 1 &&
           run(other, "insert u [name: \"late\" pad: \"x\"]") == 1;
  }
  // This handle's commits after the other writer's, one at a time.
  void judge_after_other_writer() {
    struct Case {
      const char* name;
      bool refused;
    };
    const std::vector<Case> cases = {
        {"INTRUDER", true},  // written by the other writer on a page this handle's filters knew
        {"n4", false},       // deleted by it
        {"N5", false},       // renamed away by it
        {"Late", true},      // appended by it
        {"N6", true},        // a page it did not touch
        {"n1199", true},     // the last stored row
        {"fresh", false},
    };
    for (const Case& c : cases) {
      const int32_t got = add(db, c.name);
      if (c.refused) {
        EXPECT_EQ(got, -10003) << c.name;
        EXPECT_STREQ(zeq_last_error_message(db), kNameMessage) << c.name;
        (void)zeq_rollback(db);
      } else {
        EXPECT_EQ(got, 1) << c.name << ": " << zeq_last_error_message(db);
      }
    }
  }
};

TEST(UniqueWriters, AnotherProcessWritesBetweenTwoCommits) {
  Writers w;
  w.warm();
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open(w.path.c_str());
    const bool ok = other != nullptr && Writers::other_writer(other);
    zeq_close(other);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other process's writes failed";
  w.judge_after_other_writer();
  // What was committed is what a fresh handle sees: no name twice.
  ZeqDb* fresh = zeq_open(w.path.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(w.add(fresh, "n4"), -10003);
  EXPECT_EQ(w.add(fresh, "brand new"), 1) << zeq_last_error_message(fresh);
  zeq_close(fresh);
}

TEST(UniqueWriters, AnotherHandleOfThisProcessWritesBetweenTwoCommits) {
  Writers w;
  w.warm();
  if (::testing::Test::HasFatalFailure()) return;
  ZeqDb* other = zeq_open(w.path.c_str());
  ASSERT_NE(other, nullptr);
  // The other handle's filters are warm too before it writes.
  ASSERT_EQ(w.add(other, "other1"), 1) << zeq_last_error_message(other);
  ASSERT_TRUE(Writers::other_writer(other)) << zeq_last_error_message(other);
  w.judge_after_other_writer();
  // And back: the names this handle just took are refused to the other.
  EXPECT_EQ(w.add(other, "FRESH"), -10003);
  (void)zeq_rollback(other);
  EXPECT_EQ(w.add(other, "n4"), -10003);
  (void)zeq_rollback(other);
  zeq_close(other);
}

}  // namespace
}  // namespace zeq
