/*
 * Checks that a default Status is a success, that the last error is kept per thread with its
 * message cut to fit, and that expect_success ends the process on a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/status.h"

namespace zeq {
namespace {

TEST(Status, DefaultIsSuccessAndCarriesDetail) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed{ErrorCode::io_error, DetailKind::errno_value, 5};
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.detail, 5);
}

TEST(Status, ThreadLastErrorIsPerThreadAndCut) {
  std::string long_text(600, 'x');
  set_thread_last_error(ErrorCode::corrupted, "page %u: %s", 7u, long_text.c_str());
  EXPECT_EQ(thread_last_error().code, 70001u);
  // Uncut, the message would have 608 characters: 8 for "page 7: " and 600 from the string.
  EXPECT_EQ(std::strlen(thread_last_error().message), 255u);
  std::thread other([] { EXPECT_EQ(thread_last_error().code, 0u); });
  other.join();
  clear_thread_last_error();
  EXPECT_EQ(thread_last_error().code, 0u);
}

TEST(StatusDeathTest, ExpectSuccessStopsOnFailure) {
  expect_success(Status{});
  EXPECT_DEATH(expect_success(status_of(ErrorCode::internal_error)), "a call that cannot fail here failed");
}

}  // namespace
}  // namespace zeq
