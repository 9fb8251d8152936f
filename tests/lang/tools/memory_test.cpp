// Every allocation refused in turn while the tools walk, list, diagnose and
// complete: 40002 (or the failure flag), and nothing left allocated.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/ast_alloc.h"
#include "lang/tools/complete.h"
#include "lang/tools/diagnose.h"
#include "lang/tools/token_listing.h"
#include "support/ast_hooks.h"
#include "zeq.h"

namespace zeq::test {
namespace {

// Runs `call` with the n-th allocation refused, for n = 1, 2, ... until a run
// refuses nothing; `refused` tells whether the run reported the refusal.
template <typename Call, typename Refused>
void refuse_each(Call call, Refused refused) {
  // The cap of 100000 bounds the loop should a call never get through without a refusal.
  const testing::RefusalRun run = testing::refuse_each_ask(100000, [&](uint64_t n, testing::CountingHooks& hooks) {
    auto result = call();
    // A run that ends before its n-th allocation met no refusal, so its result is not judged.
    if (hooks.refusal_reached()) {
      EXPECT_TRUE(refused(result)) << "refusal " << n;
    }
    return true;
  });
  // After a wrong result the test has already failed, and a second message about the loop's end
  // would add nothing.
  if (!::testing::Test::HasFailure()) {
    EXPECT_TRUE(run.finished) << "never finished";
  }
}

// The text mixes a sub-query, an escape in a string, nested lists, stray semicolons, a note and a
// computed column. Its last statement leaves a bracket open, so callers that need a program
// without errors must cut it off.
const std::string kProgram =
    "from t where [a > 1 b in [from u where [c = \"x\\ty\"] show [id]]] show [n: count(x)]\n"
    "insert t [[a: 1 tags: [1 2 3]] [a: 2 tags: []]]\n\n;;\n\n"
    "table/create q [a: text ; note\n  b: number computed [a * 2]]\nfrom broken where [\n";

TEST(ToolMemory, ListingRefusals) {
  std::vector<ListedToken> tokens(200);
  refuse_each(
      [&] {
        bool failed = false;
        size_t n = list_tokens(kProgram.data(), kProgram.size(), tokens.data(), tokens.size(), true, &failed);
        return std::make_pair(n, failed);
      },
      [](std::pair<size_t, bool> r) { return r.second && r.first == 0; });
}

TEST(ToolMemory, DiagnosticsRefusals) {
  // Without the broken statement the refusal is the one error left to report, so a syntax error
  // cannot take the place of out_of_memory.
  const std::string clean = kProgram.substr(0, kProgram.find("from broken"));
  refuse_each(
      [&] {
        Diagnostic d{};
        bool error = diagnose_text(clean.data(), clean.size(), &d, true);
        return error ? d.code : ErrorCode::none;
      },
      [](ErrorCode c) { return c == ErrorCode::out_of_memory; });
}

TEST(ToolMemory, CompletionRefusals) {
  // The cursor stands at the end of a half-typed word, after the statement with the open bracket.
  const std::string text = kProgram + "from t wh";
  refuse_each(
      [&] {
        CompletionCandidate c[16];
        bool failed = false;
        complete_at_cursor(text.data(), text.size(), static_cast<uint32_t>(text.size()), nullptr, c, 16, nullptr, 0,
                           nullptr, nullptr, &failed);
        return failed;
      },
      [](bool failed) { return failed; });
}

TEST(ToolMemory, TokenExportRefusals) {
  std::vector<ZeqTokenItem> items(200);
  refuse_each(
      [&] {
        // This call has no separate failure flag: the refusal comes back as the negated error
        // code.
        return zeq_dsl_tokens(nullptr, kProgram.data(), static_cast<int32_t>(kProgram.size()), 0, items.data(), 200);
      },
      [](int32_t r) { return r == -40002; });
}

TEST(ToolThreads, TokensAndExpectedTextAgree) {
  const std::string texts[] = {kProgram, "from orders where [total > 1]\n  sort [a asc]", "table/create t [a: text]"};
  std::vector<std::vector<uint32_t>> roles;
  // The expected answers are taken on one thread before the others start.
  for (const std::string& t : texts) {
    std::vector<ZeqTokenItem> items(100);
    int32_t n = zeq_dsl_tokens(nullptr, t.data(), static_cast<int32_t>(t.size()), 0, items.data(), 100);
    std::vector<uint32_t> r;
    // Role and start are packed into one number: role 2 at offset 7 gives 2007. This stays
    // unambiguous while offsets are below 1000, as in these short texts. The second bound keeps
    // the loop inside the buffer if n exceeds its 100 items.
    for (int32_t i = 0; i < n && i < 100; ++i) r.push_back(items[i].role * 1000 + items[i].start);
    roles.push_back(r);
  }
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // k is taken by value because the loop changes it; the rest is shared by reference and must
    // live until the joins.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        for (size_t j = 0; j < std::size(texts); ++j) {
          std::vector<ZeqTokenItem> items(100);
          int32_t n = zeq_dsl_tokens(nullptr, texts[j].data(), static_cast<int32_t>(texts[j].size()), 0, items.data(),
                                     100);
          std::vector<uint32_t> r;
          for (int32_t i = 0; i < n && i < 100; ++i) r.push_back(items[i].role * 1000 + items[i].start);
          if (r != roles[j]) ++bad[k];
          char line[128];
          zeq_dsl_expected(nullptr, "from ", 5, 5, 0, line, sizeof line);
          if (std::string(line) != "table name") ++bad[k];
        }
      }
    });
  }
  // The counters are read after every thread has ended, and the expectations run on the main
  // thread.
  for (auto& t : threads) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace zeq::test
