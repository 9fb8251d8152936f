// Caps the memory budget for a test: ScopedMemoryLimit(headroom) sets the
// limit a little above the bytes in use now, cap() moves it later, and the
// destructor puts back the limit and its source as they were. A fixture on
// MemoryBalanceTest starts with no limit and fails when its test leaves bytes
// charged. Tests that change the limit run on one thread; the budget is
// process-wide.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/memory.h"

namespace zeq::testing {

class ScopedMemoryLimit {
 public:
  // Saves the limit without changing it.
  ScopedMemoryLimit() {
    init_memory_budget();
    saved_limit_ = memory_budget().limit.load();
    saved_source_ = memory_budget().limit_source.load();
  }
  explicit ScopedMemoryLimit(uint64_t headroom) : ScopedMemoryLimit() { cap(headroom); }
  ~ScopedMemoryLimit() {
    set_memory_limit(saved_limit_);
    memory_budget().limit_source.store(saved_source_);
  }
  ScopedMemoryLimit(const ScopedMemoryLimit&) = delete;
  ScopedMemoryLimit& operator=(const ScopedMemoryLimit&) = delete;

  uint64_t saved() const { return saved_limit_; }

  // Allows `headroom` bytes beyond those in use now.
  void cap(uint64_t headroom) { set_memory_limit(memory_budget().in_use.load() + headroom); }

 private:
  uint64_t saved_limit_ = 0;
  uint32_t saved_source_ = 0;
};

// The budget is shared: a test works relative to the bytes in use at its start.
class MemoryBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_memory_limit(0);
    base_ = memory_budget().in_use.load();
  }
  void TearDown() override {
    set_memory_limit(0);
    EXPECT_EQ(memory_budget().in_use.load(), base_) << "bytes left charged";
  }
  uint64_t base_ = 0;
};

}  // namespace zeq::testing
