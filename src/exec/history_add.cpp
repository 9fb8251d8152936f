#include "exec/history_add.h"

#include <cstring>

#include "handle/handle_lock.h"

namespace zeq {
namespace {

struct AddArgs {
  const HistoryRow* entry;
  const char* status;
};

Outcome<uint64_t> add_under_token(void* argument, DatabaseHandle& token) {
  const auto* args = static_cast<const AddArgs*>(argument);
  Outcome<uint64_t> sequence = history_begin(token.database, *args->entry, args->status);
  if (!sequence.status.ok()) return sequence;
  token.last_error = 0;
  token.schema_changed = 1;
  return sequence;
}

}  // namespace

int64_t history_add_impl(DatabaseHandle* handle, const HistoryRow& entry, const char* status) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  if (status == nullptr || std::strcmp(status, "running") == 0) {
    return store_error(handle, ErrorCode::invalid_argument, "%s",
                       "a history entry is added finished: its status is ok, error or refused");
  }
  AddArgs args{&entry, status};
  return run_under_write_token(handle, &args, &add_under_token);
}

}  // namespace zeq
