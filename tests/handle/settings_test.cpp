// Handle settings and host operations through the exports: one table of
// calls and answers, the stored switches across a reopen in another process,
// the read-only refusals, and the locked-table conflict of a commit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/export_frame.h"
#include "core/memory.h"
#include "handle/handle_settings.h"
#include "handle_support.h"
#include "storage/catalog_pages.h"
#include "storage/frames.h"
#include "storage/page_codec.h"
#include "support/oracles.h"
#include "zeq.h"

#if ZEQ_HAVE_LZ4
#include <lz4.h>
#endif

namespace zeq::handletest {
namespace {

// Tests hold a DatabaseHandle so that they can look at its fields, while the exports take a ZeqDb;
// this hands the same handle to the zeq_ calls.
ZeqDb* pub(DatabaseHandle* h) { return as_public(h); }

// A committed table "notes" (number n, text) with `rows` similar rows.
uint16_t make_notes(DatabaseHandle& h, uint32_t rows, const char* name = "notes") {
  // The checks here are EXPECT and not ASSERT, because a gtest ASSERT returns without a value and
  // cannot stand in a function that returns an id.
  EXPECT_EQ(begin_txn(&h), 0);
  const uint16_t id = dbtest::add_table(h.database, name, {{"n", 1}, {"text", 7}});
  // add_table gets only the database and cannot reach the handle's write state, so the schema
  // change is marked by hand before the commit.
  h.write.schema_changed = 1;
  const TableRecord* table = schema_table_by_id(h.database.schema, id);
  // The row argument runs 0, 1, 2, 0, 1, 2 and so on, so a filled page repeats the same few rows;
  // the compression test needs such pages.
  for (uint32_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(dbtest::append_row(h.database, id, dbtest::make_row(*table, i % 3), nullptr).ok());
  }
  EXPECT_EQ(commit_handle(&h), 0);
  return id;
}

// Returns -1, -2 or -3 for a failure ahead of the commit and otherwise the commit's own answer.
// The lock test can therefore take -30005 as coming from commit_handle. A failed commit is not
// rolled back here; that is left to the caller.
int32_t add_rows(DatabaseHandle& h, const char* name, uint32_t rows) {
  if (begin_txn(&h) != 0) return -1;
  // Looked up after begin_txn, since the begin may reload the view to take in another handle's
  // commit, and a record fetched earlier could belong to the replaced schema.
  const TableRecord* table = schema_table_by_name(h.database.schema, name);
  if (table == nullptr) return -2;
  if (!append_rows(h, table->id, rows, 50).ok()) return -3;
  return commit_handle(&h);
}

// Each value needs a case in the switch of CallsAndAnswers. That switch has no default and got
// starts at 0, so a row whose operation has no case would pass whenever its answer is 0.
enum class Op {
  set_zone,
  clear_zone,
  get_zone,
  set_unique,
  get_unique,
  set_budget,
  begin,
  end,
  current,
  cancel,
  cancel_op,
  cancelled,
  should_stop,
  progress,
  watch_events,
  on_commit
};

// One call in the table. What argument means depends on the operation: for should_stop a negative
// value makes the callback answer 0, and for watch_events a positive capacity is passed together
// with a null array.
struct Row {
  Op op;
  int64_t argument;
  int64_t answer;  // what the call returns; for begin, 1 = "the op id of the first begin"
  const char* note;
};

// The rows run in order on one handle and each leaves its state to the next: set_zone 900 is what
// makes the following get_zone answer 840. Moving or inserting a row can change the answers
// expected below it.
TEST(HandleSettings, CallsAndAnswers) {
  ScratchDir dir;
  const std::string path = dir.file("s.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ZeqDb* db = pub(h.h);
  int callback_answer = 1;
  int callback_calls = 0;
  // The callback captures nothing, so it reaches the test's variables through this struct, passed
  // as progress_user. Holding pointers lets a row change the answer between two calls.
  struct Probe {
    int* answer;
    int* calls;
  } probe{&callback_answer, &callback_calls};
  h->settings.progress_callback = [](void* user, const char*, uint64_t, uint64_t) {
    auto* p = static_cast<Probe*>(user);
    ++*p->calls;
    return *p->answer;
  };
  h->settings.progress_user = &probe;
  // Operation ids are not known in advance. The table writes 1 for the id of the first begin, kept
  // here, and 2 for a later one.
  uint64_t first = 0;
  // The begin rows check nesting: two begins give one id, the first end leaves current at 1, and
  // only the second end brings it to 0. The begin after that must get a larger id, untouched by
  // the earlier cancel.
  const Row rows[] = {
      {Op::get_zone, 0, 0, "no override: the database's zone"},
      {Op::set_zone, 900, 0, "above the range"},
      {Op::get_zone, 0, 840, "clamped high"},
      {Op::set_zone, -800, 0, "below the range"},
      {Op::get_zone, 0, -720, "clamped low"},
      {Op::set_zone, 7, 0, "not rounded to 15 minutes"},
      {Op::get_zone, 0, 7, ""},
      {Op::clear_zone, 0, 0, ""},
      {Op::get_zone, 0, 0, "the database's zone again"},
      {Op::get_unique, 0, 1, "on by default"},
      {Op::set_unique, 5, 0, ""},
      {Op::get_unique, 0, 1, "any nonzero is 1"},
      {Op::set_unique, 0, 0, ""},
      {Op::get_unique, 0, 0, ""},
      {Op::set_budget, 1000, 0, ""},
      {Op::watch_events, 0, 0, "no watch: no events"},
      {Op::watch_events, -1, -10001, "negative capacity"},
      {Op::watch_events, 1, -10001, "capacity with a null array"},
      {Op::on_commit, 0, 0, ""},
      {Op::current, 0, 0, "nothing runs"},
      {Op::cancel, 0, 0, "no operation: nothing changes"},
      {Op::progress, 0, 0, "nothing runs"},
      {Op::begin, 0, 1, "outermost begin"},
      {Op::begin, 0, 1, "nested begin: the same id"},
      {Op::current, 0, 1, ""},
      {Op::should_stop, 10, 0, "the callback answers 1"},
      {Op::progress, 10, 1, "done 10 published"},
      {Op::end, 0, 0, "inner end"},
      {Op::current, 0, 1, "still running"},
      {Op::cancelled, 0, 0, ""},
      {Op::cancel, 0, 0, ""},
      {Op::cancelled, 0, 1, "cancelled"},
      {Op::should_stop, 11, 1, "a cancel stops"},
      {Op::end, 0, 0, "outer end"},
      {Op::current, 0, 0, "stopped"},
      {Op::cancelled, 0, 0, "not running: not cancelled"},
      {Op::cancel_op, 0, -10001, "op id 0"},
      {Op::begin, 0, 2, "a new id"},
      {Op::cancelled, 0, 0, "the old cancel does not reach it"},
      {Op::should_stop, -1, 1, "the callback answers 0"},
      {Op::end, 0, 0, ""},
  };
  uint64_t second = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    int64_t got = 0;
    switch (row.op) {
      case Op::set_zone: got = zeq_set_timezone_offset(db, static_cast<int32_t>(row.argument)); break;
      case Op::clear_zone: got = zeq_clear_timezone_offset(db); break;
      case Op::get_zone: got = zeq_get_timezone_offset(db); break;
      case Op::set_unique: got = zeq_set_unique_enforcement(db, static_cast<int32_t>(row.argument)); break;
      case Op::get_unique: got = zeq_get_unique_enforcement(db); break;
      // The call answers only 0, so the stored budget is read from the settings to see that 1000
      // arrived unchanged.
      case Op::set_budget:
        got = zeq_set_query_budget(db, static_cast<uint64_t>(row.argument));
        EXPECT_EQ(h->settings.query_budget, static_cast<uint64_t>(row.argument));
        break;
      // The real checks are made inside this case. got is then set to the expected answer, so the
      // common comparison below the switch has nothing left to find.
      case Op::begin: {
        const uint64_t id = zeq_op_begin(db);
        EXPECT_NE(id, 0u);
        if (row.answer == 1) {
          if (first == 0) first = id;
          EXPECT_EQ(id, first);
        } else {
          second = id;
          EXPECT_GT(id, first);
        }
        got = row.answer;
        break;
      }
      case Op::end: zeq_op_end(db); break;
      // Turns the real id into the table's notation: 0 for nothing running, 1 for the first
      // operation, 2 for any other id.
      case Op::current: {
        const uint64_t id = zeq_current_op(db);
        got = id == 0 ? 0 : (id == first ? 1 : 2);
        break;
      }
      case Op::cancel: got = zeq_cancel(db); break;
      // The call returns the negative code while zeq_last_error gives the same code as a positive
      // number: -10001 against 10001.
      case Op::cancel_op:
        got = zeq_cancel_op(db, static_cast<uint64_t>(row.argument));
        EXPECT_EQ(zeq_last_error(db), 10001);
        break;
      case Op::cancelled: got = zeq_op_cancelled(db); break;
      // A callback answer of 0 asks for a stop and 1 lets the work go on. Row 10 gives 0, row -1
      // gives 1, and row 11 gives 1 although the callback would answer 1, because the cancel came
      // before it.
      case Op::should_stop:
        callback_answer = row.argument < 0 ? 0 : 1;
        got = zeq_op_should_stop(db, "stage", row.argument < 0 ? 0 : static_cast<uint64_t>(row.argument), 100);
        break;
      // The outputs start as 9 and "x", values the call is not expected to give. Finding id 0 and
      // a null stage while nothing runs thus shows that they were written and not merely left
      // alone.
      case Op::progress: {
        uint64_t id = 9, done = 9, total = 9;
        const char* stage = "x";
        got = zeq_progress(db, &id, &done, &total, &stage);
        if (got == 0) {
          EXPECT_EQ(id, 0u);
          EXPECT_EQ(stage, nullptr);
        } else {
          EXPECT_EQ(id, first);
          EXPECT_EQ(done, static_cast<uint64_t>(row.argument));
          EXPECT_EQ(total, 100u);
          EXPECT_STREQ(stage, "stage");
        }
        break;
      }
      // Only the row with capacity 1 passes a null array. The row with -1 passes a real one, so
      // its refusal must come from the capacity.
      case Op::watch_events: {
        uint8_t room[160];
        got = zeq_watch_events(db, row.argument > 0 ? nullptr : room, static_cast<int32_t>(row.argument));
        break;
      }
      // Registering creates the hook. Registering null afterwards keeps the hook object and
      // empties its function, which is why commit_hook can still be followed in the last check.
      case Op::on_commit:
        got = zeq_on_commit(
            db, [](ZeqDb*, void*) {}, nullptr);
        EXPECT_NE(h->database.commit_hook, nullptr);
        EXPECT_EQ(zeq_on_commit(db, nullptr, nullptr), 0);
        EXPECT_EQ(h->database.commit_hook->on_commit, nullptr);
        break;
    }
    EXPECT_EQ(got, row.answer);
  }
  // Stays 0 if the table loses its second begin, and the check that an old cancel does not carry
  // over would go with it.
  EXPECT_NE(second, 0u);
  // Three rows call should_stop, but the one after the cancel need not ask the callback, so two
  // calls are enough.
  EXPECT_GE(callback_calls, 2);
  // The frameless calls on an invalid handle.
  EXPECT_EQ(zeq_cancel(nullptr), -10001);
  // On a null handle the calls that report a status answer -10001, while those that return a value
  // answer a neutral 0; for zeq_op_begin that is an id no operation has.
  EXPECT_EQ(zeq_progress(nullptr, nullptr, nullptr, nullptr, nullptr), -10001);
  EXPECT_EQ(zeq_op_begin(nullptr), 0u);
  EXPECT_EQ(zeq_op_should_stop(nullptr, "", 0, 0), 0);
  EXPECT_EQ(zeq_get_timezone_offset(nullptr), 0);
  EXPECT_EQ(zeq_get_db_time_zone(db), h->database.header.zone_minutes);
}

TEST(HandleSettings, CancelOpReachesALaterOperation) {
  ScratchDir dir;
  const std::string path = dir.file("c.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ZeqDb* db = pub(h.h);
  const uint64_t id = zeq_op_begin(db);
  zeq_op_end(db);
  // Nothing runs at this point: the cancel names an id not yet given out. If the first operation
  // was 5, this cancels 6, and the next begin must take 6 and find itself cancelled already. The
  // test depends on ids rising by one.
  ASSERT_EQ(zeq_cancel_op(db, id + 1), 0);
  EXPECT_EQ(zeq_op_begin(db), id + 1);
  EXPECT_EQ(zeq_op_cancelled(db), 1);
  zeq_op_end(db);
}

TEST(HandleSettings, AnotherThreadFollowsAndCancels) {
  ScratchDir dir;
  const std::string path = dir.file("t.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ZeqDb* db = pub(h.h);
  std::atomic<int> phase{0};
  // The watcher has to wait for phase. Before the begin zeq_progress would answer 0, its loop
  // would end at once, and its cancel would find no operation and change nothing, leaving the main
  // loop without a stop.
  std::thread watcher([&] {
    while (phase.load() == 0) std::this_thread::yield();
    uint64_t id = 0, done = 0;
    while (zeq_progress(db, &id, &done, nullptr, nullptr) == 1 && done < 100) std::this_thread::yield();
    zeq_cancel(db);
  });
  zeq_op_begin(db);
  phase = 1;
  // No progress callback is set in this test, so the loop relies on the watcher's cancel to end.
  uint64_t i = 0;
  while (zeq_op_should_stop(db, "loop", i, 0) == 0) ++i;
  zeq_op_end(db);
  watcher.join();
  // The watcher cancels after it has read a done of at least 100, and done is published from i, so
  // i cannot be smaller when the loop stops.
  EXPECT_GE(i, 100u);
}

TEST(HandleSettings, ColumnStatisticsSurviveAReopen) {
  ScratchDir dir;
  const std::string path = dir.file("st.zeq");
  {
    HandleGuard h(create_impl(path.c_str()));
    ASSERT_NE(h.h, nullptr);
    make_notes(*h, 1);
    ZeqDb* db = pub(h.h);
    // Outside a batch the setting makes its own commit, which shows as a larger commit stamp.
    const uint64_t stamp = h->database.header.commit_stamp;
    EXPECT_EQ(zeq_get_column_stats(db, "notes", "text"), 1);
    // Table and column names match without regard to case: this sets the same column that the next
    // get reads as "notes" and "text".
    EXPECT_EQ(zeq_set_column_stats(db, "NOTES", "Text", 0), 0);
    EXPECT_GT(h->database.header.commit_stamp, stamp) << "committed at once";
    EXPECT_EQ(zeq_get_column_stats(db, "notes", "text"), 0);
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "text", 2), -10001);
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "text", -1), -10001);
    EXPECT_EQ(zeq_get_column_stats(db, "notes", "text"), 0) << "unchanged by a bad mode";
    EXPECT_EQ(zeq_set_column_stats(db, "nope", "text", 1), -11301);
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "nope", 1), -11302);
    EXPECT_EQ(zeq_set_column_stats(db, nullptr, "text", 1), -10001);
    EXPECT_EQ(zeq_get_column_stats(db, "nope", "n"), -11301);
    EXPECT_EQ(zeq_get_column_stats(db, "notes", "nope"), -11302);
    EXPECT_EQ(zeq_get_column_stats(db, "notes", nullptr), -10001);
    // Another owner's fresh lease refuses the setting; our own is gone after it.
    ASSERT_TRUE(acquire_writer_lease(h->database.file, LeaseKind::setting, 12345, 0).ok());
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "text", 1), -30002);
    EXPECT_EQ(zeq_get_column_stats(db, "notes", "text"), 0);
    // The lease belongs to owner 12345, so the test clears it itself; until then the setting stays
    // refused with -30002.
    ASSERT_TRUE(clear_writer_lease(h->database.file).ok());
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "text", 1), 0);
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "text", 0), 0);
    // Kind 0 means that no lease is left: the setter took one for its own commit and gave it back.
    Outcome<WriterLease> lease = read_writer_lease(h->database.file);
    ASSERT_TRUE(lease.status.ok());
    EXPECT_EQ(lease.value.kind, 0);
    // Inside a batch the switch lands with the batch's commit.
    ASSERT_EQ(zeq_batch_begin(db), 0);
    EXPECT_EQ(zeq_set_column_stats(db, "notes", "n", 0), 0);
    ASSERT_EQ(zeq_commit(db), 0);
  }
  // The writing handle's scope has ended, so both answers come from the file: "text" was committed
  // at once, "n" with the batch.
  HandleGuard again(open_readonly_impl(path.c_str()));
  ASSERT_NE(again.h, nullptr);
  EXPECT_EQ(zeq_get_column_stats(pub(again.h), "notes", "text"), 0);
  EXPECT_EQ(zeq_get_column_stats(pub(again.h), "notes", "n"), 0);
}

// The first data page of the table: its entry, and the file's bytes.
CatalogEntry data_page_of(DatabaseHandle& h, uint16_t table) {
  // catalog_list_pages allocates the list and the caller releases it with mem_free.
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  EXPECT_TRUE(catalog_list_pages(h.database.catalog.current, kPageKindData, table, &pages, &count).ok());
  EXPECT_GE(count, 1u);
  CatalogEntry entry{};
  // The entry is copied, so a caller can keep it across later commits. For a table without pages
  // the check above fails but the test goes on, and the zeroed entry is returned instead of
  // reading pages[0].
  if (count > 0) entry = *cat_get(h.database.catalog, pages[0]);
  mem_free(pages);
  return entry;
}

TEST(HandleSettings, PageCompressionReachesNewPagesAndAnotherProcess) {
  ScratchDir dir;
  const std::string path = dir.file("pc.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ZeqDb* db = pub(h.h);
  EXPECT_EQ(zeq_get_page_compression(db), 1);
  const uint64_t stamp = h->database.header.commit_stamp;
  ASSERT_EQ(zeq_set_page_compression(db, 0), 0);
  EXPECT_GT(h->database.header.commit_stamp, stamp) << "lands through a commit";
  EXPECT_EQ(zeq_get_page_compression(db), 0);
  const uint16_t raw_table = make_notes(*h, 200, "raw");
  const CatalogEntry raw = data_page_of(*h, raw_table);
  EXPECT_EQ(raw.compressed, 0);
  {
    // The page is fetched twice, once through the storage layer and once as plain file bytes at
    // its frame offset. Equal bytes show that the file holds it unpacked, beyond what the
    // compressed flag claims.
    std::vector<uint8_t> bytes = dbtest::file_bytes(path);
    std::vector<uint8_t> page = dbtest::page_buffer();
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(catalog_list_pages(h->database.catalog.current, kPageKindData, raw_table, &pages, &count).ok());
    ASSERT_TRUE(read_table_page(h->database.file, h->database.catalog, pages[0], page).ok());
    mem_free(pages);
    const uint64_t offset = frame_offset(raw.frame_page, raw.slot, raw.size_class);
    // Has to hold before the memcmp, which would otherwise read past the end of the loaded file.
    ASSERT_LE(offset + raw.stored_length, bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data() + offset, page.data(), raw.stored_length), 0) << "the page lies raw";
  }

  // Another process sees the switch off, turns it on and writes a page.
  const pid_t child = fork();
  // A gtest failure in the child would not reach the parent, so the exit code names the step that
  // failed, and later steps run only while it is 0. _exit keeps the child from running the rest of
  // the test program and its exit handlers.
  if (child == 0) {
    DatabaseHandle* c = open_impl(path.c_str());
    int code = c == nullptr ? 1 : 0;
    if (code == 0 && zeq_get_page_compression(pub(c)) != 0) code = 2;
    if (code == 0 && zeq_set_page_compression(pub(c), 1) != 0) code = 3;
    close_impl(c);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Our next write reloads the view: the child's flip is not undone. The
  // pages written full (249 rows of 1,052 bytes), since one with room for
  // another row stays raw either way.
  const uint16_t packed_table = make_notes(*h, 249, "packed");
  EXPECT_EQ(zeq_get_page_compression(db), 1);
  const CatalogEntry packed = data_page_of(*h, packed_table);
  EXPECT_EQ(packed.compressed, 1);
  EXPECT_EQ(data_page_of(*h, raw_table).compressed, 0) << "existing pages stay as they are";
#if ZEQ_HAVE_LZ4
  // The file is read again, because the bytes loaded earlier predate the packed table.
  std::vector<uint8_t> bytes = dbtest::file_bytes(path);
  const uint64_t offset = frame_offset(packed.frame_page, packed.slot, packed.size_class);
  ASSERT_LE(offset + packed.stored_length, bytes.size());
  std::vector<uint8_t> content(kPageBytes);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(bytes.data() + offset),
                                      reinterpret_cast<char*>(content.data()), static_cast<int>(packed.stored_length),
                                      static_cast<int>(content.size()));
  // LZ4_decompress_safe returns a negative number for malformed input or output that does not fit,
  // so a positive size shows that the stored bytes are a real LZ4 block.
  EXPECT_GT(got, 64);
#endif
  // Inside a batch the switch waits for its commit; a rollback takes it back.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(zeq_set_page_compression(db, 0), 0);
  // The getter already shows the pending value inside the batch, though nothing is committed yet.
  EXPECT_EQ(zeq_get_page_compression(db), 0);
  ASSERT_EQ(zeq_rollback(db), 0);
  EXPECT_EQ(zeq_get_page_compression(db), 1);
  // Writes a new table after the rollback, to show that the restored switch reaches the page
  // writer and not just the getter.
  EXPECT_EQ(data_page_of(*h, make_notes(*h, 249, "after")).compressed, 1);
  HandleGuard reader(open_readonly_impl(path.c_str()));
  ASSERT_NE(reader.h, nullptr);
  EXPECT_EQ(zeq_get_page_compression(pub(reader.h)), 1);
}

TEST(HandleSettings, ReadOnlyRefusals) {
  ScratchDir dir;
  const std::string path = dir.file("ro.zeq");
  {
    HandleGuard h(create_impl(path.c_str()));
    ASSERT_NE(h.h, nullptr);
    // The table must exist, so that a call naming "notes" is refused for the read-only handle and
    // not for an unknown table.
    make_notes(*h, 1);
  }
  HandleGuard h(open_readonly_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ZeqDb* db = pub(h.h);
  // The lambdas capture nothing and so convert to plain function pointers, which lets one loop run
  // calls that take different arguments.
  struct Refusal {
    const char* name;
    int32_t (*call)(ZeqDb*);
  };
  const Refusal refusals[] = {
      {"set_page_compression", [](ZeqDb* d) { return zeq_set_page_compression(d, 0); }},
      {"set_column_stats", [](ZeqDb* d) { return zeq_set_column_stats(d, "notes", "n", 0); }},
      {"session_open", [](ZeqDb* d) { return zeq_session_open(d); }},
      {"session_close", [](ZeqDb* d) { return zeq_session_close(d); }},
      {"session_heartbeat", [](ZeqDb* d) { return zeq_session_heartbeat(d); }},
      {"session_cleanup", [](ZeqDb* d) { return zeq_session_cleanup(d); }},
      {"table_lock_acquire", [](ZeqDb* d) { return zeq_table_lock_acquire(d, "notes"); }},
      {"table_lock_release", [](ZeqDb* d) { return zeq_table_lock_release(d, "notes"); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(db), -20004);
    EXPECT_EQ(zeq_last_error(db), 20004);
    EXPECT_STREQ(zeq_last_error_message(db), read_only_message());
  }
  // Reads and handle-local settings stay allowed.
  EXPECT_EQ(zeq_get_page_compression(db), 1);
  EXPECT_EQ(zeq_on_commit(db, nullptr, nullptr), 0);
  EXPECT_EQ(zeq_set_timezone_offset(db, 60), 0);
  ZeqSessionRecord records[2];
  EXPECT_EQ(zeq_sessions_list(db, records, 2), 0);
}

TEST(SessionExports, OverTwoHandles) {
  ScratchDir dir;
  const std::string path = dir.file("se.zeq");
  HandleGuard a(create_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  make_notes(*a, 1);
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(b.h, nullptr);
  ZeqDb* da = pub(a.h);
  ZeqDb* dbb = pub(b.h);
  EXPECT_EQ(zeq_session_heartbeat(da), 0) << "no session: nothing written";
  EXPECT_EQ(zeq_table_lock_acquire(da, "notes"), -90001) << "no session";
  // Taken before any session exists. Opening a session switches the lease owner to one derived
  // from the session id, and closing it must bring this value back at the end of the test.
  const uint32_t process_owner = handle_lease_owner(*a);
  ASSERT_EQ(zeq_session_open(da), 0);
  ASSERT_EQ(zeq_session_open(dbb), 0);
  EXPECT_NE(a->session_id, 0u);
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_EQ(handle_lease_owner(*a), lease_owner_for_session(a->session_id));
  EXPECT_NE(handle_lease_owner(*a), process_owner);
  EXPECT_EQ(zeq_session_heartbeat(da), 0);
  ZeqSessionRecord records[64];
  // The answer counts the records written, not the sessions that exist: with two open, capacity 0
  // gives 0, capacity 1 gives 1 and capacity 64 gives 2.
  EXPECT_EQ(zeq_sessions_list(da, records, 0), 0);
  EXPECT_EQ(zeq_sessions_list(da, nullptr, 1), -10001);
  EXPECT_EQ(zeq_sessions_list(da, records, -1), -10001);
  ASSERT_EQ(zeq_sessions_list(da, records, 64), 2);
  // The list follows the order of opening here: a's session first, then b's.
  EXPECT_EQ(records[0].session_id, a->session_id);
  EXPECT_EQ(records[0].process_id, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(records[1].session_id, b->session_id);
  EXPECT_EQ(zeq_sessions_list(da, records, 1), 1);

  // Each acquire adds a lock entry, even for the same session, while the handle lists the table
  // once. Two acquires therefore need two releases before b can take the lock.
  EXPECT_EQ(zeq_table_lock_acquire(da, "NOTES"), 0);
  EXPECT_EQ(zeq_table_lock_acquire(da, "notes"), 0) << "the same session does not conflict";
  EXPECT_EQ(a->write.locked_table_count, 1u) << "listed once";
  // Both handles live in one process, so this refusal shows that locks belong to sessions and not
  // to processes.
  EXPECT_EQ(zeq_table_lock_acquire(dbb, "notes"), -30002);
  EXPECT_EQ(zeq_table_lock_acquire(dbb, "nope"), -11301);
  EXPECT_EQ(zeq_table_lock_acquire(dbb, nullptr), -10001);
  EXPECT_EQ(zeq_table_lock_release(da, "notes"), 0);
  EXPECT_EQ(zeq_table_lock_acquire(dbb, "notes"), -30002) << "the second entry still holds";
  EXPECT_EQ(zeq_table_lock_release(da, "notes"), 0);
  EXPECT_EQ(zeq_table_lock_acquire(dbb, "notes"), 0);
  EXPECT_EQ(zeq_table_lock_release(dbb, "nope"), -11301);
  EXPECT_EQ(zeq_session_cleanup(da), 0);
  // b closes without releasing "notes", so a's next acquire succeeds only because the close drops
  // the session's locks.
  ASSERT_EQ(zeq_session_close(dbb), 0);
  EXPECT_EQ(b->session_id, 0u);
  EXPECT_EQ(zeq_table_lock_acquire(da, "notes"), 0) << "the close dropped b's lock";
  EXPECT_EQ(zeq_sessions_list(da, records, 64), 1);
  ASSERT_EQ(zeq_session_close(da), 0);
  EXPECT_EQ(zeq_sessions_list(da, records, 64), 0);
  EXPECT_EQ(handle_lease_owner(*a), process_owner);
}

TEST(SessionExports, AnotherProcessesLockRefusesOurs) {
  ScratchDir dir;
  const std::string path = dir.file("fk.zeq");
  HandleGuard a(create_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  make_notes(*a, 1);
  // The ready pipe carries the child's result once it holds the lock. The done pipe keeps the
  // child alive, lock in hand, until the parent has made its checks.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    DatabaseHandle* c = open_impl(path.c_str());
    // A char, so that the same variable serves as the one byte sent through the pipe and as the
    // exit code.
    char code = c == nullptr ? 1 : 0;
    if (code == 0 && zeq_session_open(pub(c)) != 0) code = 2;
    if (code == 0 && zeq_table_lock_acquire(pub(c), "notes") != 0) code = 3;
    (void)!write(ready[1], &code, 1);
    char go = 0;
    (void)!read(done[0], &go, 1);
    if (code == 0 && zeq_session_close(pub(c)) != 0) code = 4;
    close_impl(c);
    _exit(code);
  }
  char code = 9;
  // Blocks until the child has reported, so the parent's acquire below cannot run ahead of the
  // child's.
  ASSERT_EQ(read(ready[0], &code, 1), 1);
  ASSERT_EQ(code, 0);
  ZeqDb* db = pub(a.h);
  ASSERT_EQ(zeq_session_open(db), 0);
  EXPECT_EQ(zeq_table_lock_acquire(db, "notes"), -30002);
  ZeqSessionRecord records[4];
  ASSERT_EQ(zeq_sessions_list(db, records, 4), 2);
  // The child opened its session before the parent did and is listed first.
  EXPECT_EQ(records[0].process_id, static_cast<uint64_t>(child));
  (void)!write(done[1], &code, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zeq_table_lock_acquire(db, "notes"), 0) << "the child's close dropped its lock";
  EXPECT_EQ(zeq_sessions_list(db, records, 4), 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(TableLocks, AnotherWritersChangeToALockedTableFailsTheCommit) {
  ScratchDir dir;
  const std::string path = dir.file("lk.zeq");
  HandleGuard a(create_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  make_notes(*a, 1, "locked");
  make_notes(*a, 1, "other");
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(b.h, nullptr);
  ZeqDb* da = pub(a.h);
  // Without a session the table lock would be refused with -90001.
  ASSERT_EQ(zeq_session_open(da), 0);

  // A change to another table does not conflict.
  ASSERT_EQ(zeq_table_lock_acquire(da, "locked"), 0);
  // b has no session and writes without asking for a lock. The lock does not hold b back; a
  // conflict shows up when a commits.
  ASSERT_EQ(add_rows(*b, "other", 2), 0);
  EXPECT_EQ(add_rows(*a, "locked", 1), 0);
  EXPECT_EQ(a->write.locked_table_count, 0u) << "a successful commit empties the list";

  // A change to the locked table does.
  ASSERT_EQ(zeq_table_lock_acquire(da, "locked"), 0);
  // b's commit lands after a took the lock, so a's commit finds the locked table changed and fails
  // with -30005.
  ASSERT_EQ(add_rows(*b, "locked", 3), 0);
  EXPECT_EQ(add_rows(*a, "locked", 1), -30005);
  EXPECT_EQ(zeq_last_error(da), 30005);
  EXPECT_EQ(zeq_commit(da), -30005) << "until the rollback";
  ASSERT_EQ(zeq_rollback(da), 0);
  // One row from make_notes, one from a's first commit and three from b make 5; the row of the
  // failed commit is not among them.
  EXPECT_EQ(rows_on_disk(path, "locked"), 1 + 1 + 3);
  // After the rollback the view is current and the next commit lands.
  EXPECT_EQ(add_rows(*a, "locked", 1), 0);
  // The retried row brings the count from 5 to 6.
  EXPECT_EQ(rows_on_disk(path, "locked"), 1 + 1 + 3 + 1);
}

}  // namespace
}  // namespace zeq::handletest
