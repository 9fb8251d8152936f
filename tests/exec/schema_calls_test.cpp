// The schema and property bodies where the host API cannot reach: a
// database without system tables (its first table gets id 1) and the
// importers' id staging, its cap of 16 tables and the commit it holds back.
#include <gtest/gtest.h>

#include <string>

#include "../handle/handle_support.h"
#include "calls/property_calls.h"
#include "calls/schema_calls.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"

namespace zeq {
namespace {

using handletest::HandleGuard;
using handletest::ScratchDir;

TEST(SchemaCalls, FirstTableOfAnEmptyDatabaseGetsIdOne) {
  ScratchDir dir;
  const std::string path = dir.file("bare.zeq");
  HandleGuard h{create_impl(path.c_str())};
  ASSERT_NE(h.h, nullptr);
  Outcome<uint16_t> first = create_table_call(*h, "first");
  ASSERT_TRUE(first.status.ok());
  EXPECT_EQ(first.value, 1);
  Outcome<uint16_t> second = create_table_call(*h, "second");
  ASSERT_TRUE(second.status.ok());
  EXPECT_EQ(second.value, 2);
}

TEST(SchemaCalls, StagingHoldsSixteenTablesAndTheCommitBack) {
  ScratchDir dir;
  const std::string path = dir.file("staging.zeq");
  HandleGuard h{create_impl(path.c_str())};
  ASSERT_NE(h.h, nullptr);
  for (int i = 0; i < 17; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(create_table_call(*h, name.c_str()).status.ok());
    ASSERT_TRUE(add_column_call(*h, name.c_str(), "id", 1).ok());
  }
  ASSERT_EQ(begin_txn(h.h), 0);
  for (int i = 0; i < 16; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(set_id_mode_impl(*h, name.c_str(), 0, kIdModeStaging).ok()) << i;
  }
  // Staging one again keeps the set as it is.
  EXPECT_TRUE(set_id_mode_impl(*h, "t3", 0, kIdModeStaging).ok());
  EXPECT_EQ(h->write.id_staging_count, 16u);
  Status full = set_id_mode_impl(*h, "t16", 0, kIdModeStaging);
  EXPECT_EQ(full.code, ErrorCode::too_large);
  EXPECT_EQ(std::string(h->message), "too many tables in the import's staging state at once (16): settle some first");
  // Without the staging flag a rule is needed.
  EXPECT_EQ(set_id_mode_impl(*h, "t16", 0, 0).code, ErrorCode::invalid_argument);

  EXPECT_EQ(commit_handle(h.h), -static_cast<int32_t>(ErrorCode::wrong_state));
  EXPECT_NE(std::string(h->message).find("an id column without a rule (the import's staging)"), std::string::npos);
  for (int i = 0; i < 16; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(set_id_mode_impl(*h, name.c_str(), i % 2 == 0 ? 1 : 2, 0).ok()) << i;
  }
  EXPECT_EQ(h->write.id_staging_count, 0u);
  EXPECT_EQ(commit_handle(h.h), 0);
}

}  // namespace
}  // namespace zeq
