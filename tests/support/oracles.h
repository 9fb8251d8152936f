// Which test-only oracles this build has. tests/CMakeLists.txt defines each
// ZEQ_HAVE_* as 1 or 0 (in CI a missing oracle stops the configure step), so a
// test that compares with one stays in the list and, where the library is
// missing, skips with the package to install:
//
//   TEST(Checksum, Crc32MatchesZlib) {
//   #if !ZEQ_HAVE_ZLIB
//     GTEST_SKIP() << kNoZlib;
//   #else
//     ...
//   #endif
//   }
#pragma once

#ifndef ZEQ_HAVE_ZLIB
#error "ZEQ_HAVE_ZLIB comes from tests/CMakeLists.txt (zeq_test_oracles)"
#endif

namespace zeq::testing {

inline constexpr const char kNoZlib[] = "zlib is not installed (Debian package zlib1g-dev)";
inline constexpr const char kNoLzma[] = "liblzma is not installed (Debian package liblzma-dev)";
inline constexpr const char kNoLz4[] = "liblz4 is not installed (Debian package liblz4-dev)";
inline constexpr const char kNoSqlite3[] =
    "the sqlite3 library is not linked (Debian package libsqlite3-dev; the folder in ZEQ_SQLITE3_TEST_FOLDERS)";
inline constexpr const char kNoIcu[] = "ICU is not installed (Debian package libicu-dev)";

}  // namespace zeq::testing
