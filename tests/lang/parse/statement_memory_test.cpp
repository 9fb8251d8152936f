// Every refused allocation while a statement (and each batch of a block
// insert) is parsed ends in 40002 with nothing left allocated.
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"
#include "support/ast_hooks.h"

namespace zeq::test {
namespace {

// Parses the statement and, for a block insert, every later batch.
bool parse_all_batches(Parser* p, Statement* st) {
  // The first batch comes out of parse_statement; later ones are read into the same statement, so
  // st has to stay alive and unfreed between the calls.
  if (!parse_statement(p, st)) return false;
  // more_rows is consulted for inserts only, and again after each batch.
  while (st->kind == StatementKind::insert && st->more_rows) {
    if (!parse_next_insert_batch(p, st)) return false;
  }
  // Two true results are not enough: a recorded error also counts as failure.
  return !p->error_set;
}

TEST(StatementMemory, RefusalsEverywhereLeaveNothingBehind) {
  std::string many_rows = "insert/upsert t [";
  // Forty rows against a batch size of 16 force the loop in parse_all_batches to run; i = 0 adds
  // "[a: 0 tags: [1 2 3]] ".
  for (int i = 0; i < 40; ++i) many_rows += "[a: " + std::to_string(i) + " tags: [1 2 3]] ";
  many_rows += "]";
  std::string many_ids = "insert t [tags: [";
  // Puts ids 0 to 199 into the list of a single row, so that one list grows long within a batch.
  for (int i = 0; i < 200; ++i) many_ids += std::to_string(i) + " ";
  many_ids += "]]";
  const std::string texts[] = {
      "insert t [a: 1 b: \"x\\ty\" c: upper(d) tags: [1 2 3] empty: []]",
      many_rows,
      many_ids,
      "change/all t [a: a + 1 u.b: \"q\\n\"] from t where [x in [1, 2]] sort [a asc]",
      "delete/cascade t where [x = \"a\\tb\"] take 3",
      "into x\n  from t where [a > 1] show [a b: a * 2]",
      "table/create t [ ; note\n  id: number [autoincrement]\n  a: text #tag ; a's\n  b: link u [max-links: 2]\n"
      "  c: number computed [a * 2]\n  d: date e: time f: bool g: blob h: geo-point i: datetime/ms j: number\n"
      "  k: text l: text m: text\n  unique [a exact(k)] color [red] defrag [a desc] index [a: equal [a k]: range]\n"
      "  no-stats [b]\n]",
      "table/remove t [a b c]",
      "index/create t [a: equal exact(b): range [c d]: equal]",
      "report/create r [title: \"T\\t\" note: \"n\\\"\" body: \"from t\" id: 7]",
      "routine/create r [kind: \"k\\n\" body: \"x\"]",
      "watch/create w [from t where [a > 1]] [on: inserted columns: a b limit: 5] ; note",
      "view/create view_v [from t where [a]]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto attempt = [&](uint64_t n, const testing::CountingHooks& hooks) {
      // Parser and statement are new on each attempt, so nothing carries over from an earlier
      // refusal.
      Parser p;
      parser_setup(&p, text.data(), text.size());
      p.insert_batch_size = 16;
      parser_start(&p);
      Statement st;
      const bool ok = parse_all_batches(&p, &st);
      // Freed whether or not the parse succeeded, since a refused parse can leave a half-built
      // statement.
      free_statement(&st);
      if (ok) {
        // Success is accepted only when the refusal was never reached.
        EXPECT_FALSE(hooks.refusal_reached()) << "refusal " << n << " went unnoticed";
      } else {
        // A refusal reported under a different code, say as a syntax error, fails here.
        EXPECT_EQ(p.error_code, ErrorCode::out_of_memory) << "refusal " << n << ": " << parser_error_text(&p);
      }
      return ok;
    };
    const testing::RefusalRun run = testing::refuse_each_ask(100000, attempt);
    EXPECT_TRUE(run.finished);
  }
}

}  // namespace
}  // namespace zeq::test
