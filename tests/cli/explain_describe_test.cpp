// Explain and describe over a small shop database made through the
// statement worker: the plan lines and work lines, and the describe JSON,
// read back through Python's json keeping its member order.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "calls/explain_bodies.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// Three empty tables in a chain: items links to orders and orders links to owners. With no rows in
// them the plans below read "~0 rows", and the cascade and detach tests count on the chain being
// two links long.
struct ShopDb {
  filetest::ScratchDir dir;
  DatabaseHandle* h = nullptr;
  ShopDb() {
    h = create_impl(dir.file("shop.zeq").c_str());
    EXPECT_TRUE(handle_valid(h));
    // Each table is made before the one that links to it. A statement that fails shows the
    // handle's own message.
    for (const char* text :
         {"table/create owners [name: text]", "table/create orders [owner_link: link owners n: number]",
          "table/create items [order_link: link orders sku: text]"}) {
      char out[1024] = {};
      EXPECT_GE(dsl_exec_worker(h, text, -1, out, sizeof out, 0), 0) << text << ": " << h->message;
    }
  }
  ~ShopDb() { close_impl(h); }
  // The buffer is filled with 0x7F, so bytes the worker did not write show up as junk in the
  // compared text instead of passing for an empty end. A std::string keeps a NUL after its last
  // character, so reading through c_str() stays in bounds even if the worker wrote no NUL itself.
  // The code is handed out on request, as many tests check only the text.
  std::string explain(const char* text, int32_t capacity = 8192, ErrorCode* code = nullptr) {
    std::string buffer(static_cast<size_t>(capacity), '\x7F');
    const Outcome<int64_t> r = explain_text_work(h, text, -1, buffer.data(), capacity);
    if (code != nullptr) *code = r.status.code;
    return std::string(buffer.c_str());
  }
  // Works as explain does, over the describe call. On success the returned value must be the
  // length of the text without its NUL. On failure the caller gets whatever the call left in the
  // buffer: a parse error text, or nothing when the document did not fit.
  std::string describe(const char* text, ErrorCode* code = nullptr, int64_t capacity = 1 << 16) {
    std::string buffer(static_cast<size_t>(capacity), '\x7F');
    const Outcome<int64_t> r = describe_json_impl(h, text, -1, buffer.data(), capacity);
    if (code != nullptr) *code = r.status.code;
    if (r.status.ok()) {
      EXPECT_EQ(static_cast<size_t>(r.value), std::strlen(buffer.c_str()));
    }
    return std::string(buffer.c_str());
  }
};

// The whole advice for one column whose values are spread over the pages. It carries its own
// newline, so it can stand between the work line and the closing line, or after another column's
// advice.
constexpr char kAdvice[] =
    "If this filtered query is hot: the filtered column's values are spread over every page, so its statistics "
    "skip none. Ordering the table by it (`table/extend T [defrag [col]]`, then a defragment) lets them skip "
    "pages.\n";
// The closing line has no newline after it. FilterDb::advice looks for it to find where the advice
// ends, so a change of this wording must be made here too.
constexpr char kTruth[] = "stats.rows_visited in the query response is the exact ground truth after running.";

TEST(Explain, APlainScanIsLinearWithoutAdvice) {
  ShopDb db;
  // Starts as an error, so that reading none afterwards proves the call reported success.
  ErrorCode code = ErrorCode::internal_error;
  EXPECT_EQ(db.explain("from owners", 8192, &code),
            std::string("plan (execution order):\n  1. scan owners  (~0 rows)\n"
                        "work: LINEAR — every one of ~0 base rows of owners is visited (no page can be skipped).\n") +
                kTruth);
  EXPECT_EQ(code, ErrorCode::none);
}

// The advice on a filter needs the statistics, which lie above the body:
// the body alone gives none, and says where it goes.
TEST(Explain, AFilterChecksEveryRowAndTheBodyAloneGivesNoAdvice) {
  ShopDb db;
  // Everything up to the place where advice would go; its length is compared with advice_at below.
  const std::string head =
      "plan (execution order):\n  1. scan orders  (~0 rows)\n"
      "  2. where — checked against EVERY row of its input (no index seek)\n"
      "  3. sort — BLOCKING: buffers its entire input before the first output row\n"
      "  4. take 10 skip 5 — stops the stream early\n"
      "work: LINEAR — every one of ~0 base rows of orders is visited (no page can be skipped).\n";
  const char* text = "from orders where [n > 1] sort [n desc] take 10 skip 5";
  EXPECT_EQ(db.explain(text), head + kTruth);
  std::string buffer(8192, '\x7F');
  ExplainFilterFacts facts;
  // The facts are an optional last argument: ShopDb::explain leaves them out, and this call asks
  // for them to see what the layer above is given.
  ASSERT_TRUE(explain_text_work(db.h, text, -1, buffer.data(), 8192, &facts).status.ok());
  EXPECT_EQ(facts.linear_filter, 1);
  // The offset is that of the closing line's first byte, so advice inserted there follows the
  // newline of the work line.
  EXPECT_EQ(facts.advice_at, head.size());
  ASSERT_EQ(facts.column_count, 1u);
  // orders was declared with owner_link first and n second, yet n has index 0.
  EXPECT_EQ(facts.columns[0], 0u);  // n: the table keeps its link columns last
  // Without a skip the step leaves that word out, and without where and sort it moves up from step
  // 4 to step 2.
  const std::string take = db.explain("from orders take 10");
  EXPECT_NE(take.find("  2. take 10 — stops the stream early\n"), std::string::npos) << take;
}

// A table of 12,000 rows on more than eight pages: n climbs with the row,
// g is spread over every page, flag is a bool; explained through the export,
// which adds the advice the statistics give.
struct FilterDb {
  // The directory is declared before the path made from it, and outlives the database: the
  // destructor's body closes db before the members are destroyed.
  filetest::ScratchDir dir;
  std::string path = dir.file("filters.zeq");
  ZeqDb* db = nullptr;
  FilterDb() {
    db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    run("table/create t [n: number g: number flag: bool pad: text]");
    run("table/create small [n: number]");
    run("insert small [[n: 1] [n: 2]]");
    // 300 bytes in each of 12,000 rows come to 3.6 MB of text, which is what makes the table span
    // many pages.
    const std::string pad(300, 'p');
    for (int chunk = 0; chunk < 12; ++chunk) {
      // One statement inserts 1,000 rows, so twelve statements fill the table.
      std::string insert = "insert t [";
      for (int i = 0; i < 1000; ++i) {
        // 7919 has no factor in common with 1000, so each run of 1,000 rows takes every g from 0
        // to 999 once, in a scattered order: rows 1, 2 and 3 get 919, 838 and 757. The largest
        // product, 11999 * 7919, is about 95 million and fits an int.
        const int row = chunk * 1000 + i;
        insert += "[n: " + std::to_string(row) + " g: " + std::to_string(row * 7919 % 1000) +
                  " flag: " + (row % 2 == 0 ? "true" : "false") + " pad: \"" + pad + "\"] ";
      }
      run(insert + "]");
    }
    // The tests start on a handle that opened the finished file, not on the one that wrote it.
    reopen();
  }
  ~FilterDb() { zeq_close(db); }
  // A copy would hold the same db pointer, and both destructors would close it.
  FilterDb(const FilterDb&) = delete;
  FilterDb& operator=(const FilterDb&) = delete;
  void run(const std::string& text) {
    EXPECT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0) << zeq_last_error_message(db);
  }
  // The ASSERT needs a function returning void, so it can stand here but not in the constructor. A
  // failed open leaves db null.
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  // The export returns 0 for a cut text as well, which is why the small buffer test can use this
  // helper with a capacity of 2.
  std::string explain(const std::string& text, int32_t capacity = 8192) {
    std::string buffer(static_cast<size_t>(capacity), '\x7F');
    EXPECT_EQ(zeq_dsl_explain(db, text.c_str(), -1, buffer.data(), capacity), 0) << text;
    return std::string(buffer.c_str());
  }
  // The text between the work line and the closing line.
  std::string advice(const std::string& text) {
    // Takes what lies after the newline of the work line and before the closing line. If that
    // newline is at 100 and the closing line starts at 101, the result is substr(101, 0), the
    // empty string that stands for no advice. When a marker is missing the whole plan is returned,
    // so the failed comparison shows it.
    const std::string plan = explain(text);
    const size_t work = plan.find("work: ");
    const size_t from = plan.find('\n', work);
    const size_t to = plan.rfind(kTruth);
    if (work == std::string::npos || from == std::string::npos || to == std::string::npos || to <= from) return plan;
    return plan.substr(from + 1, to - from - 1);
  }
};

// Each column's advice starts with these words, so a condition on two columns repeats them.
constexpr char kHot[] = "If this filtered query is hot: ";

TEST(ExplainAdvice, TheAdviceTellsWhatTheStatisticsKnowOfTheFilteredColumn) {
  FilterDb f;
  // The ranges are chosen by the data. n > 11000 keeps 999 rows that lie together at the end,
  // while n >= 0 keeps every row. g from 500 to 510 keeps only 132 rows, 11 values met 12 times
  // each, but they are scattered over the pages. small has just two rows.
  const struct {
    const char* query;
    std::string advice;
  } cases[] = {
      // Served: the plan is sub-linear and ends without advice.
      {"from t where [n > 11000]", ""},
      {"from t where [n >= 0]",
       std::string(kHot) + "n is already ordered over the pages, so ordering the table by it would not help: this "
                           "condition on it keeps too many of its pages for skipping to pay off.\n"},
      {"from t where [g >= 500 and g <= 510]", kAdvice},
      {"from t where [flag = true]",
       std::string(kHot) + "flag keeps no page statistics (type is not indexable), so ordering the table by it "
                           "would not let a filter skip pages.\n"},
      // Forms no page statistics serve get no advice at all.
      {"from t where [n != 5]", ""},
      {"from t where [n > 5 or g = 3]", ""},
      {"from t where [not (g > 3)]", ""},
      {"from small where [n > 1]",
       std::string(kHot) + "small has 1 data page(s), too few for page statistics to pay off: a filter reads it "
                           "whole cheaply.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.advice(c.query), c.advice) << c.query;
  // Two columns: each told apart.
  EXPECT_EQ(f.advice("from t where [n >= 0 and g >= 500 and g <= 510]"),
            std::string(kHot) +
                "n is already ordered over the pages, so ordering the table by it would not help: this condition "
                "on it keeps too many of its pages for skipping to pay off.\n" +
                kAdvice);
}

TEST(ExplainAdvice, StatisticsOffOrNotBuiltAreSaidSo) {
  FilterDb f;
  // The switch takes no handle, so it is turned on again below before anything else is asked.
  ASSERT_EQ(zeq_set_stats(0), 0);
  EXPECT_EQ(f.advice("from t where [g >= 500 and g <= 510]"),
            std::string(kHot) +
                "statistics are off (--no-stats, zeq_set_stats), so no filter skips pages, whatever the order of "
                "the table.\n");
  ASSERT_EQ(zeq_set_stats(1), 0);
  // A host's index manager plans without the handle's statistics: nothing
  // builds them.
  f.reopen();
  ZeqIndexManager none{};
  // The manager has nothing in it, but being set is enough to change the answer: the advice now
  // speaks of statistics not built.
  ASSERT_EQ(zeq_set_index_manager(f.db, &none), 0);
  EXPECT_EQ(f.advice("from t where [g >= 500 and g <= 510]"),
            std::string(kHot) +
                "no statistics are built yet for g, so nothing tells how its values lie over the pages; a refresh "
                "(`zeq stats <db.zeq> --refresh`, zeq_stats_refresh) builds them.\n");
}

// The advice goes in before the closing line; a buffer too small for the
// whole text keeps its first bytes, as it would without the advice.
TEST(ExplainAdvice, ASmallBufferCutsTheTextWithItsAdviceSilently) {
  FilterDb f;
  const char* query = "from t where [g >= 500 and g <= 510]";
  const std::string full = f.explain(query);
  const size_t at = full.find(kAdvice);
  ASSERT_NE(at, std::string::npos) << full;
  // The capacities cut at each kind of place. 2 keeps one byte, at - 3 ends before the advice, at
  // + 1 ends exactly where it starts, and at + 40 keeps 39 bytes of it. Ten below the full size
  // cuts the closing line, the full size loses just the last byte, and one more is the smallest
  // buffer that holds everything.
  for (const size_t capacity : {size_t{2}, at - 3, at + 1, at + 40, full.size() - 10, full.size(), full.size() + 1}) {
    // One byte of the capacity goes to the NUL.
    EXPECT_EQ(f.explain(query, static_cast<int32_t>(capacity)), full.substr(0, capacity - 1)) << capacity;
  }
}

TEST(Explain, StatementsWithoutAPipelineHaveNothingToPlan) {
  ShopDb db;
  // A preview wraps a pipeline and is planned like one, while the other two statements select no
  // rows. All three succeed.
  for (const char* text : {"insert owners [name: \"a\"]", "table/create more [a: number]", "preview from owners"}) {
    ErrorCode code = ErrorCode::internal_error;
    const std::string plan = db.explain(text, 8192, &code);
    EXPECT_EQ(code, ErrorCode::none) << text;
    if (std::strncmp(text, "preview", 7) == 0) {
      // rfind from position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(plan.rfind("plan (execution order):\n", 0), 0u) << plan;
    } else {
      EXPECT_EQ(plan,
                "nothing to plan: this statement has no row-selection pipeline (DDL / literal insert). It is "
                "valid and executes as a single direct operation.")
          << text;
    }
  }
}

TEST(Explain, ASmallBufferCutsSilently) {
  ShopDb db;
  ErrorCode code = ErrorCode::internal_error;
  EXPECT_EQ(db.explain("from owners", 20, &code), "plan (execution ord");  // 19 bytes and the NUL
  EXPECT_EQ(code, ErrorCode::none);
}

TEST(Explain, RefusalsAndDiagnoses) {
  ShopDb db;
  ErrorCode code = ErrorCode::none;
  // A refusal writes its reason into the buffer where the plan would have gone.
  EXPECT_EQ(db.explain("", 64, &code), "empty DSL string");
  EXPECT_EQ(code, ErrorCode::invalid_argument);
  // A buffer of one byte could hold nothing but the NUL and is refused, unlike a merely short one,
  // which cuts the text.
  char one[1];
  EXPECT_EQ(explain_text_work(db.h, "from owners", -1, one, 1).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(explain_text_work(db.h, nullptr, -1, one, 1).status.code, ErrorCode::invalid_argument);
  // Explain needs the table to make a plan, so an unknown one is an error here, where describe
  // puts it into its document.
  const std::string unknown = db.explain("from nosuch", 512, &code);
  EXPECT_EQ(code, ErrorCode::table_not_found);
  EXPECT_NE(unknown.find("nosuch"), std::string::npos) << unknown;
  const std::string broken = db.explain("from owners where [", 512, &code);
  EXPECT_NE(code, ErrorCode::none);
  EXPECT_NE(broken.find("parse error"), std::string::npos) << broken;
}

// Python reads the document with its member order and prints the parts the
// test names, one a line.
std::string through_python(const std::string& json, const std::string& program) {
  // The program finds the parsed document in the variable doc. An OrderedDict keeps the members as
  // they were written, so listing its keys shows the order in the text.
  filetest::ScratchDir dir;
  const std::string input = dir.file("doc.json");
  const std::string script = dir.file("read.py");
  // Both streams are temporaries that close at the end of their statements, so the files are
  // complete before Python starts.
  std::ofstream(input, std::ios::binary) << json;
  std::ofstream(script) << "import json, sys, collections\n"
                           "doc = json.load(open(sys.argv[1]), object_pairs_hook=collections.OrderedDict)\n"
                        << program;
  const std::string command = std::string(ZEQ_PYTHON) + " " + script + " " + input;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  // A document that does not parse makes Python end with a nonzero status, so this check also
  // proves the JSON valid for every caller.
  EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << json;
  return out;
}

TEST(Describe, AnEmptyText) {
  ShopDb db;
  EXPECT_EQ(db.describe(""), "{\"statements\":[],\"count\":0,\"transactions\":0}");
}

TEST(Describe, MembersInTheirOrder) {
  ShopDb db;
  const std::string doc = db.describe("delete/cascade owners where [name = \"x\"]\n");
  EXPECT_EQ(through_python(doc, "print(list(doc))\nprint(list(doc['statements'][0]))\n"),
            "['statements', 'count', 'transactions']\n"
            "['op', 'class', 'transaction', 'target', 'creates', 'all', 'behavior', 'cascade_to', 'unlinks', 'reads', "
            "'columns', 'group_keys', 'all_columns', 'aggregated', 'resolved']\n");
}

TEST(Describe, TransactionsAndTheirCount) {
  ShopDb db;
  // Lines of ;; divide transactions, numbered from 0. The last one has no statement after it and
  // opens no third transaction.
  const std::string doc = db.describe("from owners\n\n;;\n\nfrom orders\n\n;;\n");
  EXPECT_EQ(through_python(doc,
                           "print([s['transaction'] for s in doc['statements']], doc['count'], "
                           "doc['transactions'])\n"),
            "[0, 1] 2 2\n");
}

TEST(Describe, CascadeUnlinksAndDrops) {
  ShopDb db;
  // A cascading delete follows the chain through orders to items. Detaching reaches only orders,
  // the table that links to owners directly, and dropping with cascade also names orders alone.
  const char* program =
      "delete/cascade owners where [name = \"x\"]\n"
      "delete/detach owners where [name = \"x\"]\n"
      "table/drop-cascade owners\n";
  const std::string doc = db.describe(program);
  // Members read with get may be absent from a statement: the drop has neither behavior nor
  // unlinks, and Python prints None for them.
  EXPECT_EQ(through_python(doc,
                           "for s in doc['statements']:\n"
                           "    print(s['op'], s.get('behavior'), s['target'], s['cascade_to'], s.get('unlinks'))\n"),
            "delete cascade owners ['orders', 'items'] []\n"
            "delete detach owners [] ['orders']\n"
            "table/drop-cascade None owners ['orders'] None\n");
}

TEST(Describe, AnUnknownTableIsDescribedNotRefused) {
  ShopDb db;
  ErrorCode code = ErrorCode::internal_error;
  const std::string doc = db.describe("from nosuch", &code);
  // The call itself succeeds; the failure to resolve is told inside the statement, with the
  // error's name and the table's.
  EXPECT_EQ(code, ErrorCode::none);
  EXPECT_EQ(through_python(doc,
                           "s = doc['statements'][0]\nprint(s['resolved'], s['error'], s['name'], s['reads'], "
                           "s['target'])\n"),
            "False table_not_found nosuch [] None\n");
}

TEST(Describe, IntoANewTableAndAReduce) {
  ShopDb db;
  // The first statement copies every column and creates its target, so its class is schema though
  // it reads orders. The second names its group key and is aggregated, and so no longer yields all
  // columns.
  const std::string doc = db.describe("into fresh from orders\nfrom orders group [n] reduce [k: count()]\n");
  EXPECT_EQ(through_python(doc,
                           "for s in doc['statements']:\n"
                           "    print(s['op'], s['class'], s['creates'], s['target'], s['all_columns'], "
                           "s['aggregated'], s['group_keys'], s['reads'])\n"),
            "into schema True fresh True False [] ['orders']\n"
            "read read False None False True ['n'] ['orders']\n");
}

TEST(Describe, TwoStatementsOnOneLineEndTheCall) {
  ShopDb db;
  ErrorCode code = ErrorCode::none;
  // The failed call leaves a message in the buffer, not a document holding the first statement.
  const std::string text = db.describe("from owners from orders", &code);
  EXPECT_EQ(code, ErrorCode::statement_same_line);
  EXPECT_NE(text.find("parse error"), std::string::npos) << text;
}

TEST(Describe, ADocumentThatDoesNotFitLeavesTheBufferEmpty) {
  ShopDb db;
  ErrorCode code = ErrorCode::none;
  // Even the document for an empty text takes 44 bytes, so 40 cannot hold this one. Half a JSON
  // document would be of no use to a reader, so unlike explain, which cuts, describe reports an
  // error and leaves an empty string.
  EXPECT_EQ(db.describe("from owners", &code, 40), "");
  EXPECT_EQ(code, ErrorCode::buffer_too_small);
}

}  // namespace
}  // namespace zeq
