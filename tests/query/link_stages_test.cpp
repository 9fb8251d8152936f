// Follow, with/any and with/none, and attach on conditions and along a link,
// run from statement text over random linked tables and compared with
// sqlite3 over the same rows and a pairs table; the printer and reduce read
// real attach output.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "core/expr_builders.h"
#include "eval/page_cache.h"
#include "mutation/junction_pairs.h"
#include "mutation/link_fill.h"
#include "query/attach_stage.h"
#include "query/link_stages.h"
#include "query/query_fixture.h"
#include "query/scan_stages.h"
#include "storage/catalog_pages.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "table/page_minmax.h"
#include "table/page_minmax.h"

namespace zeq {
namespace {

using rowtest::Row;
using test::Query;

// Splits the value into a sign flag, a magnitude and an exponent of 0, so -3 is built from the
// parts 1, 3, 0.
rowtest::Cell num(int64_t v) {
  return rowtest::u64_cell(decimal64_from_parts(v < 0 ? 1 : 0, static_cast<uint64_t>(v < 0 ? -v : v), 0));
}

// customers(id, name, region) and orders(id, customer_id, qty, customer_link);
// pairs (order row, customer row) in insertion order.
struct Shop {
  rowtest::RowDb db;
  uint16_t customers = 0;
  uint16_t orders = 0;
  uint16_t junction = 0;
  std::vector<uint64_t> customer_rows;
  std::vector<uint64_t> order_rows;
  std::vector<int64_t> region;       // by customer index
  std::vector<int64_t> customer_id;  // by order index (a value, may name no customer)
  std::vector<int64_t> qty;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  ExecContext context;

  // All draws come from one generator in a fixed order, so a seed names one exact shop; adding or
  // moving a draw changes the tables behind the tests that use it. With random_pairs off the
  // junction stays empty.
  explicit Shop(uint32_t seed, uint32_t customer_count = 40, uint32_t order_count = 200, bool random_pairs = true) {
    std::mt19937 rng(seed);
    customers = rowtest::add_table(db.d(), "customers", kIdRuleManual, {{"id", 1}, {"name", 4}, {"region", 1}});
    orders = rowtest::add_table(db.d(), "orders", kIdRuleManual, {{"id", 1}, {"customer_id", 1}, {"qty", 1}});
    // The three columns above hold indexes 0 to 2, so the link column lands at 3, the index used
    // just below and in the link lookup of the batched test.
    EXPECT_TRUE(schema_add_column(&db.d().schema, "orders", "customer_link", 0).ok());
    TableRecord& o = db.table(orders);
    o.columns[3].link_target = customers;
    Outcome<uint16_t> j = schema_add_junction_table(&db.d().schema, orders, 3, "_jct_orders_3");
    EXPECT_TRUE(j.status.ok());
    junction = j.value;
    for (uint32_t i = 0; i < customer_count; ++i) {
      region.push_back(static_cast<int64_t>(rng() % 5));
      // Ids start at 1 while the vectors start at 0, which is why the models compare customer_id
      // with index + 1.
      Outcome<uint64_t> r = db.append(customers, Row{rowtest::u64_cell(i + 1),
                                                     rowtest::text("C" + std::to_string(i + 1)), num(region.back())});
      EXPECT_TRUE(r.status.ok());
      customer_rows.push_back(r.value);
    }
    for (uint32_t i = 0; i < order_count; ++i) {
      // Draws from 0 to customer_count + 4. With 40 customers the values 0 and 41 to 44 name
      // nobody, which gives the attach tests orders without a partner.
      customer_id.push_back(static_cast<int64_t>(rng() % (customer_count + 5)));
      qty.push_back(static_cast<int64_t>(rng() % 9));
      Row row{rowtest::u64_cell(i + 1), i % 13 == 0 ? rowtest::none() : num(customer_id.back()), num(qty.back()),
              rowtest::empty()};
      // The cell of this order was written as none above, so the model drops the drawn number too;
      // -1 equals no index + 1 and so matches no customer.
      if (i % 13 == 0) customer_id.back() = -1;
      Outcome<uint64_t> r = db.append(orders, row);
      EXPECT_TRUE(r.status.ok());
      order_rows.push_back(r.value);
    }
    EXPECT_TRUE(save_table_rowmap(db.d().file, db.d().header, db.d().catalog, db.rowmap(customers), customers).ok());
    EXPECT_TRUE(save_table_rowmap(db.d().file, db.d().header, db.d().catalog, db.rowmap(orders), orders).ok());
    const JunctionWriteTarget t{&db.d().file, &db.d().header, &db.d().catalog};
    for (uint64_t o_row : order_rows) {
      const uint32_t n = random_pairs ? rng() % 3 : 0;
      for (uint32_t k = 0; k < n; ++k) {
        const uint64_t c = customer_rows[rng() % customer_rows.size()];
        // The model records a pair only once the junction has accepted it, which keeps the
        // expected lists in step with the table.
        if (junction_add_pairs(t, db.rowmap(junction), junction, o_row, c, db.rowmap(customers), 0).ok()) {
          pairs.emplace_back(o_row, c);
        }
      }
    }
    EXPECT_TRUE(db.commit().ok());
    refresh();
  }
  void refresh() {
    context = ExecContext{};
    context.database = &db.d();
    context.catalog_holder = &db.d().catalog;
    context.schema = &db.d().schema;
    // The three row maps are asked for before the cache's arrays and count are copied, because the
    // count is taken by value: a map that enters the cache later would not be counted in this
    // context.
    db.rowmap(customers);
    db.rowmap(orders);
    db.rowmap(junction);
    RowMapCache& cache = db.d().rowmaps;
    context.tables = cache.rowmaps;
    context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context.table_count = static_cast<uint32_t>(cache.count);
  }
  // Linear search. A row that belongs to no order gives order_rows.size(), one past the last valid
  // index, so callers must pass only rows known to be orders.
  uint64_t order_index(uint64_t row) const {
    return static_cast<uint64_t>(std::find(order_rows.begin(), order_rows.end(), row) - order_rows.begin());
  }
  uint64_t customer_index(uint64_t row) const {
    return static_cast<uint64_t>(std::find(customer_rows.begin(), customer_rows.end(), row) - customer_rows.begin());
  }
};

struct Pulled {
  ErrorCode code = ErrorCode::none;
  std::vector<uint64_t> rows;
  std::vector<std::vector<uint64_t>> tuples;  // from the joined-row block, when there is one
};

// Collects what the run hands out until it stops, then reads the error, since the loop ends the
// same way for a finished run and a failed one. Callers check code before comparing rows.
Pulled pull(Shop& shop, const std::string& text) {
  Pulled out;
  Query q(text, &shop.db.d().schema);
  EXPECT_TRUE(q.ok()) << text;
  if (!q.ok()) return out;
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &shop.context, nullptr);
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return out;
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    out.rows.push_back(row);
    const JoinedRowBlock* block = run->ctx.joined_rows;
    // After an attach, row is an index into the block rather than a table row. Each tuple is
    // words_per_row words starting at row * words_per_row: at width 2, row 3 copies words 6 and 7.
    // The words are copied because the block is reached through the run, which is closed below.
    if (block != nullptr && row < block->row_count) {
      out.tuples.emplace_back(block->words + row * block->words_per_row,
                              block->words + (row + 1) * block->words_per_row);
    }
  }
  out.code = query_run_error(run);
  close_query_run(run);
  return out;
}

TEST(LinkStages, FollowBothWaysKeepsJunctionOrderAndRepeats) {
  Shop shop(1);
  Pulled forward = pull(shop, "from orders follow customers");
  ASSERT_EQ(forward.code, ErrorCode::none);
  std::vector<uint64_t> want;
  for (uint64_t o : shop.order_rows) {
    // The outer loop follows scan order and the inner one insertion order, so a source's targets
    // come as they were linked, and a pair stored twice is expected twice.
    for (auto [s, t] : shop.pairs) {
      if (s == o) want.push_back(t);
    }
  }
  EXPECT_EQ(forward.rows, want);
  Pulled back = pull(shop, "from customers follow orders");
  ASSERT_EQ(back.code, ErrorCode::none);
  want.clear();
  for (uint64_t c : shop.customer_rows) {
    for (auto [s, t] : shop.pairs) {
      if (t == c) want.push_back(s);
    }
  }
  EXPECT_EQ(back.rows, want);
  Pulled none = pull(shop, "from orders where [id > 100000] follow customers");
  EXPECT_EQ(none.code, ErrorCode::none);
  EXPECT_TRUE(none.rows.empty());
}

TEST(LinkStages, WithAnyAndNoneAgreeWithExistsBeforeAndAfterTheBulkSwitch) {
  Shop shop(2);
  for (int region = 0; region < 5; ++region) {
    const std::string block = "[region = " + std::to_string(region) + "]";
    Pulled any = pull(shop, "from orders with/any customers " + block);
    Pulled none = pull(shop, "from orders with/none customers " + block);
    ASSERT_EQ(any.code, ErrorCode::none);
    ASSERT_EQ(none.code, ErrorCode::none);
    std::vector<uint64_t> want_any;
    std::vector<uint64_t> want_none;
    for (uint64_t o : shop.order_rows) {
      bool hit = false;
      // An order hits when at least one of its pairs leads to a customer of the region; further
      // matches do not add it again. An order without pairs goes to the none list.
      for (auto [s, t] : shop.pairs) hit |= s == o && shop.region[shop.customer_index(t)] == region;
      (hit ? want_any : want_none).push_back(o);
    }
    EXPECT_EQ(any.rows, want_any) << region;
    EXPECT_EQ(none.rows, want_none) << region;
  }
  Pulled linked = pull(shop, "from orders with/any customers []");
  std::set<uint64_t> sources;
  for (auto [s, t] : shop.pairs) sources.insert(s);
  EXPECT_EQ(linked.rows, std::vector<uint64_t>(sources.begin(), sources.end()));
  Pulled back = pull(shop, "from customers with/any orders [qty > 6]");
  std::vector<uint64_t> want;
  for (uint64_t c : shop.customer_rows) {
    bool hit = false;
    for (auto [s, t] : shop.pairs) hit |= t == c && shop.qty[shop.order_index(s)] > 6;
    if (hit) want.push_back(c);
  }
  EXPECT_EQ(back.rows, want);
}

TEST(LinkStages, WithOverJoinedRowsTestsTheLinkedTablesRow) {
  Shop shop(6);
  Pulled any = pull(shop,
                    "from orders attach/left customers [orders.customer_id = customers.id] with/any customers []");
  Pulled none = pull(shop,
                     "from orders attach/left customers [orders.customer_id = customers.id] with/none customers []");
  ASSERT_EQ(any.code, ErrorCode::none) << thread_last_error().message;
  ASSERT_EQ(none.code, ErrorCode::none);
  Pulled all = pull(shop, "from orders attach/left customers [orders.customer_id = customers.id]");
  // The junction pairs and the customer_id column are filled independently, so an order can match
  // a customer by id and still have no link, or the reverse. The expected count therefore uses the
  // pairs alone.
  std::set<uint64_t> linked;
  for (auto [s, t] : shop.pairs) linked.insert(s);
  size_t want_any = 0;
  // Word 0 of a tuple is the order row. count gives 0 or 1 here, so a tuple counts once however
  // many links its order has.
  for (const auto& t : all.tuples) want_any += linked.count(t[0]);
  EXPECT_EQ(any.rows.size(), want_any);
  EXPECT_EQ(none.rows.size(), all.tuples.size() - want_any);
}

// Each tuple as (order index, customer index or -1).
std::vector<std::pair<int64_t, int64_t>> as_indexes(const Shop& shop, const Pulled& p) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& t : p.tuples) {
    EXPECT_EQ(t.size(), 2u);
    // The marker is tested before the lookup; customer_index would turn it into 40, which reads
    // like an index.
    out.emplace_back(static_cast<int64_t>(shop.order_index(t[0])),
                     t[1] == kNoJoinedRow ? -1 : static_cast<int64_t>(shop.customer_index(t[1])));
  }
  return out;
}

TEST(LinkStages, AttachOnConditionsHashedAndNestedLoopAgreeWithAModel) {
  Shop shop(3);
  struct Case {
    std::string text;
    bool left;
    // Chooses the partner order the model expects; it does not steer the query.
    bool hashed;
    // Whether order o pairs with customer c.
    std::function<bool(size_t, size_t)> pairs;
  };
  const std::vector<Case> cases = {
      {"from orders attach customers [orders.customer_id = customers.id]", false, true,
       [&](size_t o, size_t c) { return shop.customer_id[o] == static_cast<int64_t>(c + 1); }},
      {"from orders attach/left customers [orders.customer_id = customers.id]", true, true,
       [&](size_t o, size_t c) { return shop.customer_id[o] == static_cast<int64_t>(c + 1); }},
      {"from orders attach customers [orders.customer_id = customers.id  orders.qty = customers.region]", false, true,
       [&](size_t o, size_t c) {
         return shop.customer_id[o] == static_cast<int64_t>(c + 1) && shop.qty[o] == shop.region[c];
       }},
      {"from orders attach/left customers [orders.qty < customers.region]", true, false,
       [&](size_t o, size_t c) { return shop.qty[o] < shop.region[c]; }},
      {"from orders attach customers [orders.customer_id = customers.id and orders.qty > customers.region]", false,
       false,
       [&](size_t o, size_t c) {
         return shop.customer_id[o] == static_cast<int64_t>(c + 1) && shop.qty[o] > shop.region[c];
       }},
  };
  for (const Case& c : cases) {
    Pulled p = pull(shop, c.text);
    ASSERT_EQ(p.code, ErrorCode::none) << c.text;
    std::vector<std::pair<int64_t, int64_t>> want;
    for (size_t o = 0; o < shop.order_rows.size(); ++o) {
      bool any = false;
      const size_t n = shop.customer_rows.size();
      for (size_t k = 0; k < n; ++k) {
        // With 40 customers a hashed case visits index 39 first and 0 last. The direction shows
        // only where an order has several partners.
        const size_t cust = c.hashed ? n - 1 - k : k;  // hashed partners: last read first
        if (!c.pairs(o, cust)) continue;
        want.emplace_back(static_cast<int64_t>(o), static_cast<int64_t>(cust));
        any = true;
      }
      // Added only after all customers have failed. Regions end at 4, so in the qty < region case
      // an order with qty 4 or more yields one row with -1.
      if (!any && c.left) want.emplace_back(static_cast<int64_t>(o), -1);
    }
    EXPECT_EQ(as_indexes(shop, p), want) << c.text;
  }
}

TEST(LinkStages, AttachAlongTheLinkAndWhatReadsItsRows) {
  Shop shop(4);
  for (const bool left : {false, true}) {
    Pulled p = pull(shop, left ? "from orders attach/left customers" : "from orders attach customers");
    ASSERT_EQ(p.code, ErrorCode::none);
    std::vector<std::pair<int64_t, int64_t>> want;
    for (size_t o = 0; o < shop.order_rows.size(); ++o) {
      std::vector<int64_t> partners;
      for (auto [s, t] : shop.pairs) {
        if (s == shop.order_rows[o]) partners.push_back(static_cast<int64_t>(shop.customer_index(t)));
      }
      // Along the link, partners are expected by ascending customer index, not in junction order
      // as follow gives them. The sort keeps repeats, so a doubled pair yields two tuples.
      std::sort(partners.begin(), partners.end());
      for (int64_t c : partners) want.emplace_back(static_cast<int64_t>(o), c);
      if (partners.empty() && left) want.emplace_back(static_cast<int64_t>(o), -1);
    }
    EXPECT_EQ(as_indexes(shop, p), want) << left;
  }
  // A where and the printer read the joined rows.
  Query q(
      "from orders attach customers [orders.customer_id = customers.id] where [customers.region = 2] "
      "show [orders.id customers.name]",
      &shop.db.d().schema);
  ASSERT_TRUE(q.ok()) << thread_last_error().code << " " << thread_last_error().message;
  test::RunOutcome printed = test::print_query(q.pipeline(), shop.context);
  ASSERT_EQ(printed.code, ErrorCode::none);
  size_t expected_rows = 0;
  for (size_t o = 0; o < shop.order_rows.size(); ++o) {
    const int64_t id = shop.customer_id[o];
    // The range check comes first because id can be -1, 0 or above the last customer, and
    // region[id - 1] would then read outside the vector.
    if (id >= 1 && id <= static_cast<int64_t>(shop.customer_rows.size()) && shop.region[id - 1] == 2) {
      ++expected_rows;
      // The space after the number keeps C1 from being found inside C12.
      EXPECT_NE(printed.text.find("| C" + std::to_string(id) + " "), std::string::npos);
    }
  }
  EXPECT_NE(printed.text.find("(" + std::to_string(expected_rows) + " row"), std::string::npos) << printed.text;
  // A reduce counts the joined rows.
  Pulled counted = pull(shop, "from orders attach customers reduce [n: count()]");
  EXPECT_EQ(counted.code, ErrorCode::none);
  EXPECT_EQ(counted.rows.size(), 1u);
}

// Over a junction of several pages (filled from customer_id, then a few
// pairs more), the batched traversal gives what one lookup a source gives,
// in the same order, both ways and with repeated sources.
TEST(LinkStages, BatchedTraversalAgreesWithTheLookupOfEachSource) {
  Shop shop(5, 10, 10, false);
  // Three junction pages of made-up pairs, some removed (the readers need no
  // rows behind them).
  std::mt19937 make(21);
  std::vector<uint8_t> image(kPageBytes);
  for (int p = 0; p < 3; ++p) {
    std::fill(image.begin(), image.end(), 0);
    store_u32_le(kPageBytes, image.data(), 2, kJunctionStride);
    CatalogEntry ranges;
    // An empty range: low at the maximum and high at 0, so the first pair widened in sets both
    // ends. The second range starts the same way.
    ranges.low = ~uint64_t{0};
    ranges.high = 0;
    set_entry_second_range(ranges, ~uint64_t{0}, 0);
    for (uint32_t k = 0; k < 5000; ++k) {
      const uint64_t source = 1 + make() % 3000;
      const uint64_t target = 1 + make() % 400;
      junction_append_slot(image.data(), source, target);
      // Slot k starts at kPageHeadBytes + k * kJunctionStride; setting its first byte to 1 marks
      // it removed. Slots 0, 9, 18 and so on are hit, 556 of the 5000 on a page.
      if (k % 9 == 0) image[kPageHeadBytes + uint64_t{k} * kJunctionStride] = 1;
      // Removed pairs widen the ranges too. A range may be wider than the live pairs need, but one
      // too narrow would let a reader that skips by range miss a pair.
      junction_widen_ranges(ranges, source, target);
    }
    Outcome<uint32_t> added = catalog_add_page(shop.db.d().file, shop.db.d().header, shop.db.d().catalog, image.data(),
                                               shop.junction, kPageKindJunction);
    ASSERT_TRUE(added.status.ok());
    // The page was added from its bytes, so the catalog entry is filled in by hand. rows counts
    // all 5000 slots, the removed ones included.
    CatalogEntry* entry = cat_mut(shop.db.d().catalog, added.value);
    entry->rows = 5000;
    entry->low = ranges.low;
    entry->high = ranges.high;
    std::memcpy(entry->summary, ranges.summary, sizeof entry->summary);
  }
  std::vector<uint64_t> order_pool;
  std::vector<uint64_t> customer_pool;
  for (uint64_t i = 1; i <= 3000; ++i) order_pool.push_back(i);
  for (uint64_t i = 1; i <= 400; ++i) customer_pool.push_back(i);
  std::mt19937 rng(9);
  // Direction 1 starts from order rows, 0 from customer rows; the pool has to match, since ids 401
  // to 3000 appear only on the order side.
  for (const uint8_t direction : {uint8_t{1}, uint8_t{0}}) {
    const std::vector<uint64_t>& pool = direction != 0 ? order_pool : customer_pool;
    std::vector<uint64_t> sources;
    for (int i = 0; i < 300; ++i) sources.push_back(pool[rng() % pool.size()]);
    sources.push_back(sources[0]);
    const LinkRefWord ref = junction_ref_for_link(shop.db.d().schema, shop.orders, 3, direction);
    LinkTargets batched = navigate_link(shop.db.d().file, shop.db.d().catalog, ref, sources.size(), sources.data(),
                                        nullptr);
    ASSERT_TRUE(batched.status.ok());
    std::vector<uint64_t> want;
    for (uint64_t s : sources) {
      TargetList one = junction_collect_targets(shop.db.d().file, shop.db.d().catalog, shop.junction, s, direction,
                                                nullptr);
      ASSERT_TRUE(one.status.ok());
      want.insert(want.end(), one.rows, one.rows + one.count);
      target_list_free(&one);
    }
    EXPECT_EQ(std::vector<uint64_t>(batched.ids, batched.ids + batched.count), want) << int{direction};
    link_targets_free(&batched);
  }
}

// A chain of attaches holds 32 tables; a 33rd is refused with 10008.
TEST(LinkStages, AChainOfAttachesHoldsThirtyTwoTables) {
  rowtest::RowDb db;
  std::vector<uint16_t> tables;
  for (int k = 0; k < 33; ++k) {
    const std::string name = "t" + std::to_string(k);
    tables.push_back(rowtest::add_table(db.d(), name.c_str(), kIdRuleManual, {{"id", 1}, {"v", 1}}));
    // v equals id, so each table holds the values 1 and 2, and a chain of v = v conditions keeps
    // exactly two rows at any length.
    for (uint64_t id = 1; id <= 2; ++id) {
      ASSERT_TRUE(db.append(tables.back(), Row{rowtest::u64_cell(id), num(static_cast<int64_t>(id))}).status.ok());
    }
    ASSERT_TRUE(
        save_table_rowmap(db.d().file, db.d().header, db.d().catalog, db.rowmap(tables.back()), tables.back()).ok());
  }
  ExecContext context;
  context.database = &db.d();
  context.catalog_holder = &db.d().catalog;
  context.schema = &db.d().schema;
  RowMapCache& cache = db.d().rowmaps;
  context.tables = cache.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
  context.table_count = static_cast<uint32_t>(cache.count);
  // 31 attaches join 32 tables with the first one; 32 attaches make 33, one past the limit.
  for (const size_t attached : {size_t{31}, size_t{32}}) {
    int32_t error = 0;
    std::vector<ExprNode*> nodes;
    RowStream stream = open_table_scan(tables[0], &error);
    for (size_t k = 1; k <= attached; ++k) {
      // Column 1 is v. The left side names the table before and the right side the new one, so the
      // chain compares neighbours: t0.v = t1.v, then t1.v = t2.v.
      ExprNode* left = new_expr_column(1);
      left->table = static_cast<int16_t>(tables[k - 1]);
      ExprNode* right = new_expr_column(1);
      right->table = static_cast<int16_t>(tables[k]);
      nodes.push_back(left);
      nodes.push_back(right);
      stream = open_attach_stage(stream, open_table_scan(tables[k], &error), tables[k - 1], tables[k], left, right,
                                 false, 0, false, &error, 0, nullptr);
    }
    // A copy for each pass, so joined rows and page slots of the first run do not carry into the
    // second.
    RowContext run_context = context;
    run_context.main_page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    init_page_slots(run_context);
    uint64_t row = 0;
    uint64_t n = 0;
    while (stream_next(stream, run_context, &row)) ++n;
    if (attached == 31) {
      EXPECT_EQ(error, 0) << thread_last_error().message;
      EXPECT_EQ(n, 2u);
      ASSERT_NE(run_context.joined_rows, nullptr);
      EXPECT_EQ(run_context.joined_rows->words_per_row, 32u);
    } else {
      EXPECT_EQ(error, static_cast<int32_t>(ErrorCode::too_large));
      EXPECT_EQ(n, 0u);
    }
    // The stream goes first, while the page slots, the page and the expression nodes it worked
    // with still exist.
    close_stream(stream);
    free_page_slots(run_context);
    mem_free(run_context.main_page);
    for (ExprNode* node : nodes) free_expr_tree(node);
  }
}

TEST(LinkStages, CompositeKeysEncodeValuesOfOneMeaningAlike) {
  auto key = [](const Value& v) {
    uint8_t buffer[64];
    uint32_t n = 0;
    EXPECT_TRUE(encode_key_value(v, buffer, sizeof buffer, &n));
    return std::string(reinterpret_cast<char*>(buffer), n);
  };
  Value one;
  one.kind = ValueKind::number;
  one.payload = decimal64_from_parts(0, 1, 0);
  Value one_00 = one;
  // 100 at exponent -2 is 1.00, a different coding of the value 1.
  one_00.payload = decimal64_from_parts(0, 100, -2);
  // An id column and a number column can meet in one condition, as in orders.customer_id =
  // customers.id, so the two kinds must encode alike.
  Value id;
  id.kind = ValueKind::row_id;
  id.payload = 1;
  EXPECT_EQ(key(one), key(one_00));
  EXPECT_EQ(key(one), key(id));
  static const std::string upper = "Vor";
  static const std::string lower = "vor";
  Value a;
  a.kind = ValueKind::text;
  a.payload = 3;
  value_set_bytes(a, upper.data());
  Value b = a;
  value_set_bytes(b, lower.data());
  EXPECT_EQ(key(a), key(b));
  Value blob;
  blob.kind = ValueKind::blob;
  uint8_t buffer[64];
  uint32_t n = 0;
  EXPECT_FALSE(encode_key_value(blob, buffer, sizeof buffer, &n));
}

// Texts whose folded form is long are keys of their own, not the empty text
// (which would join every pair of them); past the key's room they fail.
TEST(LinkStages, CompositeKeysKeepLongTextsApart) {
  std::vector<uint8_t> buffer(4096);
  auto key = [&](const std::string& text, bool* fits) {
    Value v;
    v.kind = ValueKind::text;
    v.payload = text.size();
    value_set_bytes(v, text.data());
    uint32_t n = 0;
    *fits = encode_key_value(v, buffer.data(), static_cast<uint32_t>(buffer.size()), &n);
    return std::string(reinterpret_cast<char*>(buffer.data()), n);
  };
  const std::string a(2000, 'a');
  const std::string b(2000, 'b');
  const std::string upper(2000, 'A');
  bool fits_a = false;
  bool fits_b = false;
  bool fits_upper = false;
  const std::string key_a = key(a, &fits_a);
  const std::string key_b = key(b, &fits_b);
  EXPECT_TRUE(fits_a && fits_b);
  EXPECT_NE(key_a, key_b);
  // Folding applies to the long texts as well: 2000 times A gives the key of 2000 times a.
  EXPECT_EQ(key(upper, &fits_upper), key_a);
  // Starts as true so that the check below can pass only if the call wrote false.
  bool fits_long = true;
  key(std::string(5000, 'a'), &fits_long);
  EXPECT_FALSE(fits_long);
}

}  // namespace
}  // namespace zeq
