// Runs over their whole life: every allocation refused in turn (nothing left
// behind, a code always), what a commit during a run leaves unchanged, the
// damaged row map, fill-state pruning in both modes, the page cache's
// growth, the id streams, the probe's sampling and the statistics hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/expr_builders.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "query/planner.h"
#include "query/query_fixture.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "table/id_index.h"
#include "table/page_source.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

// The text of an undisturbed run is the reference handed to each_refused_print. The query passes
// through a filter, take with skip and show, so their allocations are among those refused; more
// than three refusals shows that the sweep did reach the run.
TEST(RunLifecycle, EveryRefusalLeavesNothingBehind) {
  EventsDb events(300);
  Query q("from events where [amount > 100 and kind != \"k1\"] take 40 skip 3 show [id kind label: note]",
          &events.db().schema);
  ASSERT_TRUE(q.ok());
  const RunOutcome whole = print_query(q.pipeline(), events.context());
  ASSERT_EQ(whole.code, ErrorCode::none);
  uint32_t refused = each_refused_print(q.pipeline(), events.context(), whole.text);
  EXPECT_GT(refused, 3u);
  // Every pin went: the table's current version has the cache's reference only.
  EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0);
}

TEST(RunLifecycle, ACommitDuringARunLeavesWhatItReadsUnchanged) {
  EventsDb events(400);
  Query q("from events show [id note]", &events.db().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &events.context(), nullptr);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->error, 0);
  uint64_t row = 0;
  std::vector<uint64_t> seen;
  // Five rows are pulled first so that the commit falls in the middle of the scan, with row 200
  // still ahead of it.
  for (int i = 0; i < 5 && query_run_next(run, &row); ++i) seen.push_back(row);
  // Delete a later row and add new ones, committed, while the run is open.
  ASSERT_TRUE(events.rows_db().remove(events.table(), 200).ok());
  EventRow extra = make_event(401);
  events.append(extra);
  ASSERT_TRUE(events.rows_db().commit().ok());
  uint8_t page[262144];
  char text[64];
  while (query_run_next(run, &row)) {
    seen.push_back(row);
    if (row == 200) {
      // Reads column 4, the note, through the run's own context, which still has the deleted row.
      // Row numbers start at 0 and ids at 1, so row 200 has id 201.
      ASSERT_TRUE(cell_to_text(run->ctx, events.table(), 200, 4, page, text, sizeof(text)).ok());
      const EventRow& gone = events.rows()[200];
      EXPECT_EQ(std::string(text), gone.note == 0 ? "none" : gone.note == 1 ? "empty" : note_of(gone));
    }
  }
  EXPECT_EQ(run->error, 0);
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 200u), seen.end());
  close_query_run(run);
  events.refresh_context();
  RunOutcome after = pull_all(q.pipeline(), events.context());
  EXPECT_EQ(after.rows.size(), 400u);  // one gone, one added
}

TEST(RunLifecycle, LivePagesWithAnEmptyRowMapAreDamage) {
  EventsDb events(50);
  TableRowMap empty;
  ASSERT_TRUE(new_table_rowmap(0, &empty).ok());
  ExecContext ctx = events.context();
  int16_t id = static_cast<int16_t>(events.table());
  // The copied context gets a row map without rows, while the catalog still lists the table's
  // pages. The context points to empty and id, so both have to outlive the run.
  ctx.tables = &empty;
  ctx.table_ids = &id;
  ctx.table_count = 1;
  Query q("from events", &events.db().schema);
  ASSERT_TRUE(q.ok());
  RunOutcome r = pull_all(q.pipeline(), ctx);
  EXPECT_EQ(r.code, ErrorCode::corrupted);
  const uint32_t first = rowtest::data_pages(events.db(), events.table()).front();
  EXPECT_EQ(std::string(thread_last_error().message), "table " + std::to_string(events.table()) + ": page " +
                                                          std::to_string(first) +
                                                          " holds live rows, the row map holds none");
  release_rowmap(empty);
}

TEST(RunLifecycle, FillStatePrunesInBothModes) {
  rowtest::RowDb db;
  const uint16_t t = rowtest::add_table(db.d(), "fills", kIdRuleManual, {{"id", 1}, {"v", 1}, {"pad", 7}});
  for (uint64_t i = 1; i <= 600; ++i) {
    // Column v is none in the first 300 rows and a value in the last 300, so with the rows spread
    // over at least three pages there is a page of none, a mixed page and a page of values.
    rowtest::Row row{rowtest::u64_cell(i),
                     i <= 300 ? rowtest::none() : rowtest::u64_cell(decimal64_from_parts(0, i, 0)), rowtest::text("p")};
    ASSERT_TRUE(db.append(t, row).status.ok());
  }
  ASSERT_TRUE(db.commit().ok());
  const std::vector<uint32_t> pages = rowtest::data_pages(db.d(), t);
  ASSERT_GE(pages.size(), 3u);
  // The summaries the maintenance pass writes: all none, mixed, all values.
  ASSERT_TRUE(rebuild_column_summaries(db.d().file, db.d().catalog, db.d().schema, t).ok());
  ASSERT_TRUE(db.commit().ok());
  EXPECT_EQ(summary_state(cat_get(db.d().catalog, pages[0])->summary, 1), 1);
  ExecContext ctx;
  ctx.database = &db.d();
  ctx.catalog_holder = &db.d().catalog;
  ctx.schema = &db.d().schema;
  ctx.tables = db.d().rowmaps.rowmaps;
  ctx.table_ids = reinterpret_cast<int16_t*>(db.d().rowmaps.table_ids);
  ctx.table_count = static_cast<uint32_t>(db.d().rowmaps.count);
  struct Counter {
    // The scan reports the pages it reads, so the counter tells pruning from filtering: both give
    // the same rows, but a pruned page is not counted.
    uint32_t pages = 0;
    static void on_read(void* u, uint16_t, uint32_t, uint32_t, const uint8_t*) { ++static_cast<Counter*>(u)->pages; }
  } counter;
  PageReadHook hook{&counter, 1, Counter::on_read};
  ctx.page_read_hook = &hook;
  auto run = [&](const char* text, uint64_t* rows) {
    Query q(text, &db.d().schema);
    EXPECT_TRUE(q.ok()) << text;
    counter.pages = 0;
    RunOutcome r = pull_all(q.pipeline(), ctx);
    EXPECT_EQ(r.code, ErrorCode::none) << text;
    *rows = r.rows.size();
    return counter.pages;
  };
  uint64_t rows = 0;
  const uint32_t all = static_cast<uint32_t>(pages.size());
  // is-none can skip the page of values and is-value the page of none, so each reads all but one
  // page, 2 of 3 when the table has three. The mixed page is read both times.
  const uint32_t none_pages = run("from fills where [is-none(v)]", &rows);
  EXPECT_EQ(rows, 300u);
  EXPECT_EQ(none_pages, all - 1);
  const uint32_t value_pages = run("from fills where [is-value(v)]", &rows);
  EXPECT_EQ(rows, 300u);
  EXPECT_EQ(value_pages, all - 1);
  EXPECT_EQ(run("from fills where [v > 0]", &rows), all);
}

// Pages from an overlay: each image carries its page number.
struct FakePages {
  std::vector<std::vector<uint8_t>> images;
  static const uint8_t* lookup(void* h, uint32_t page) {
    FakePages* f = static_cast<FakePages*>(h);
    return page < f->images.size() ? f->images[page].data() : nullptr;
  }
};

TEST(PageCache, StaysSmallForOneReadEachAndGrowsWhenPagesComeBack) {
  FakePages fake;
  fake.images.assign(40, std::vector<uint8_t>(262144, 0));
  // The number at the start of the image proves that the cache returned the page asked for and not
  // the old content of a reused slot.
  for (uint32_t p = 0; p < 40; ++p) store_u32_le(8, fake.images[p].data(), 0, p);
  PageSource overlay{&fake, FakePages::lookup, nullptr};
  CatalogHolder holder;
  ASSERT_TRUE(catalog_holder_init(holder, 40).ok());
  Database* any = reinterpret_cast<Database*>(&fake);  // never read: the overlay holds every page
  RowContext ctx;
  ctx.database = any;
  ctx.catalog_holder = &holder;
  ctx.overlay_hooks = &overlay;
  ctx.main_page = static_cast<uint8_t*>(mem_alloc(262144));
  init_page_slots(ctx);
  // The capacity follows the catalog: 40 pages give 40 slots, though the catalog of 3 pages
  // further down still gives 7.
  EXPECT_EQ(ctx.slot_capacity, 40u);
  for (uint32_t p = 0; p < 40; ++p) {
    const uint8_t* image = row_context_page(ctx, p);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(load_u32_le(8, image, 0), p);
  }
  // One pass over 40 pages repeats none of them, so a larger cache would save nothing and the
  // slots stay at 7.
  EXPECT_EQ(ctx.slot_count, 7u);
  // Twelve pages do not fit in 7 slots, so they are read again after they were dropped. Those
  // repeated misses make the cache grow to 15.
  for (int round = 0; round < 4; ++round) {
    for (uint32_t p = 0; p < 12; ++p) {
      const uint8_t* image = row_context_page(ctx, p);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(load_u32_le(8, image, 0), p);
    }
  }
  EXPECT_EQ(ctx.slot_count, 15u);
  const uint32_t misses = ctx.misses;
  for (uint32_t p = 0; p < 12; ++p) row_context_page(ctx, p);
  EXPECT_EQ(ctx.misses, misses);  // twelve pages now fit
  free_page_slots(ctx);
  mem_free(ctx.main_page);
  catalog_holder_release(holder);

  RowContext small;
  CatalogHolder few;
  ASSERT_TRUE(catalog_holder_init(few, 3).ok());
  small.catalog_holder = &few;
  init_page_slots(small);
  EXPECT_EQ(small.slot_capacity, 7u);
  free_page_slots(small);
  catalog_holder_release(few);
}

struct ListStream {
  std::vector<uint64_t> ids;
  size_t at = 0;
  static bool next(void* s, RowContext&, uint64_t* row) {
    ListStream* l = static_cast<ListStream*>(s);
    if (l->at >= l->ids.size()) return false;
    *row = l->ids[l->at++];
    return true;
  }
  // Closing moves the position past the end of the list, so a closed stream yields nothing more
  // and the test can see that a stage closed its input.
  static void close(void* s) { static_cast<ListStream*>(s)->at = ~size_t{0}; }
  // The stream holds a pointer to this object, which therefore has to outlive it.
  RowStream stream() { return RowStream{this, next, close}; }
};

std::vector<uint64_t> drain(RowStream s) {
  RowContext ctx;
  std::vector<uint64_t> out;
  uint64_t row = 0;
  while (stream_next(s, ctx, &row)) out.push_back(row);
  close_stream(s);
  return out;
}

TEST(IdStreams, UnionIntersectionAndTake) {
  ListStream a{{1, 3, 5}}, b{{3, 4}};
  RowStream both[] = {a.stream(), b.stream()};
  EXPECT_EQ(drain(open_id_union(both, 2, nullptr)), (std::vector<uint64_t>{1, 3, 4, 5}));
  EXPECT_EQ(a.at, ~size_t{0});  // closed with the union
  ListStream c{{1, 2, 4}}, d{{2, 3, 4}};
  EXPECT_EQ(drain(open_id_intersection(c.stream(), d.stream(), nullptr)), (std::vector<uint64_t>{2, 4}));
  ListStream e{{7, 8, 9}};
  // The numbers are the rows to take, then the rows to skip: skipping 5 of 3 rows leaves nothing,
  // and so does taking 0. With 2 and 1 the list 7, 8, 9, 10 gives 8 and 9.
  EXPECT_TRUE(drain(open_take_stage(e.stream(), 2, 5, nullptr)).empty());
  ListStream f{{7, 8, 9}};
  EXPECT_TRUE(drain(open_take_stage(f.stream(), 0, 0, nullptr)).empty());
  ListStream g{{7, 8, 9, 10}};
  EXPECT_EQ(drain(open_take_stage(g.stream(), 2, 1, nullptr)), (std::vector<uint64_t>{8, 9}));
  // The limit is the argument divided by 64, rounded down: 262207 is 4096 * 64 + 63 and gives
  // 4096, and one more gives 4097.
  EXPECT_EQ(candidate_limit(262207), 4096u);
  EXPECT_EQ(candidate_limit(262208), 4097u);
  EXPECT_EQ(candidate_limit(1u << 24), (1u << 24) / 64);
}

TEST(Probe, SamplesTheFirst1024RowsAndOneInSixteenAfter) {
  SelectivityProbe probe;
  probe.note_count = 1;
  EvalRow row;
  for (int i = 0; i < 2000; ++i) where_probe_note(probe, row, i % 2 == 0);
  EXPECT_EQ(probe.rows_evaluated, 2000u);
  EXPECT_EQ(probe.rows_passed, 1000u);
  // The first 1024 rows weigh 1 each and a later sample stands for 16: 2032 is 1024 + 63 * 16. The
  // total is thus an estimate and need not equal the 2000 rows, while the two plain counters above
  // are exact.
  EXPECT_EQ(probe.weighted_samples, 2032u);
  EXPECT_EQ(probe.weighted_passes[0], 2032u);  // a note without conjuncts always passes
}

TEST(IdRange, DerivedFromLiterals) {
  struct Case {
    const char* where;
    // False means that the filter puts no bound on id. low and high are both inclusive, and low
    // above high is an empty range.
    bool bounds;
    uint64_t low, high;
  };
  // A range may be wider than its filter and cannot replace it: id > 0 keeps low at 0, and 5 < id
  // keeps it at 5. id = 2.5 matches no id and gives the empty range 1 to 0. A list gives its
  // smallest and largest entry, here 3 and 9. An and-filter narrows by each side that bounds id
  // and passes over the amount, so 10 to 12 remains.
  const Case cases[] = {
      {"id = 5", true, 5, 5},
      {"id = 2.5", true, 1, 0},
      {"id > 0", true, 0, ~uint64_t{0}},
      {"id < 0", true, 0, 0},
      {"5 < id", true, 5, ~uint64_t{0}},
      {"id in [3, 9, 4]", true, 3, 9},
      {"id between 10 and 20", true, 10, 20},
      {"id >= 10 and amount > 3 and id <= 12", true, 10, 12},
      {"id != 4", false, 0, ~uint64_t{0}},
      {"amount = 4", false, 0, ~uint64_t{0}},
  };
  rowtest::RowDb db;
  rowtest::add_table(db.d(), "events", kIdRuleManual, {{"id", 1}, {"amount", 1}});
  for (const Case& c : cases) {
    Query q(std::string("from events where [") + c.where + "]", &db.d().schema);
    if (!q.ok()) {
      ADD_FAILURE() << c.where;
      continue;
    }
    ErrorCode bound = ErrorCode::none;
    resolve_pipeline_tables(q.pipeline(), &db.d().schema, 1, &bound);
    uint64_t low = 0;
    uint64_t high = ~uint64_t{0};
    EXPECT_EQ(derive_id_range(q.pipeline()->left, 0, &low, &high), c.bounds) << c.where;
    EXPECT_EQ(low, c.low) << c.where;
    EXPECT_EQ(high, c.high) << c.where;
  }
}

struct HookLog {
  std::vector<std::string> notes;
  std::vector<std::vector<uint32_t>> forms;
  uint32_t summaries = 0;
  uint64_t last_summary_words = 0;
};

TEST(RunStatistics, FormsNotesAndTheProbeReachTheHooks) {
  EventsDb events(200);
  HookLog log;
  PredicateHook predicates;
  predicates.user = &log;
  predicates.note = [](void* u, uint16_t table, int16_t column, uint8_t cls, uint8_t served, uint64_t, uint64_t base,
                       uint64_t estimate) {
    static_cast<HookLog*>(u)->notes.push_back(std::to_string(table) + "." + std::to_string(column) + ":" +
                                              std::to_string(cls) + ":" + std::to_string(served) + ":" +
                                              std::to_string(base) + ":" + std::to_string(estimate));
  };
  WorkloadHook workload;
  workload.user = &log;
  workload.callback = [](void* u, const FormTokenSet* form, uint64_t, uint64_t, uint64_t,
                         const SelectivitySummary* summary) {
    HookLog* l = static_cast<HookLog*>(u);
    // The tokens are copied, since the log is read after the call is over. The summary may be
    // null, and then the last word count stays.
    l->forms.emplace_back(form->tokens, form->tokens + form->count);
    if (summary != nullptr) {
      ++l->summaries;
      l->last_summary_words = summary->count;
    }
  };
  IndexManager im{};
  im.can_use = [](void*, uint16_t, uint16_t, uint32_t) { return false; };
  ExecContext ctx = events.context();
  ctx.predicate_hook = &predicates;
  ctx.index_manager = &im;
  auto run = [&](const char* text) {
    // The hook is set before each query and checked after it: a run has to leave the caller's
    // pointer as it found it.
    ctx.workload_hook = &workload;
    Query q(text, &events.db().schema);
    EXPECT_TRUE(q.ok()) << text;
    RunOutcome r = pull_all(q.pipeline(), ctx);
    EXPECT_EQ(r.code, ErrorCode::none) << text;
    EXPECT_EQ(ctx.workload_hook, &workload);
    return r.rows.size();
  };
  run("from events where [amount > 1 and amount < 900]");
  ASSERT_EQ(log.notes.size(), 1u);  // one table, column and class
  uint64_t expected = 0;
  for (const EventRow& e : events.rows()) {
    // The same filter in cents: amount > 1 is cents > 100 and amount < 900 is cents < 90000. A row
    // without an amount does not pass.
    expected += !e.amount_none && e.cents > 100 && e.cents < 90000 ? 1 : 0;
  }
  // Table, column 1, class 1, served 0, base 200, then the estimate. It equals the exact count
  // because 200 rows stay below the 1024 that the probe samples in full.
  EXPECT_EQ(log.notes[0], std::to_string(events.table()) + ".1:1:0:200:" + std::to_string(expected));
  ASSERT_EQ(log.forms.size(), 1u);
  EXPECT_EQ(log.summaries, 1u);
  EXPECT_EQ(log.last_summary_words, 2u);

  run("from events where [amount > 7 and amount < 3]");
  ASSERT_EQ(log.forms.size(), 2u);
  EXPECT_EQ(log.forms[0], log.forms[1]);  // literals do not change the form
  run("from events where [kind = \"k1\"]");
  run("from events where [kind != \"k1\"]");
  ASSERT_EQ(log.forms.size(), 4u);
  EXPECT_NE(log.forms[2], log.forms[3]);
  run("from events where [kind = \"k1\" and amount > 3]");
  EXPECT_EQ(log.last_summary_words, 5u);  // two notes, all mapped: the independence estimate
  // Never pulled: no reports.
  const size_t forms = log.forms.size();
  Query q("from events where [amount > 3]", &events.db().schema);
  ASSERT_TRUE(q.ok());
  ctx.workload_hook = &workload;
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* r = open_query_run(&request, &ctx, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ctx.workload_hook, &workload);
  close_query_run(r);
  EXPECT_EQ(log.forms.size(), forms);
}

TEST(FormTokens, KeepTheSmallestWhenFull) {
  FormTokenSet set;
  // 40 values from 100 down to 61 meet room for 32, so the 32 smallest stay, 61 to 92. The second
  // 70 is already in the set and changes nothing.
  for (uint32_t i = 100; i > 60; --i) form_add_token(set, i);
  form_add_token(set, 70);
  EXPECT_EQ(set.count, 32u);
  EXPECT_EQ(set.overflow, 1);
  uint32_t largest = 0;
  for (uint32_t i = 0; i < set.count; ++i) largest = std::max(largest, set.tokens[i]);
  EXPECT_EQ(largest, 92u);
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

TEST(JoinedRows, ColumnsOfAnAttachedRowReadThroughThePageCache) {
  EventsDb events(120);
  Query q("from events", &events.db().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &events.context(), nullptr);
  ASSERT_NE(run, nullptr);
  const int16_t t = static_cast<int16_t>(events.table());
  const int16_t tables[] = {t, 99};
  // Two places are joined: row 5 of the events table, and table 99 with the all-ones row number
  // that means no row is attached. The joined row points into these arrays, so they have to live
  // as long as it does.
  const uint64_t ids[] = {5, ~uint64_t{0}};
  JoinedRow joined{&run->ctx, tables, ids, 2};
  EvalRow row;
  row.context = &run->ctx;
  row.joined = &joined;
  ExprNode* amount = new_expr_column(1);
  amount->table = t;
  const EventRow& e = events.rows()[5];
  EvalResult r = eval_expr(amount, &row);
  ASSERT_TRUE(r.status.ok());
  if (e.amount_none) {
    EXPECT_EQ(r.value.kind, ValueKind::none);
  } else {
    EXPECT_EQ(decimal64_compare(r.value.payload, decimal64_from_parts(0, e.cents, -2)), 0);
  }
  ExprNode* note = new_expr_column(4);
  note->table = t;
  ExprNode* test = new_expr_node(NodeKind::is_none);
  // The test node takes over the note node: free_expr_tree(test) at the end frees both, so note is
  // not freed by itself.
  test->left = note;
  r = eval_expr(test, &row);
  ASSERT_TRUE(r.status.ok());
  // The truth value is in the lowest bit. An empty note, 1 in the fixture, is a value, so is-none
  // is false for it.
  EXPECT_EQ(r.value.payload & 1, e.note == 0 ? 1u : 0u);
  // A place without a row reads none.
  ExprNode* other = new_expr_column(0);
  other->table = 99;
  EXPECT_EQ(eval_expr(other, &row).value.kind, ValueKind::none);
  free_expr_tree(amount);
  free_expr_tree(test);
  free_expr_tree(other);
  close_query_run(run);
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

TEST(RunOpen, PrimaryTableLockCheckAndSubqueries) {
  EventsDb events(30);
  Query q("from events where [id > 3]", &events.db().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &events.context(), nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->error, 0);
  EXPECT_EQ(request.primary_table, events.table());
  close_query_run(run);

  // A primary table that does not match the pipeline gives a run that carries the error instead of
  // a null pointer. Such a run yields no rows and still has to be closed.
  request.primary_table = static_cast<uint16_t>(events.table() + 1);
  run = open_query_run(&request, &events.context(), nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(query_run_error(run), ErrorCode::internal_error);
  uint64_t row = 0;
  EXPECT_FALSE(query_run_next(run, &row));
  close_query_run(run);

  ExecContext ctx = events.context();
  ctx.table_lock_check = [](void*, const RowContext&, uint16_t, QueryRequest&) { return false; };
  // Clears the wrong table set above, so that the error comes from the refused lock check.
  request.primary_table = 0;
  run = open_query_run(&request, &ctx, nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(query_run_error(run), ErrorCode::busy);
  close_query_run(run);

  EXPECT_EQ(open_query_run(nullptr, &ctx, nullptr), nullptr);
  EXPECT_EQ(open_query_run(&request, nullptr, nullptr), nullptr);

  Query sub("from events where [id in [from events where [id < 3] show [id]]]", &events.db().schema);
  ASSERT_TRUE(sub.ok());
  RunOutcome r = pull_all(sub.pipeline(), events.context());
  EXPECT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows.size(), 2u);  // the sub-query runs once into its list
}

TEST(PageOrder, WalksPagesByTheirIdRangesAndStopsAtTheBound) {
  rowtest::RowDb db;
  const uint16_t t = rowtest::add_table(db.d(), "ordered", kIdRuleManual, {{"id", 1}, {"pad", 7}});
  // Ids descend with the row number, so page order by id reverses the pages.
  for (uint64_t i = 0; i < 600; ++i) {
    // Row 0 has id 1000 and row 599 id 401, so the last page holds the smallest ids.
    ASSERT_TRUE(db.append(t, {rowtest::u64_cell(1000 - i), rowtest::text("p")}).status.ok());
  }
  ASSERT_TRUE(db.commit().ok());
  ExecContext ctx;
  ctx.database = &db.d();
  ctx.catalog_holder = &db.d().catalog;
  ctx.schema = &db.d().schema;
  ctx.tables = db.d().rowmaps.rowmaps;
  ctx.table_ids = reinterpret_cast<int16_t*>(db.d().rowmaps.table_ids);
  ctx.table_count = static_cast<uint32_t>(db.d().rowmaps.count);
  Query q("from ordered", &db.d().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &ctx, nullptr);
  ASSERT_NE(run, nullptr);
  ScanBound bound;
  // The order is set before the first pull. The scan keeps a pointer to bound, through which the
  // loop below changes it during the run.
  ASSERT_TRUE(scan_set_page_order(run->root, &bound, 0, false, true));
  EXPECT_FALSE(scan_set_id_range(run->root, 1, 2));  // no longer a plain scan
  uint64_t row = 0;
  std::vector<uint64_t> rows;
  while (query_run_next(run, &row)) {
    rows.push_back(row);
    // The bound is set after ten rows, in the middle of the first page walked. That page is still
    // finished, as the count below is its full row count; the remaining pages have ids above 0 and
    // are skipped.
    if (rows.size() == 10) {
      // A bound below every later page's smallest id stops the walk.
      bound.active = 1;
      bound.value.kind = ValueKind::row_id;
      bound.value.payload = 0;
    }
  }
  EXPECT_EQ(run->error, 0);
  const std::vector<uint32_t> pages = rowtest::data_pages(db.d(), t);
  ASSERT_GE(pages.size(), 3u);
  // The first rows come from the last page (the smallest ids).
  const uint32_t last_rows = cat_get(db.d().catalog, pages.back())->rows;
  EXPECT_GE(rows.front(), 600u - last_rows);
  EXPECT_EQ(rows.size(), last_rows);  // the bound stops before the next page
  EXPECT_LT(rows.size(), 600u);
  // The scan state goes with the run, so it is read before the close.
  const TableScanState* scan = static_cast<const TableScanState*>(run->root.state);
  EXPECT_EQ(scan->stopped_early, 1);
  close_query_run(run);
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

TEST(AttachStrategy, HashJoinOnlyForEqualityOnPlainKeys) {
  rowtest::RowDb db;
  // place has the same type in both tables, so the nested loop expected for it comes from the type
  // and not from a mismatch of the two sides.
  rowtest::add_table(db.d(), "orders", kIdRuleManual, {{"id", 1}, {"customer", 1}, {"place", 13}, {"code", 4}});
  rowtest::add_table(db.d(), "customers", kIdRuleManual, {{"id", 1}, {"place", 13}, {"code", 4}});
  struct Case {
    const char* text;
    uint32_t strategy;
  };
  // Two equalities joined by and still allow a hash join; a comparison by order has no single key
  // to look up and falls back to the nested loop.
  const Case cases[] = {
      {"from orders attach customers [orders.customer = customers.id]", kAttachHashJoin},
      {"from orders attach customers [orders.code = customers.code]", kAttachHashJoin},
      {"from orders attach customers [orders.customer = customers.id and orders.code = customers.code]",
       kAttachHashJoin},
      {"from orders attach customers [orders.customer > customers.id]", kAttachNestedLoop},
      {"from orders attach customers [orders.place = customers.place]", kAttachNestedLoop},
  };
  for (const Case& c : cases) {
    Query q(c.text, &db.d().schema);
    if (!q.ok()) {
      ADD_FAILURE() << c.text;
      continue;
    }
    ExprNode* attach = q.pipeline();
    while (attach != nullptr && attach->kind != NodeKind::attach) attach = attach->input;
    ASSERT_NE(attach, nullptr) << c.text;
    EXPECT_EQ(choose_attach_strategy(attach, &db.d().schema, 1), c.strategy) << c.text;
  }
}

}  // namespace
}  // namespace zeq::test
