// The registry switch, the two calling conventions of the host functions and
// the row-edit record's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/registry_write.h"
#include "auth/row_edit.h"
#include "core/status.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"
#include "platform/file.h"
#include "registry_core_support.h"
#include "table/page_buffer.h"
#include <functional>
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::authtest {
namespace {

// Checks what callers get back from the registry's host functions and from the helpers that fill a
// RowEdit. Tests on the fixture start from a newly created file and go through the public calls
// or, by registry_write_call, through a body that edits the registry tables directly. The
// RowEditTexts tests need no database and look at the cells and states of the edit itself. Error
// codes go into zeq_set_last_error positive and come back from the calls negative. A test that
// closes db_ must put an open handle back, because TearDown closes what it finds there.
class RegistryFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("frames.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { zeq_close(db_); }
  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

// Counts the writes the file layer records while run executes, whatever part of the file they go
// to. The counters are read before the plan is cleared.
int32_t header_writes_during(const std::function<void()>& run) {
  platform::FileFaultPlan observe;  // no fault: only the counters
  platform::file_fault_install(observe);
  run();
  const int32_t writes = static_cast<int32_t>(platform::file_fault_counters().writes);
  platform::file_fault_clear();
  return writes;
}

TEST_F(RegistryFrames, EnablingSetsTheSwitchOnceAndItOutlivesTheHandle) {
  EXPECT_EQ(zeq_auth_is_enabled(db_), 0);
  EXPECT_GT(header_writes_during([&] { EXPECT_EQ(zeq_auth_enable(db_), 0); }), 0);
  EXPECT_EQ(zeq_auth_is_enabled(db_), 1);
  EXPECT_EQ(header_writes_during([&] { EXPECT_EQ(zeq_auth_enable(db_), 0); }), 0) << "enabling again writes nothing";
  zeq_close(db_);
  // A new handle has to take the switch from the file, so a 1 here shows that it was stored and
  // not just remembered by the first handle.
  db_ = zeq_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(zeq_auth_is_enabled(db_), 1);
  // A batch rolled back takes the switch with it.
  const std::string other = dir_.file("other.zeq");
  ZeqDb* second = zeq_create(other.c_str());
  // Inside the batch the handle already sees its own change; after the rollback it reads 0, and
  // the reopening further down shows that the file did not keep the switch either.
  ASSERT_EQ(zeq_batch_begin(second), 0);
  ASSERT_EQ(zeq_auth_enable(second), 0);
  EXPECT_EQ(zeq_auth_is_enabled(second), 1);
  ASSERT_EQ(zeq_rollback(second), 0);
  EXPECT_EQ(zeq_auth_is_enabled(second), 0);
  zeq_close(second);
  second = zeq_open(other.c_str());
  EXPECT_EQ(zeq_auth_is_enabled(second), 0);
  zeq_close(second);
}

TEST_F(RegistryFrames, NullAndClosedHandlesAreRefusedBeforeAnything) {
  EXPECT_EQ(zeq_auth_ensure(nullptr), -10001);
  EXPECT_EQ(zeq_auth_enable(nullptr), -10001);
  EXPECT_EQ(zeq_auth_is_enabled(nullptr), -10001);
  EXPECT_EQ(zeq_auth_add_user(nullptr, "ada", 0), -10001);
  EXPECT_EQ(zeq_auth_users(nullptr, user_line, nullptr), -10001);
}

TEST_F(RegistryFrames, ARefusedArgumentIsRecordedAndLeavesTheLockFree) {
  ASSERT_GE(zeq_auth_add_user(db_, "ada", 0), 0);
  const std::string before = registry_text(db_);
  struct Call {
    const char* what;
    std::function<int64_t()> run;
  };
  // Each call carries one kind of bad argument: a negative row id, or a null callback for the
  // listings.
  const Call calls[] = {
      {"delete_user", [&] { return zeq_auth_delete_user(db_, -1); }},
      {"delete_group", [&] { return zeq_auth_delete_group(db_, -1); }},
      {"set_disabled", [&] { return zeq_auth_set_disabled(db_, -1, 1); }},
      {"add_member", [&] { return zeq_auth_add_member(db_, 0, -1); }},
      {"remove_member", [&] { return zeq_auth_remove_member(db_, -1, 0); }},
      {"users", [&] { return zeq_auth_users(db_, nullptr, nullptr); }},
      {"groups", [&] { return zeq_auth_groups(db_, nullptr, nullptr); }},
      {"grants", [&] { return zeq_auth_grants(db_, nullptr, nullptr); }},
      {"credentials", [&] { return zeq_auth_credentials(db_, nullptr, nullptr); }},
      {"signins", [&] { return zeq_auth_signins(db_, nullptr, nullptr); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    // A different code is planted first, so that finding 10001 afterwards proves the refused call
    // recorded its own error and did not just leave an old one standing.
    ASSERT_EQ(zeq_set_last_error(db_, 10002, ""), -10002);
    EXPECT_EQ(c.run(), -10001);
    EXPECT_EQ(zeq_last_error(db_), 10001);
    // Neither a shared nor an exclusive hold may survive the early return; a leaked one would
    // block later writers.
    EXPECT_EQ(read_hold_count(handle_of(db_)), 0);
    EXPECT_FALSE(owns_exclusive(*handle_of(db_)));
  }
  EXPECT_EQ(registry_text(db_), before);
  EXPECT_GE(zeq_auth_add_user(db_, "bob", 0), 0) << "the handle goes on writing";
}

TEST_F(RegistryFrames, SuccessPutsBackTheErrorBeforeTheCall) {
  ASSERT_EQ(zeq_set_last_error(db_, 10002, "from before"), -10002);
  ASSERT_GE(zeq_auth_add_group(db_, "staff", 0), 0);
  EXPECT_EQ(zeq_last_error(db_), 0) << "a write stores its own code, 0";
  // Planted a second time because the successful write above replaced the first one with 0.
  ASSERT_EQ(zeq_set_last_error(db_, 10002, "from before"), -10002);
  EXPECT_EQ(zeq_auth_is_enabled(db_), 0);
  Lines lines;
  EXPECT_EQ(zeq_auth_groups(db_, group_line, &lines), 0);
  EXPECT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(zeq_last_error(db_), 10002) << "reads leave the code as it was";
  EXPECT_STREQ(zeq_last_error_message(db_), "from before");
}

TEST_F(RegistryFrames, AReadOnlyHandleRefusesEveryWrite) {
  ASSERT_GE(zeq_auth_add_user(db_, "ada", 1), 0);
  // Opened while db_ still has the same file open for writing, so the refusals come from the mode
  // of this handle and not from the file.
  ZeqDb* ro = zeq_open_readonly(path_.c_str());
  ASSERT_NE(ro, nullptr);
  const char* text =
      "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the database with "
      "zeq_open to write";
  // The casts give the braced list a single element type, which the range-for needs. The list is
  // built first, so the six calls have run before the body starts.
  for (int64_t rc :
       {zeq_auth_add_user(ro, "bob", 0), zeq_auth_add_group(ro, "g", 0), static_cast<int64_t>(zeq_auth_ensure(ro)),
        static_cast<int64_t>(zeq_auth_enable(ro)), static_cast<int64_t>(zeq_auth_delete_user(ro, 0)),
        static_cast<int64_t>(zeq_auth_set_disabled(ro, 0, 1))}) {
    EXPECT_EQ(rc, -20004);
    EXPECT_EQ(zeq_last_error(ro), 20004);
    EXPECT_STREQ(zeq_last_error_message(ro), text);
  }
  EXPECT_EQ(registry_text(ro), "user 0 'ada' root 1 disabled 0 groups ''\n") << "reads work";
  zeq_close(ro);
}

// ---- Row-edit texts --------------------------------------------------------------------

std::string cell_text(const uint8_t* cell) {
  // A text cell starts with its byte length in two bytes, low byte first, and the text follows
  // without a terminator: 1024 is stored as 0 and 4, and 0 + (4 << 8) gives 1024 back.
  const uint32_t n = uint32_t{cell[0]} | (uint32_t{cell[1]} << 8);
  return std::string(reinterpret_cast<const char*>(cell + 2), n);
}

TEST(RowEditTexts, CutTextsEndOnACharacterBoundary) {
  const std::string ascii128(128, 'a');
  const std::string split = std::string(127, 'a') + "é";  // é takes bytes 128 and 129
  const std::string three = std::string(126, 'a') + "€";  // € takes bytes 127 to 129
  struct Case {
    std::string in;
    std::string kept;
  };
  // The limit is 128 bytes, not characters. 127 letters and a two-byte é make 129, and a cut at
  // 128 would split the é, so it goes whole and 127 bytes stay. 126 letters and the é make exactly
  // 128 and are kept.
  const Case cases[] = {
      {ascii128, ascii128},
      {ascii128 + "b", ascii128},
      {split, std::string(127, 'a')},
      {three, std::string(126, 'a')},
      {std::string(126, 'a') + "é", std::string(126, 'a') + "é"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    RowEdit edit;
    edit_set_text_cut(edit, 3, c.in.c_str());
    // State 0 means the column has a value. The empty text in the last case gets it too, so empty
    // is not the same as absent.
    EXPECT_EQ(edit.states[3], 0);
    EXPECT_EQ(cell_text(edit.cells[3]), c.kept);
  }
  RowEdit none;
  // A null pointer is stored as an empty text: the cell exists and has length 0.
  edit_set_text_cut(none, 0, nullptr);
  EXPECT_EQ(cell_text(none.cells[0]), "");
}

TEST(RowEditTexts, LongTextsOver1024BytesAreRefusedWhole) {
  const std::string fits(1024, 'x');
  const std::string over(1025, 'x');
  RowEdit edit;
  EXPECT_TRUE(edit_set_long_text(edit, 1, fits.c_str()));
  EXPECT_EQ(cell_text(edit.cells[1]), fits);
  // Unlike the cut texts, an oversized long text leaves the edit as it was, with a null cell and
  // state 2, so a caller has to check the returned bool before writing the row.
  EXPECT_FALSE(edit_set_long_text(edit, 4, over.c_str()));
  EXPECT_EQ(edit.cells[4], nullptr);
  EXPECT_EQ(edit.states[4], 2) << "the column stays without a value";
  EXPECT_TRUE(edit_set_long_text(edit, 4, nullptr));
  EXPECT_EQ(cell_text(edit.cells[4]), "");
}

TEST(RowEditTexts, TimesFromUnixSecondsAndTheInjectedClock) {
  struct Case {
    int64_t seconds;
    int32_t day;
    uint8_t h, m, s;
  };
  // Days count on from 2440588, the day of second 0. 1700000000 is 19675 whole days and 80000
  // seconds, which gives day 2460263 at 22:13:20. The division must round down: -1 is the last
  // second of the day before, not a negative time on day 2440588.
  const Case cases[] = {
      {0, 2440588, 0, 0, 0},
      {86399, 2440588, 23, 59, 59},
      {-1, 2440587, 23, 59, 59},
      {1700000000, 2460263, 22, 13, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    RowEdit edit;
    edit_set_time(edit, 9, c.seconds);
    const uint8_t* cell = edit.cells[9];
    int32_t day = 0;
    // The day fills the first four bytes and hour, minute and second take one byte each after it.
    // It is copied out because a byte pointer promises no alignment for an int32_t.
    std::memcpy(&day, cell, 4);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(cell[4], c.h);
    EXPECT_EQ(cell[5], c.m);
    EXPECT_EQ(cell[6], c.s);
  }
  // One day, one hour, one minute and one second after second 0, so each part of the cell differs
  // from its value at 0. The pin spans just the call that reads the clock.
  pin_registry_time(86400 + 3600 + 60 + 1);
  RowEdit edit;
  edit_set_now(edit, 2);
  unpin_registry_time();
  int32_t day = 0;
  std::memcpy(&day, edit.cells[2], 4);
  EXPECT_EQ(day, 2440589);
  EXPECT_EQ(edit.cells[2][4], 1);
  EXPECT_EQ(edit.cells[2][5], 1);
  EXPECT_EQ(edit.cells[2][6], 1);
}

TEST_F(RegistryFrames, ReadTextCellCutsToTheCapacity) {
  const std::string hundred(100, 'r');
  ASSERT_GE(add_grant(db_, zeq_auth_add_group(db_, "g", 0), "t"), 0);
  const int64_t wrote = registry_write_call(handle_of(db_), true, [&](DatabaseHandle& h) -> Outcome<int64_t> {
    RegistryTable grants = registry_table(h.database, "_grants");
    PageBuffer page;
    SystemRow row = read_grant_row(grants, 0, page.data());
    if (!row.status.ok()) return failed(row.status);
    RowEdit edit;
    // The update takes the row from the edit, so the present texts are loaded first and column 7
    // is then set over them. Without the load the other columns would lose their values, which the
    // check of column 2 below would catch.
    load_row_texts(edit, row, *grants.record());
    edit_set_text(edit, 7, hundred.c_str(), 100);
    // failed() only carries the status on; when the update went well the call answers 0, as
    // asserted below.
    return failed(registry_update(grants, 0, edit));
  });
  ASSERT_EQ(wrote, 0);
  DatabaseHandle* h = handle_of(db_);
  RegistryTable grants = registry_table(h->database, "_grants");
  PageBuffer page;
  const SystemRow row = read_grant_row(grants, 0, page.data());
  ASSERT_TRUE(row.status.ok());
  char out[129];
  // The capacity includes the terminating zero: 65 leaves room for 64 of the 100 bytes, while the
  // 129 of the full buffer hold the whole text.
  read_text_cell(row, *grants.record(), 7, 65, out);
  EXPECT_EQ(std::string(out), hundred.substr(0, 64));
  read_text_cell(row, *grants.record(), 7, sizeof out, out);
  EXPECT_EQ(std::string(out), hundred);
  read_text_cell(row, *grants.record(), 2, sizeof out, out);
  EXPECT_EQ(std::string(out), "t") << "the other cells were kept by the rewrite";
  EXPECT_TRUE(read_bool_cell(row, *grants.record(), 3));
  // Row 5 does not exist. read_grant_row reports that as not_found, but read_row_or_none answers
  // ok with a null image, so its callers must test the image and not just the status.
  EXPECT_EQ(read_grant_row(grants, 5, page.data()).status.code, ErrorCode::not_found);
  EXPECT_EQ(read_row_or_none(grants, 5, page.data()).image, nullptr);
  EXPECT_TRUE(read_row_or_none(grants, 5, page.data()).status.ok());
  EXPECT_EQ(set_row_flag(h->database, "_grants", 5, 6, true).code, ErrorCode::not_found);
  EXPECT_EQ(set_row_flag(h->database, nullptr, 0, 6, true).code, ErrorCode::invalid_argument);
}

}  // namespace
}  // namespace zeq::authtest

namespace zeq::authtest {
namespace {

// A body that adds a user and then fails with a code that by itself would
// not abort a batch.
int64_t add_then_fail(ZeqDb* db, ErrorCode code) {
  // The append has already changed the table when the body answers with the given code. That is
  // the case under test: the write call must notice the change itself and cannot judge by the
  // code.
  return registry_write_call(handle_of(db), true, [&](DatabaseHandle& h) -> Outcome<int64_t> {
    RegistryTable users = registry_table(h.database, "_users");
    RowEdit edit;
    edit_set_text(edit, 0, "half", 4);
    Outcome<uint64_t> row = registry_append(users, edit);
    if (!row.status.ok()) return failed(row.status);
    return failed(status_of(code));
  });
}

TEST_F(RegistryFrames, AFailedWriteThatChangedRowsAbortsTheBatchWhateverItsCode) {
  ASSERT_GE(zeq_auth_add_user(db_, "ada", 1), 0);
  const std::string before = file_registry_text(path_);
  EXPECT_EQ(add_then_fail(db_, ErrorCode::not_found), -10002) << "alone: rolled back whole";
  EXPECT_EQ(registry_text(db_), before);

  ASSERT_EQ(zeq_batch_begin(db_), 0);
  ASSERT_GE(zeq_auth_add_group(db_, "staff", 0), 0);
  EXPECT_EQ(add_then_fail(db_, ErrorCode::not_found), -10002);
  // The caller still got the plain -10002, so the refused commit is the sign that the batch was
  // aborted. The rollback then takes the group added before the failure with it.
  EXPECT_LT(zeq_commit(db_), 0) << "the batch holds half a write";
  ASSERT_EQ(zeq_rollback(db_), 0);
  EXPECT_EQ(file_registry_text(path_), before);

  // A refusal before any change leaves the batch fit to commit.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  ASSERT_GE(zeq_auth_add_group(db_, "staff", 0), 0);
  // The name clashes with 'ada' because case is ignored, and user 7 does not exist. The second
  // answer is the same -10002 that went with the aborted batch above; here no row was changed, so
  // the commit goes through.
  EXPECT_EQ(zeq_auth_add_user(db_, "ADA", 0), -10003);
  EXPECT_EQ(zeq_auth_delete_user(db_, 7), -10002);
  ASSERT_EQ(zeq_commit(db_), 0);
  // The group gets id 0 again, since the one from the first batch was rolled back.
  EXPECT_EQ(file_registry_text(path_), before + "group 0 'staff' create 0\n");
}

}  // namespace
}  // namespace zeq::authtest
