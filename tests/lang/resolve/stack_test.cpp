// The stack that parsing and resolving a statement needs. Statements at the
// nesting caps (brackets, operators, calls, sub-queries, verbs, and views that
// nest sub-queries up to the resolver's own cap) are parsed and resolved on a
// thread whose stack is exactly the size that include/zeq.h states, as a host
// thread of that size would run them. The deepest use is printed, so that the
// stated figure can be checked against a build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace zeq::test {
namespace {

// The figure of include/zeq.h ("calls that parse a statement need N KiB of
// stack"), for optimised builds. Sanitizer builds run unoptimised with larger
// frames: they get a size of their own.
constexpr size_t kDocumentedStackKiB = 768;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kTestStackKiB = 3072;
#else
constexpr size_t kTestStackKiB = kDocumentedStackKiB;
#endif

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Each shape writes its nesting n times.
struct Shape {
  const char* name;
  std::function<std::string(size_t)> text;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"brackets",
       [](size_t n) { return "from orders where [" + repeat("(", n) + "total > 1" + repeat(")", n) + "]"; }},
      {"not", [](size_t n) { return "from orders where [" + repeat("not ", n) + "total > 1]"; }},
      {"negation", [](size_t n) { return "from orders show [x: " + repeat("-", n) + "total]"; }},
      {"calls",
       [](size_t n) { return "from orders show [x: " + repeat("upper(", n) + "status" + repeat(")", n) + "]"; }},
      {"sums", [](size_t n) { return "from orders show [x: total" + repeat(" + total", n) + "]"; }},
      {"ors", [](size_t n) { return "from orders where [total > 1" + repeat(" or total > 1", n) + "]"; }},
      {"sub-queries",
       [](size_t n) {
         return "from orders where [" + repeat("id in [from orders where [", n) + "total > 1" +
                repeat("] show [id]]", n) + "]";
       }},
      {"cases",
       [](size_t n) {
         return "from orders show [x: " + repeat("cases [total > 1 then ", n) + "1" + repeat(" else 0]", n) + "]";
       }},
      {"verbs", [](size_t n) { return "from orders" + repeat(" where [total > 1]", n); }},
  };
  return all;
}

// The largest n for which the shape parses: the cap, found by bisection.
size_t deepest(const Shape& shape) {
  size_t lo = 1, hi = 4096;
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    ParsedStatement st(shape.text(mid));
    if (st.parsed()) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Views whose bodies nest sub-queries under 900 levels of `not`, three deep:
// resolution nests close to its own cap, well past the parser's.
std::string view_schema() {
  std::string s = "table orders: id number, total number, status text\n";
  for (int v = 1; v <= 3; ++v) {
    std::string inner = v < 3 ? "id in [from deep" + std::to_string(v + 1) + " show [id]]" : "total > 1";
    s += "view deep" + std::to_string(v) + ": from orders where [" + repeat("not ", 900) + "(" + inner + ")]\n";
  }
  return s;
}

struct Work {
  std::vector<std::string> statements;
  std::string schema;
  std::vector<int32_t> codes;
  std::vector<size_t> used;  // bytes of stack each statement used
  size_t used_bytes = 0;     // the most of them
};

// The unused part of the thread's stack is painted before each statement;
// the deepest byte written since is how far the statement reached.
__attribute__((noinline, no_sanitize_address)) size_t paint(uint8_t* low, uint8_t* high) {
  for (volatile uint8_t* p = low; p < high; ++p) *p = 0xA5;
  return static_cast<size_t>(high - low);
}

__attribute__((noinline, no_sanitize_address)) size_t untouched(const uint8_t* low, const uint8_t* high) {
  const volatile uint8_t* p = low;
  while (p < high && *p == 0xA5) ++p;
  return static_cast<size_t>(p - low);
}

void* run(void* argument) {
  auto* work = static_cast<Work*>(argument);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* stack_low = nullptr;
  size_t stack_size = 0;
  size_t guard = 0;
  pthread_attr_getstack(&attr, &stack_low, &stack_size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  uint8_t* low = static_cast<uint8_t*>(stack_low) + guard + 64;
  volatile uint8_t here = 0;
  uint8_t* high = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&here) - 1024);
  const size_t top_used = static_cast<size_t>(static_cast<uint8_t*>(stack_low) + stack_size - high);
  SchemaFixture fixture(work->schema);
  for (const std::string& text : work->statements) {
    const size_t painted = paint(low, high);
    int32_t code = 0;
    {
      ParsedStatement st(text);
      if (st.parsed()) {
        fixture.begin_statement();
        code = static_cast<int32_t>(resolve_and_check(st.get(), fixture.provider()).code);
      } else {
        code = -st.parse_code();
      }
    }
    work->codes.push_back(code);
    work->used.push_back(painted - untouched(low, high) + top_used);
    if (work->used.back() > work->used_bytes) work->used_bytes = work->used.back();
  }
  return nullptr;
}

// Runs the work on a new thread whose stack is exactly the given size.
void run_on_stack(Work* work, size_t bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, work), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(Stack, StatementsAtTheCapsParseAndResolveOnTheStatedStack) {
  Work work;
  work.schema = "table orders: id number, total number, status text\n";
  for (const Shape& shape : shapes()) {
    const size_t n = deepest(shape);
    EXPECT_GE(n, 100u) << shape.name;  // the cap, not a failure of the shape itself
    ParsedStatement over(shape.text(n + 1));
    EXPECT_EQ(over.parse_code(), 10008) << shape.name << " past the cap, n = " << n;
    work.statements.push_back(shape.text(n));
  }
  run_on_stack(&work, kTestStackKiB * 1024);
  ASSERT_EQ(work.codes.size(), shapes().size());
  for (size_t i = 0; i < shapes().size(); ++i) {
    EXPECT_EQ(work.codes[i], 0) << shapes()[i].name;
    std::printf("  %-12s %zu KiB\n", shapes()[i].name, work.used[i] / 1024);
  }
  std::printf("parse + resolve at the caps: %zu KiB of stack used of %zu KiB\n", work.used_bytes / 1024, kTestStackKiB);
  RecordProperty("stack_used_kib", static_cast<int>(work.used_bytes / 1024));
}

TEST(Stack, ViewsNestedToTheResolverCapResolveOnTheStatedStack) {
  Work work;
  work.schema = view_schema();
  work.statements = {"from deep1", "from orders where [id in [from deep1 show [id]]]"};
  run_on_stack(&work, kTestStackKiB * 1024);
  ASSERT_EQ(work.codes.size(), 2u);
  EXPECT_EQ(work.codes[0], 0);
  EXPECT_EQ(work.codes[1], 0);
  std::printf("resolve of views at the nesting cap: %zu KiB of stack used of %zu KiB\n", work.used_bytes / 1024,
              kTestStackKiB);
  RecordProperty("stack_used_kib", static_cast<int>(work.used_bytes / 1024));
}

}  // namespace
}  // namespace zeq::test
