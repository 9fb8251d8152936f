// Test support for the handle tests: handles made and closed by a guard, a
// table with rows written through the page-write path under a batch, and the
// rows a reopened file holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/db_test_support.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "storage/file_test_support.h"

namespace zeq::handletest {

using filetest::ScratchDir;

struct HandleGuard {
  DatabaseHandle* h = nullptr;
  explicit HandleGuard(DatabaseHandle* handle) : h(handle) {}
  ~HandleGuard() { close_impl(h); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  DatabaseHandle* operator->() const { return h; }
  DatabaseHandle& operator*() const { return *h; }
};

inline std::string message_of(const DatabaseHandle& h) { return std::string(h.message); }

// Adds table `name` (one number and one text column) inside the open
// transaction and marks the schema changed.
inline uint16_t add_table(DatabaseHandle& h, const char* name) {
  const uint16_t id = dbtest::add_table(h.database, name,
                                        {{"n", code_of(ColumnType::number)}, {"s", code_of(ColumnType::text16)}});
  h.write.schema_changed = 1;
  return id;
}

inline Status append_rows(DatabaseHandle& h, uint16_t table, uint32_t count, uint32_t seed = 1) {
  const TableRecord* record = schema_table_by_id(h.database.schema, table);
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t row = 0;
    Status status = dbtest::append_row(h.database, table, dbtest::make_row(*record, seed + i), &row);
    if (!status.ok()) return status;
  }
  return status_ok();
}

using dbtest::rows_on_disk;

}  // namespace zeq::handletest
