#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace zeq::platform {
namespace {

// The kernel hands out at most 32 MiB - 1 bytes per call, and a signal may cut
// a large call short: the whole buffer must still be filled. Zeros at the end
// of a buffer filled this way would be a short read taken as the whole.
bool tail_is_filled(const std::vector<uint8_t>& buffer, size_t tail) {
  size_t zeros = 0;
  for (size_t i = buffer.size() - tail; i < buffer.size(); ++i) zeros += buffer[i] == 0;
  return zeros < tail / 64;  // about 1 in 256 bytes is zero by chance
}

std::atomic<int> g_signals{0};
void note_signal(int) { g_signals.fetch_add(1); }

TEST(Random, FillsBuffersLargerThanOneKernelCall) {
  std::vector<uint8_t> buffer((40u << 20) + 3, 0);
  ASSERT_TRUE(random_bytes(buffer.data(), buffer.size()));
  EXPECT_TRUE(tail_is_filled(buffer, 1 << 20));
}

TEST(Random, InterruptedReadsStillFillTheWholeBuffer) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, &old);  // no SA_RESTART: calls are interrupted
  const pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop.load()) {
      pthread_kill(self, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  g_signals.store(0);
  for (int round = 0; round < 8; ++round) {
    std::vector<uint8_t> buffer(8u << 20, 0);
    ASSERT_TRUE(random_bytes(buffer.data(), buffer.size()));
    EXPECT_TRUE(tail_is_filled(buffer, 1 << 16)) << round;
  }
  stop.store(true);
  interrupter.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_GT(g_signals.load(), 0);
}

TEST(Random, SuccessiveDrawsDiffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(random_bytes(a, 0));
}

}  // namespace
}  // namespace zeq::platform
