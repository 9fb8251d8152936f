#include "exec/query_spill.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "exec/ddl_text.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "handle/handle_open.h"
#include "storage/file_layer.h"

namespace zeq {
namespace {

// Tries past the names another handle took meanwhile.
constexpr uint32_t kNameTries = 64;

bool table_named(const Schema& schema, const char* name) {
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    if (name_equal(schema.tables[t].name, name)) return true;
  }
  return false;
}

// Bounds the search when the owner bytes cannot be locked at all.
constexpr uint32_t kNumberTries = 4096;

// The next free name and its owner byte taken: no table of this view has the
// name and no other open owns its number. False when none could be had. A
// read-only handle takes no byte: the worker refuses its write.
bool choose_name(DatabaseHandle& h, char (&name)[kDropNameBytes], uint32_t* number) {
  exclusive_enter(h);
  bool found = false;
  for (uint32_t tries = 0; tries < kNumberTries && !found; ++tries) {
    *number = ++h.statements.temp_table_number;
    std::snprintf(name, sizeof name, "tmpq-%u", *number);
    if (table_named(h.database.schema, name)) continue;
    found = h.read_only != 0 || try_lock_spill_byte(h.database.file, *number);
  }
  handle_lock_release(h);
  return found;
}

void list_spill(DatabaseHandle& h, const char* name) {
  if (h.statements.drop_queue_count >= kDropQueueNames) return;
  char* slot = h.statements.drop_queue[h.statements.drop_queue_count++];
  std::memset(slot, 0, kDropNameBytes);
  std::memcpy(slot, name, strnlen(name, kDropNameBytes - 1));
}

void unlist_spill(DatabaseHandle& h, const char* name) {
  for (uint32_t i = 0; i < h.statements.drop_queue_count && i < kDropQueueNames; ++i) {
    if (strncmp(h.statements.drop_queue[i], name, kDropNameBytes) != 0) continue;
    const uint32_t last = h.statements.drop_queue_count - 1u;
    if (i != last) std::memcpy(h.statements.drop_queue[i], h.statements.drop_queue[last], kDropNameBytes);
    std::memset(h.statements.drop_queue[last], 0, kDropNameBytes);
    --h.statements.drop_queue_count;
    return;
  }
}

}  // namespace

int64_t spill_query_impl(DatabaseHandle& h, const char* text, int32_t length, int64_t cap, char* name_out,
                         int32_t capacity, int32_t* truncated) {
  if (capacity < 16 || name_out == nullptr || text == nullptr) {
    return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  }
  if (truncated != nullptr) *truncated = 0;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0 || n > INT32_MAX - 64) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  if (read_held_on_thread(&h)) return store_error(&h, ErrorCode::wrong_state, "%s", "");
  for (uint32_t attempt = 0; attempt < kNameTries; ++attempt) {
    char name[kDropNameBytes] = {};
    uint32_t number = 0;
    if (!choose_name(h, name, &number)) {
      return store_error(&h, ErrorCode::io_error, "%s", "query spill: the spill table's owner mark could not be taken");
    }
    const size_t block = n + 40;
    char* statement = static_cast<char*>(mem_alloc(block));
    if (statement == nullptr) {
      unlock_spill_byte(h.database.file, number);
      return store_error(&h, ErrorCode::out_of_memory, "%s", "");
    }
    const int head = std::snprintf(statement, block, "into %s ", name);
    std::memcpy(statement + head, text, n);
    statement[head + n] = 0;
    h.batch.into_row_cap = cap > 0 ? static_cast<uint64_t>(cap) : 0;
    h.batch.into_spill_mark = 1;
    h.batch.into_spill_taken = 0;
    const int32_t written = dsl_exec_worker(&h, statement, static_cast<int32_t>(head + n), nullptr, 0, 0);
    h.batch.into_row_cap = 0;
    h.batch.into_spill_mark = 0;
    mem_free(statement);
    if (written < 0) {
      unlock_spill_byte(h.database.file, number);
      if (h.batch.into_spill_taken == 0) return written;
      // The worker reloaded the view and met a leftover of that name: next.
      h.batch.into_spill_taken = 0;
      h.message[0] = 0;
      clear_thread_last_error();
      continue;
    }
    if (truncated != nullptr && h.batch.into_capped != 0) *truncated = 1;
    h.batch.into_capped = 0;
    list_spill(h, name);
    std::memcpy(name_out, name, strnlen(name, kDropNameBytes - 1) + 1);
    return written;
  }
  return store_error(&h, ErrorCode::already_exists, "%s", "query spill: no free tmpq- name after many tries");
}

Status spill_drop_impl(DatabaseHandle& h, const char* name) {
  if (name == nullptr || std::strncmp(name, "tmpq-", 5) != 0) return status_of(ErrorCode::invalid_argument);
  Status s = drop_table_impl(h, name, false);
  if (!s.ok()) return s;
  unlist_spill(h, name);
  // Inside a transaction the table may come back with a rollback: the byte
  // stays with this handle until it closes.
  uint32_t number = 0;
  if (h.write.txn.open == 0 && spill_table_number(name, &number)) unlock_spill_byte(h.database.file, number);
  return status_ok();
}

}  // namespace zeq
