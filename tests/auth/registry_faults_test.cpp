// Every registry write of users, groups and membership under faults: each
// allocation refused in turn, each file write and each sync failed in turn,
// outside a batch and inside one that is then committed. After every fault
// the call has answered a negative code and the file holds the registry
// before the call or after it, whole: never a part of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "exec/file_fault_support.h"
#include "core/memory.h"
#include "core/thread_scratch.h"
#include "handle/handle.h"
#include "platform/file.h"
#include "registry_core_support.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "table/refusal_support.h"
#include "zeq.h"

namespace zeq::authtest {
namespace {

// The tables and the registry of a file, as a fresh handle reads them.
std::string file_state(const std::string& path) {
  ZeqDb* db = zeq_open(path.c_str());
  if (db == nullptr) return "the file does not open";
  std::string out;
  const Schema& schema = handle_of(db)->database.schema;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    out += "table " + std::string(schema.tables[i].name, strnlen(schema.tables[i].name, 64)) + "\n";
  }
  out += "enabled " + std::to_string(zeq_auth_is_enabled(db)) + "\n";
  out += registry_text(db);
  zeq_close(db);
  return out;
}

// Bytes in use less the idle scratch buffers, which a refusal may give back
// and the next reader takes again.
uint64_t held_bytes() {
  uint64_t scratch = 0;
  ScratchSlot* slots = scratch_slots();
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    if (slots[i].buffer.load() != nullptr) scratch += kScratchBufferBytes;
  }
  return memory_budget().in_use.load() - scratch;
}

struct Op {
  const char* name;
  bool bare;  // on the database without registry tables
  std::function<int64_t(ZeqDb*)> run;
};

// ada (root), bob (root), carl; staff and ops; ada and bob in staff, carl in
// ops; grants, credentials and sign-ins on them.
void fill(ZeqDb* db) {
  const int64_t ada = zeq_auth_add_user(db, "ada", 1);
  const int64_t bob = zeq_auth_add_user(db, "bob", 1);
  const int64_t carl = zeq_auth_add_user(db, "carl", 0);
  const int64_t staff = zeq_auth_add_group(db, "staff", 0);
  const int64_t ops = zeq_auth_add_group(db, "ops", 1);
  ASSERT_EQ(zeq_auth_add_member(db, ada, staff), 0);
  ASSERT_EQ(zeq_auth_add_member(db, bob, staff), 0);
  ASSERT_EQ(zeq_auth_add_member(db, carl, ops), 0);
  ASSERT_GE(add_grant(db, staff, "orders"), 0);
  ASSERT_GE(add_grant(db, ops, "stock"), 0);
  ASSERT_GE(add_credential(db, ada, "m-ada"), 0);
  ASSERT_GE(add_credential(db, carl, "m-carl"), 0);
  ASSERT_GE(add_signin(db, ada, "c-ada", false), 0);
  ASSERT_GE(add_signin(db, ada, "c-ada-old", true), 0);
}

const std::vector<Op>& ops() {
  static const std::vector<Op> list = {
      {"add_user", false, [](ZeqDb* db) { return zeq_auth_add_user(db, "dora", 0); }},
      {"add_group", false, [](ZeqDb* db) { return zeq_auth_add_group(db, "audit", 1); }},
      {"add_group on a bare database", true, [](ZeqDb* db) { return zeq_auth_add_group(db, "audit", 1); }},
      {"ensure on a bare database", true, [](ZeqDb* db) { return int64_t{zeq_auth_ensure(db)}; }},
      {"enable", false, [](ZeqDb* db) { return int64_t{zeq_auth_enable(db)}; }},
      {"add_member", false, [](ZeqDb* db) { return int64_t{zeq_auth_add_member(db, 2, 0)}; }},
      {"remove_member", false, [](ZeqDb* db) { return int64_t{zeq_auth_remove_member(db, 1, 0)}; }},
      {"set_disabled", false, [](ZeqDb* db) { return int64_t{zeq_auth_set_disabled(db, 0, 1)}; }},
      {"delete_user", false, [](ZeqDb* db) { return int64_t{zeq_auth_delete_user(db, 0)}; }},
      {"delete_group", false, [](ZeqDb* db) { return int64_t{zeq_auth_delete_group(db, 0)}; }},
  };
  return list;
}

class RegistryFaults : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    const Op& op = ops()[GetParam()];
    pristine_ = dir_.file("pristine.zeq");
    work_ = dir_.file("work.zeq");
    ZeqDb* db = zeq_create(pristine_.c_str());
    ASSERT_NE(db, nullptr);
    fill(db);
    if (op.bare) {
      const std::string bare = dir_.file("bare.zeq");
      ZeqDb* empty = zeq_create_empty_like(db, bare.c_str());
      ASSERT_NE(empty, nullptr);
      zeq_close(empty);
      zeq_close(db);
      std::filesystem::rename(bare, pristine_);
    } else {
      zeq_close(db);
    }
    before_ = file_state(pristine_);
    reset();
    ZeqDb* clean = zeq_open(work_.c_str());
    ASSERT_GE(op.run(clean), 0) << zeq_last_error_message(clean);
    zeq_close(clean);
    after_ = file_state(work_);
    ASSERT_NE(before_, after_) << op.name << " changes nothing";
  }

  void reset() const {
    std::filesystem::copy_file(pristine_, work_, std::filesystem::copy_options::overwrite_existing);
  }

  void expect_whole(const std::string& what) const {
    const std::string state = file_state(work_);
    EXPECT_TRUE(state == before_ || state == after_) << what << ": the registry is a mix\n" << state;
  }

  filetest::ScratchDir dir_;
  std::string pristine_;
  std::string work_;
  std::string before_;
  std::string after_;
};

TEST_P(RegistryFaults, EveryAllocationRefusedInTurn) {
  const Op& op = ops()[GetParam()];
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "inside a batch" : "alone");
    ZeqDb* db = nullptr;
    refusal::Sweep how;
    how.step = 2048;
    how.held = &held_bytes;
    const uint32_t runs = refusal::each_refusal_swept(
        [&] {
          reset();
          db = zeq_open(work_.c_str());
          ASSERT_NE(db, nullptr);
          if (batch) {
            ASSERT_EQ(zeq_batch_begin(db), 0);
          }
        },
        [&] { return op.run(db); },
        [&] {
          // A batch whose write failed must not commit a part of it: it is
          // refused (the sticky abort) or holds nothing of the write.
          if (batch && zeq_commit(db) < 0) zeq_rollback(db);
          zeq_close(db);
          db = nullptr;
        },
        [&](int64_t code, uint32_t run) {
          // A refusal the engine works around (a cache, a spare buffer)
          // may leave the call a success: then the change is there whole.
          const std::string what = std::string(op.name) + " run " + std::to_string(run);
          if (code >= 0 && !batch) {
            EXPECT_EQ(file_state(work_), after_) << what << ": success reported without the change";
          }
          expect_whole(what);
        },
        how);
    EXPECT_GT(runs, 0u);
  }
}

TEST_P(RegistryFaults, EveryWriteAndSyncFailedInTurn) {
  const Op& op = ops()[GetParam()];
  for (bool batch : {false, true}) {
    for (bool sync : {false, true}) {
      uint32_t ordinal = 1;
      for (; ordinal < 500; ++ordinal) {
        const std::string what = std::string(op.name) + (batch ? " in a batch, " : ", ") +
                                 faulttest::fault_name(sync, ordinal);
        reset();
        ZeqDb* db = zeq_open(work_.c_str());
        ASSERT_NE(db, nullptr);
        if (batch) {
          ASSERT_EQ(zeq_batch_begin(db), 0);
        }
        faulttest::install_fault_at(sync, ordinal);
        const int64_t rc = op.run(db);
        const bool tripped = platform::file_fault_counters().tripped;
        platform::file_fault_clear();
        const int32_t committed = batch ? zeq_commit(db) : 0;
        if (committed < 0) zeq_rollback(db);
        zeq_close(db);
        if (!tripped) {
          EXPECT_GE(rc, 0) << what;
          break;
        }
        // A write past the commit point (the lease, the stamp) fails after
        // the change is durable: success then means the state after. In a
        // batch a write that answered success and a commit that did too
        // leave the change whole.
        if (rc >= 0 && committed == 0) {
          EXPECT_EQ(file_state(work_), after_) << what << ": success reported without the change";
        }
        expect_whole(what);
      }
      EXPECT_LT(ordinal, 500u);
    }
  }
}

// Inside a batch a failure after the write changed rows sets the sticky
// abort: the batch refuses to commit and rolls back to the state before it.
TEST(RegistryBatch, AFailureThatChangedRowsAbortsTheBatch) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("batch.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  fill(db);
  const std::string before = file_registry_text(path);
  bool aborted_once = false;
  for (uint32_t ordinal = 1; ordinal < 200 && !aborted_once; ++ordinal) {
    ASSERT_EQ(zeq_batch_begin(db), 0);
    ASSERT_GE(zeq_auth_add_user(db, "eve", 0), 0);
    faulttest::install_fault_at(false, ordinal);
    const int32_t rc = zeq_auth_delete_user(db, 0);
    const bool tripped = platform::file_fault_counters().tripped;
    platform::file_fault_clear();
    if (!tripped) {
      ASSERT_EQ(zeq_rollback(db), 0);
      break;
    }
    ASSERT_LT(rc, 0);
    const int32_t committed = zeq_commit(db);
    if (committed < 0) {
      aborted_once = true;
      EXPECT_EQ(zeq_auth_add_user(db, "frank", 0), -10007) << "an aborted batch takes no more writes";
    }
    zeq_rollback(db);
    EXPECT_EQ(file_registry_text(path), before);
  }
  EXPECT_TRUE(aborted_once) << "no failure came after a change";
  zeq_close(db);
}

INSTANTIATE_TEST_SUITE_P(Writes, RegistryFaults, ::testing::Range<size_t>(0, 10), [](const auto& info) {
  std::string name = ops()[info.param].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
}  // namespace zeq::authtest
