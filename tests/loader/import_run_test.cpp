// The import road through a source held in memory: a created target that
// lands whole or not at all, the report, the id column rule with its second
// pass and the moving of repeated ids, unique enforcement under policy 1,
// progress and cancelling, the host's progress callback kept, and the
// handle lock given to other threads between runs of rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "rows/bulk_rows.h"
#include "import_support.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

// Gives each test a new database file in its own scratch directory. The path is kept so that a
// test can close the handle and open the same file again to see what reached the disk.
class ImportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("import.zeq");
    h_ = create_impl(path_.c_str());
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    // The handle is null when creating or reopening it failed. Closing comes before the members
    // are destroyed, so the scratch directory goes away after the file is closed.
    if (h_ != nullptr) close_impl(h_);
  }
  ScratchDir dir_;
  std::string path_;
  DatabaseHandle* h_ = nullptr;
};

// The third argument of each spec is the position of its cell in the rows given below, counted
// from 0.
const std::vector<ZeqColumnSpec> kPeopleSpecs = {spec("Full name", 7, 0), spec("Born", 8, 1), spec("Score", 1, 2)};

TEST_F(ImportRun, CreatesItsTargetAndReportsTheRows) {
  // The mode is left at its default, which creates the missing table.
  ImportRequest request;
  request.target = "people";
  const ImportOutcome run =
      import_rows(h_, request, kPeopleSpecs,
                  {{"Ada", "1815-12-10", "1.50"}, {"Alan", "1912-06-23", "2"}, {"Grace", std::nullopt, "3"}});
  ASSERT_TRUE(run.status.ok()) << run.report.message;
  EXPECT_EQ(run.report.rows_read, 3u);
  EXPECT_EQ(run.report.rows_written, 3u);
  EXPECT_EQ(run.report.rows_skipped, 0u);
  EXPECT_EQ(run.report.adjustments, 1u);  // "Full name" became Full_name
  EXPECT_EQ(run.report.error_row, 0);
  EXPECT_EQ(run.report.error_column, -1);
  EXPECT_EQ(h_->write.txn.open, 0);
  // The missing cell reads back as ~, and "1.50" as the number 1.5.
  EXPECT_EQ(query_rows(h_, "from people show [Full_name Born Score]"),
            (std::vector<std::string>{"Ada|1815-12-10|1.5", "Alan|1912-06-23|2", "Grace|~|3"}));
}

TEST_F(ImportRun, AFailureAtRowThreeLeavesNoTableAndNamesTheRow) {
  ImportRequest request;
  request.target = "people";
  const ImportOutcome run = import_rows(h_, request, kPeopleSpecs,
                                        {{"Ada", "1815-12-10", "1"}, {"Alan", "1912-06-23", "2"}, {"Grace", "x", "3"}});
  EXPECT_EQ(run.status.code, ErrorCode::conversion_error);
  // Rows count from 1 and columns from 0, so the bad "x" in the third row's second cell is row 3,
  // column 1.
  EXPECT_EQ(run.report.error_row, 3);
  EXPECT_EQ(run.report.error_column, 1);
  EXPECT_STREQ(run.report.message,
               "import import: row 3, column \"born\": \"x\" is not a date (YYYY-MM-DD) - import stopped (load the "
               "column as text: zeq import --type born=text, or leave it out: --skip born)");
  // The failure is kept on the handle as well as in the import's report.
  EXPECT_EQ(h_->last_error, 11406);
  EXPECT_FALSE(table_exists(h_, "people"));
  EXPECT_EQ(h_->write.txn.open, 0);
  // Nor on disk, and the name is free for the next try.
  close_impl(h_);
  h_ = open_impl(path_.c_str());
  ASSERT_NE(h_, nullptr);
  EXPECT_FALSE(table_exists(h_, "people"));
  // The same request works once the bad row is gone, which shows that the failed try left nothing
  // holding the name.
  EXPECT_TRUE(import_rows(h_, request, kPeopleSpecs, {{"Ada", "1815-12-10", "1"}}).status.ok());
}

TEST_F(ImportRun, ASourceThatFailsToReadRollsBackAnExistingTable) {
  ASSERT_GE(exec(h_, "table/create t [name: text]").result, 0);
  ASSERT_GE(exec(h_, "insert t [name: \"kept\"]").result, 0);
  ImportRequest request;
  request.target = "t";
  request.mode = TargetMode::append;
  // The last argument makes the source fail at its third row, after "a" and "b" have been handed
  // over; neither may remain beside "kept".
  const ImportOutcome run = import_rows(h_, request, {spec("name", 7, 0)}, {{"a"}, {"b"}, {"c"}}, 3);
  EXPECT_EQ(run.status.code, ErrorCode::io_error);
  EXPECT_EQ(run.report.error_row, 3);
  EXPECT_STREQ(run.report.message, "test source: row 3 cannot be read");
  EXPECT_EQ(query_rows(h_, "from t"), (std::vector<std::string>{"kept"}));
}

TEST_F(ImportRun, TargetNamesOutsideTheTableNameRuleAreRefusedBeforeAnyStatement) {
  // The first name would close a bracket and begin another statement if it were pasted into one;
  // the others break the name rule by their first character, a space, being empty, or non-ASCII
  // bytes.
  for (const char* name : {"t] table/drop x [", "_hidden", "-x", "123", "a b;c", "", "\xd0\xa2"}) {
    ImportRequest request;
    request.target = name;
    const ImportOutcome run = import_rows(h_, request, {spec("v", 7, 0)}, {{"a"}});
    EXPECT_EQ(run.status.code, ErrorCode::invalid_argument) << name;
    EXPECT_EQ(h_->write.txn.open, 0) << name;
  }
  // No table at all, under any name, may come out of the refused requests.
  EXPECT_EQ(h_->database.schema.table_count, 0u);
}

// The steps build on each other: append needs the table to exist, create makes it and then refuses
// to make it twice, and create_or_append adds to it. The final rows show that the refused "b" was
// not written and the accepted one was written once.
TEST_F(ImportRun, TargetModes) {
  ImportRequest request;
  request.target = "t";
  request.mode = TargetMode::append;
  EXPECT_EQ(import_rows(h_, request, {spec("v", 7, 0)}, {{"a"}}).status.code, ErrorCode::table_not_found);
  request.mode = TargetMode::create;
  EXPECT_TRUE(import_rows(h_, request, {spec("v", 7, 0)}, {{"a"}}).status.ok());
  EXPECT_EQ(import_rows(h_, request, {spec("v", 7, 0)}, {{"b"}}).status.code, ErrorCode::already_exists);
  request.mode = TargetMode::create_or_append;
  EXPECT_TRUE(import_rows(h_, request, {spec("v", 7, 0)}, {{"b"}}).status.ok());
  EXPECT_EQ(query_rows(h_, "from t"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ImportRun, ALinkSpecInACreatedTargetIsRefusedAndLeavesNoTable) {
  ImportRequest request;
  request.target = "t";
  const ImportOutcome run = import_rows(h_, request, {spec("v", 7, 0), spec("w", 0, 1)}, {{"a", "b"}});
  EXPECT_EQ(run.status.code, ErrorCode::type_mismatch);
  // The refusal comes from the specs and not from a cell, so no row is named.
  EXPECT_EQ(run.report.error_row, 0);
  EXPECT_FALSE(table_exists(h_, "t"));
}

TEST_F(ImportRun, ANumberIdColumnGivesTheRowIds) {
  ImportRequest request;
  request.target = "t";
  const ImportOutcome run = import_rows(h_, request, {spec("id", 1, 0), spec("v", 7, 1)}, {{"10", "a"}, {"20", "b"}});
  ASSERT_TRUE(run.status.ok()) << run.report.message;
  // The source's numbers become the ids themselves; the rows are not numbered 1 and 2.
  EXPECT_EQ(query_rows(h_, "from t show [id v]"), (std::vector<std::string>{"10|a", "20|b"}));
}

TEST_F(ImportRun, RepeatedIdsMoveToAColumnOfTheirOwn) {
  ImportRequest request;
  request.target = "t";
  // Two rows cannot share id 5, so the source values move to id_ and the rows get ids of their
  // own. The move counts as one adjustment, however many ids repeat.
  const ImportOutcome run = import_rows(h_, request, {spec("id", 1, 0), spec("v", 7, 1)}, {{"5", "a"}, {"5", "b"}});
  ASSERT_TRUE(run.status.ok()) << run.report.message;
  EXPECT_EQ(run.report.adjustments, 1u);
  EXPECT_EQ(query_rows(h_, "from t show [id_ v]"), (std::vector<std::string>{"5|a", "5|b"}));
  EXPECT_EQ(query_rows(h_, "from t show [id]").size(), 2u);
}

TEST_F(ImportRun, AnIdColumnOfTextIsRenamedAndAnIdColumnAdded) {
  ImportRequest request;
  request.target = "t";
  const ImportOutcome run = import_rows(h_, request, {spec("id", 7, 0), spec("v", 7, 1)}, {{"a1", "x"}, {"a2", "y"}});
  ASSERT_TRUE(run.status.ok()) << run.report.message;
  EXPECT_EQ(run.report.adjustments, 1u);
  // Text cannot serve as a row id, so the column keeps its values under the name id_, here without
  // any repeated value being needed to cause the move.
  EXPECT_EQ(query_rows(h_, "from t show [id_ v]"), (std::vector<std::string>{"a1|x", "a2|y"}));
}

TEST_F(ImportRun, AnIdThatIsNoNumberAsksForTheSecondPass) {
  ImportRequest request;
  request.target = "t";
  uint8_t retry = 0;
  // The import sets this flag when a run that treats the id column differently may get further. It
  // does not run again by itself: the caller has to ask with second_pass, as below.
  request.retry_request = &retry;
  const std::vector<ZeqColumnSpec> specs = {spec("id", 1, 0), spec("v", 7, 1)};
  const std::vector<Cells> rows = {{"1", "x"}, {"two", "y"}};
  ImportOutcome run = import_rows(h_, request, specs, rows);
  EXPECT_EQ(run.status.code, ErrorCode::conversion_error);
  EXPECT_EQ(retry, 1);
  EXPECT_FALSE(table_exists(h_, "t"));
  request.second_pass = 1;
  request.retry_request = nullptr;
  // Plain create works here because the failed first pass left no table behind.
  request.mode = TargetMode::create;
  run = import_rows(h_, request, specs, rows);
  EXPECT_EQ(run.status.code, ErrorCode::conversion_error);  // id_ is still a number column
  EXPECT_FALSE(table_exists(h_, "t"));
}

TEST_F(ImportRun, PolicyOneAcceptsDuplicatesAndRestoresEnforcement) {
  // The unique column makes the second "a" a conflict, which policy 0 refuses and policy 1 lets
  // in.
  ASSERT_GE(exec(h_, "table/create t [k: text [unique]]").result, 0);
  ImportRequest request;
  request.target = "t";
  request.mode = TargetMode::append;
  request.conflict_policy = 0;
  EXPECT_EQ(import_rows(h_, request, {spec("k", 7, 0)}, {{"a"}, {"a"}}).status.code, ErrorCode::already_exists);
  // Enforcement is a setting of the handle, not of the import, so leaving it off would let later
  // statements write duplicates.
  EXPECT_EQ(h_->settings.unique_enforced, 1);
  request.conflict_policy = 1;
  const ImportOutcome run = import_rows(h_, request, {spec("k", 7, 0)}, {{"a"}, {"a"}});
  EXPECT_TRUE(run.status.ok()) << run.report.message;
  EXPECT_EQ(h_->settings.unique_enforced, 1);
  EXPECT_EQ(query_rows(h_, "from t"), (std::vector<std::string>{"a", "a"}));
  // And back on after a failed import too.
  EXPECT_EQ(import_rows(h_, request, {spec("missing", 7, 0)}, {{"x"}}).status.code, ErrorCode::column_not_found);
  EXPECT_EQ(h_->settings.unique_enforced, 1);
}

// Calls of the import's own stage are kept apart from the commit's, so their number depends on the
// rows alone.
struct ProgressSeen {
  std::vector<std::pair<uint64_t, uint64_t>> calls;  // of the import's own stage
  bool commit_seen = false;
  bool stop = false;
};

// The import's callback also hears its commit.
int32_t note_progress(void* user, const char* stage, uint64_t done, uint64_t total) {
  auto* seen = static_cast<ProgressSeen*>(user);
  // Any other stage is taken for the commit and always goes on; `stop` therefore acts only while
  // rows are being imported.
  if (std::string(stage) != "test_import") {
    seen->commit_seen = true;
    return 1;
  }
  seen->calls.emplace_back(done, total);
  // Returning 0 asks for the import to be cancelled, and 1 lets it continue.
  return seen->stop ? 0 : 1;
}

// Stands for a callback that the host had set beforehand; the tests compare its address to see
// that it was put back.
int host_progress(void*, const char*, uint64_t, uint64_t) { return 1; }

// Matching by a key column the source does not carry would insert every row
// beside the ones it should update or skip.
TEST_F(ImportRun, AKeyColumnOutsideTheImportedCellsIsRefused) {
  ASSERT_GE(exec(h_, "table/create t [code: text name: text]").result, 0);
  ASSERT_GE(exec(h_, "insert t [code: \"a\" name: \"old\"]").result, 0);
  // Both policies match by key and share the rule. The refusal must come before any write, so the
  // stored row stays as it was and "new" is not added.
  for (int32_t policy : {4, 5}) {
    ImportRequest request;
    request.target = "t";
    request.mode = TargetMode::append;
    request.conflict_policy = policy;
    request.key_column = "code";
    const ImportOutcome run = import_rows(h_, request, {spec("name", 7, 0)}, {{"new"}});
    EXPECT_EQ(run.status.code, ErrorCode::invalid_argument) << policy;
    EXPECT_STREQ(run.report.message, "import import: the key column code is not among the imported columns");
    EXPECT_EQ(query_rows(h_, "from t show [code name]"), (std::vector<std::string>{"a|old"})) << policy;
  }
}

TEST_F(ImportRun, ProgressEveryNRowsAndAStopRollsBack) {
  ProgressSeen seen;
  ImportRequest request;
  request.target = "t";
  request.stage = "test_import";
  request.progress = &note_progress;
  request.progress_user = &seen;
  // Five rows with a step of 2 report after rows 2 and 4; the fifth completes no step.
  request.progress_every = 2;
  std::vector<Cells> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({std::to_string(i)});
  // Set before the import, because the import's own callback takes this place during the commit
  // and has to give it back with its user pointer.
  set_progress_callback(*h_, &host_progress, h_);
  ASSERT_TRUE(import_rows(h_, request, {spec("v", 1, 0)}, rows).status.ok());
  EXPECT_EQ(seen.calls.size(), 2u);  // after rows 2 and 4
  EXPECT_TRUE(seen.commit_seen);
  EXPECT_EQ(seen.calls[0], (std::pair<uint64_t, uint64_t>{0, 0}));  // a total of 0 passes 0 and 0
  // The host's callback is its own again after the import's commit.
  EXPECT_EQ(h_->settings.progress_callback, &host_progress);
  EXPECT_EQ(h_->settings.progress_user, h_);

  seen = ProgressSeen{};
  seen.stop = true;
  // The table t exists from the first import, so a new name lets the last check show that the
  // cancelled import created nothing lasting.
  request.target = "u";
  const ImportOutcome run = import_rows(h_, request, {spec("v", 1, 0)}, rows);
  EXPECT_EQ(run.status.code, ErrorCode::cancelled);
  EXPECT_STREQ(run.report.message, "import import: cancelled");
  EXPECT_FALSE(table_exists(h_, "u"));
  // The host's callback has to survive a cancelled import as well as a finished one.
  EXPECT_EQ(h_->settings.progress_callback, &host_progress);
}

TEST_F(ImportRun, ACancelOfTheRunningOperationStopsAtTheNextProgress) {
  ImportRequest request;
  request.target = "t";
  // A cancel is noticed at a progress step, so a step after every row lets two rows suffice. No
  // progress callback is given, which shows that the cancel works without one.
  request.progress_every = 1;
  HostOperation operation(*h_);
  // The request names the operation by its id, so it is meant for the one that is running now.
  h_->op.cancel_op.store(operation.id());
  const ImportOutcome run = import_rows(h_, request, {spec("v", 1, 0)}, {{"1"}, {"2"}});
  EXPECT_EQ(run.status.code, ErrorCode::cancelled);
  EXPECT_FALSE(table_exists(h_, "t"));
}

TEST(LoaderProgress, ScalesCountsPastThirtyTwoBits) {
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  // Both counts shrink by the same factor: a total of 2^40 becomes 2^24, a division by 2^16, and a
  // done count of 5 falls to 0 under it.
  EXPECT_EQ(loader_progress(h, nullptr, nullptr, "s", 5, 1ull << 40), 1);
  EXPECT_EQ(h->op.done.load(), 0u);
  EXPECT_EQ(h->op.total.load(), 1ull << 24);
  ProgressSeen seen;
  // A lambda without captures converts to the plain function pointer that is wanted here, so what
  // it records has to travel through `user`.
  auto callback = [](void* user, const char*, uint64_t done, uint64_t total) -> int32_t {
    static_cast<ProgressSeen*>(user)->calls.emplace_back(done, total);
    return 1;
  };
  EXPECT_EQ(loader_progress(h, callback, &seen, "s", 9, 4), 1);
  EXPECT_EQ(seen.calls.back(), (std::pair<uint64_t, uint64_t>{4, 4}));  // done clamped to the total
  close_impl(h);
}

TEST_F(ImportRun, ImportFailWithACodeOutsideTheCatalogueLeavesTheHandleAlone) {
  // An earlier error is planted on the handle, so that a code unknown to the catalogue can be seen
  // to leave it in place while still reaching the status and the report.
  h_->last_error = 10002;
  std::strcpy(h_->message, "earlier");
  ZeqImportReport report{};
  ImportFailContext context{h_, &report, nullptr};
  EXPECT_EQ(static_cast<int32_t>(import_fail(context, 123456, "odd", 4, 2).code), 123456);
  EXPECT_EQ(report.error_row, 4);
  EXPECT_STREQ(report.message, "odd");
  EXPECT_EQ(h_->last_error, 10002);
  EXPECT_STREQ(h_->message, "earlier");
}

TEST_F(ImportRun, CreateImportTargetWritesTheStatementAndRefusesIllegalNames) {
  // The target is created inside a transaction that the caller opens and commits.
  ASSERT_EQ(begin_txn(h_), 0);
  const TargetColumn good[] = {{"id", 1, 0, 0, 1}, {"name", 7, 1, 1, 0}, {"at", 10, 0, 0, 0}};
  char error[256];
  ASSERT_TRUE(create_import_target(*h_, "t", good, 3, error, sizeof error, nullptr).ok()) << error;
  const TargetColumn bad[] = {{"x]", 7, 0, 0, 0}};
  // A refused definition leaves the open transaction usable: the commit below still succeeds and
  // keeps t.
  EXPECT_EQ(create_import_target(*h_, "u", bad, 1, error, sizeof error, nullptr).code, ErrorCode::invalid_argument);
  const TargetColumn vector[] = {{"v", 16, 0, 0, 0}};
  EXPECT_EQ(create_import_target(*h_, "u", vector, 1, error, sizeof error, nullptr).code, ErrorCode::type_mismatch);
  ASSERT_EQ(commit_with_callback(h_), 0);
  const TableRecord* t = table_named(h_->database.schema, "t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->column_count, 3);
  EXPECT_EQ(t->columns[2].type, 10);
  EXPECT_FALSE(table_exists(h_, "u"));
}

// Whether a thread other than the caller takes the handle's exclusive lock
// at once.
bool free_for_another_thread(DatabaseHandle* h) {
  bool taken = false;
  // The attempt has to come from another thread, since the question is whether the calling thread
  // is keeping others out.
  std::thread other([&] {
    if (exclusive_try_enter(*h)) {
      taken = true;
      handle_lock_release(*h);
    }
  });
  // After the join the plain bool can be read without a race, and no thread outlives the call.
  other.join();
  return taken;
}

// One cell per row, holding "0" up to count - 1, so all values differ and a test can spoil a
// single row.
std::vector<Cells> numbered_rows(int count) {
  std::vector<Cells> rows;
  for (int i = 0; i < count; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

// Counts the progress calls and how many of them found the lock free; the two must be equal.
struct FreeAtProgress {
  DatabaseHandle* h = nullptr;
  int calls = 0;
  int free = 0;
};

int32_t check_free_at_progress(void* user, const char* stage, uint64_t, uint64_t) {
  auto* seen = static_cast<FreeAtProgress*>(user);
  // The promise of a free handle covers the import's own stage; calls from other stages, such as
  // the commit, are left out of the count.
  if (std::string(stage) != "test_import") return 1;
  ++seen->calls;
  if (free_for_another_thread(seen->h)) ++seen->free;
  return 1;
}

// The callback may hand work to another thread of the handle and wait for
// it: mid-run, the import holds nothing there.
TEST_F(ImportRun, TheProgressCallbackRunsWithTheHandleFree) {
  FreeAtProgress seen{h_};
  ImportRequest request;
  request.target = "t";
  request.stage = "test_import";
  request.progress = &check_free_at_progress;
  request.progress_user = &seen;
  request.progress_every = 300;  // not a multiple of a run's rows
  ASSERT_TRUE(import_rows(h_, request, {spec("v", 1, 0)}, numbered_rows(1000)).status.ok());
  // 1000 rows with a step of 300 report after 300, 600 and 900.
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(seen.free, 3);
  EXPECT_EQ(query_rows(h_, "from t reduce [c: count()]")[0], "1000");
}

// Every way out of an import leaves the handle lock as it found it, from a
// row in the middle of a run.
TEST_F(ImportRun, EveryEndOfAnImportGivesTheLockBack) {
  // The table for the clash is made beforehand, because its unique column has to exist before the
  // import appends to it.
  ASSERT_GE(exec(h_, "table/create u [v: text [unique]]").result, 0);
  struct Case {
    const char* name;
    const char* target;
    std::vector<ZeqColumnSpec> specs;
    // The row at which the source fails, counted from 1; 0 means that it does not fail.
    int32_t fail_at;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {"success", "t", {spec("v", 1, 0)}, 0, ErrorCode::none},
      {"source fails", "t2", {spec("v", 1, 0)}, 300, ErrorCode::io_error},
      {"cell refused", "t3", {spec("v", 1, 0)}, 0, ErrorCode::conversion_error},
      {"unique clash", "u", {spec("v", 7, 0)}, 0, ErrorCode::already_exists},
  };
  for (const Case& c : cases) {
    std::vector<Cells> rows = numbered_rows(600);
    // Index 299 is row 300, well inside the 600, so rows have been taken both before and after the
    // point of failure in the source list.
    if (c.code == ErrorCode::conversion_error) rows[299] = {"not a number"};
    // "5" already stands at index 5, so row 300 is the first to clash with the unique column.
    if (c.code == ErrorCode::already_exists) rows[299] = {"5"};
    ImportRequest request;
    request.target = c.target;
    request.mode = c.code == ErrorCode::already_exists ? TargetMode::append : TargetMode::create_or_append;
    const ImportOutcome run = import_rows(h_, request, c.specs, rows, c.fail_at);
    EXPECT_EQ(run.status.code, c.code) << c.name << ": " << run.report.message;
    // Two views of the same rule: this thread no longer counts as the owner, and another thread
    // can really take the lock.
    EXPECT_FALSE(owns_exclusive(*h_)) << c.name;
    EXPECT_TRUE(free_for_another_thread(h_)) << c.name;
    EXPECT_EQ(h_->write.txn.open, 0) << c.name;
  }
  EXPECT_EQ(query_rows(h_, "from t reduce [c: count()]")[0], "600");
  // The 299 rows ahead of the clash were rolled back with it.
  EXPECT_EQ(query_rows(h_, "from u reduce [c: count()]")[0], "0");
}

// Another thread that wants the handle gets it after at most one run of
// rows, while the import is still reading its source.
TEST_F(ImportRun, AnotherThreadGetsInWithinARunOfRows) {
  // Wraps MemorySource to start a rival thread in the middle of the import. The counters are
  // atomic because the importing thread and the rival both touch them. An entry count of -1 means
  // that the rival never got in, which fails the lower bound below.
  struct Source {
    MemorySource rows;
    DatabaseHandle* h = nullptr;
    std::atomic<int64_t> read{0};
    std::atomic<int64_t> read_at_entry{-1};
    std::atomic<bool> waiting{false};
    std::thread other;
    static int32_t next(void* user, SourceValue* values, uint32_t count, char* message) {
      auto* self = static_cast<Source*>(user);
      // fetch_add returns the old value, so `at` is the number of the row being read, counted from
      // 1, and the rival starts exactly once, at row 10.
      const int64_t at = self->read.fetch_add(1) + 1;
      if (at == 10) {
        self->other = std::thread([self] {
          self->waiting.store(true);
          exclusive_enter(*self->h);
          // Read while the lock is held, this tells how far the source had got when the rival was
          // let in.
          self->read_at_entry.store(self->read.load());
          handle_lock_release(*self->h);
        });
        // Let the other thread reach the lock before the import goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!self->waiting.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // `waiting` is set just before the lock is asked for, so the short sleep gives the rival
        // time to arrive there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return MemorySource::read(&self->rows, values, count, message);
    }
  };
  Source source;
  // Eight runs of rows leave a wide gap between being let in after a run or two and waiting for
  // the whole import.
  source.rows.rows = numbered_rows(static_cast<int>(kBulkRunRows) * 8);
  source.h = h_;
  const std::vector<ZeqColumnSpec> specs = {spec("v", 1, 0)};
  ImportRequest request;
  request.target = "t";
  // The request only points at the specs, so the vector has to live until run_import returns.
  request.specs = specs.data();
  request.count = 1;
  request.progress_every = 0;
  ImportRowSource from{&source, &Source::next};
  ZeqImportReport report{};
  const Status status = run_import(*h_, request, from, &report);
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the program. It is not joinable if the import stopped before row 10.
  if (source.other.joinable()) source.other.join();
  ASSERT_TRUE(status.ok()) << report.message;
  EXPECT_GE(source.read_at_entry.load(), 10);
  // The rival arrives during a run and should wait for its end at most; the second run in the
  // bound is slack for scheduling.
  EXPECT_LE(source.read_at_entry.load(), int64_t{2} * kBulkRunRows);
  EXPECT_EQ(query_rows(h_, "from t reduce [c: count()]")[0], std::to_string(kBulkRunRows * 8));
}

}  // namespace
}  // namespace zeq::importtest
