#include "cli/statement_bodies.h"

#include <cstdio>
#include <cstring>

#include "api/explain_bodies.h"
#include "core/memory.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"

namespace zeq {
namespace {

constexpr char kNoStatementRoad[] = "statement execution (the statement calls) is not in this build";

int32_t missing(DatabaseHandle* handle, const char* what, char* buffer, uint32_t capacity) {
  (void)store_error(handle, ErrorCode::unsupported, "%s", what);
  if (buffer != nullptr && capacity > 0) std::snprintf(buffer, capacity, "%s", what);
  return static_cast<int32_t>(ErrorCode::unsupported);
}

}  // namespace

GrownText::~GrownText() { mem_free(data); }

bool grow_text(GrownText* text, uint64_t capacity) {
  if (text->capacity >= capacity) return true;
  void* grown = mem_realloc(text->data, capacity);
  if (grown == nullptr) return false;
  text->data = static_cast<char*>(grown);
  text->capacity = capacity;
  text->data[0] = 0;
  return true;
}

int32_t validate_statement(DatabaseHandle* handle, const char*, int32_t, char* buffer, uint32_t capacity) {
  return missing(handle, kNoStatementRoad, buffer, capacity);
}

int32_t explain_statement(DatabaseHandle* handle, const char* text, int32_t length, char* buffer, uint32_t capacity) {
  const Outcome<int64_t> explained = explain_text_work(handle, text, length, buffer, static_cast<int32_t>(capacity));
  return static_cast<int32_t>(explained.status.code);
}

int64_t describe_statement(DatabaseHandle* handle, const char* text, int32_t length, GrownText* out) {
  constexpr uint64_t kFirst = 64u << 10;
  constexpr uint64_t kLast = 1u << 30;
  for (uint64_t capacity = kFirst;; capacity *= 2) {
    if (!grow_text(out, capacity)) {
      (void)store_error(handle, ErrorCode::out_of_memory, "%s", "");
      if (out->data != nullptr) std::snprintf(out->data, out->capacity, "out of memory");
      return static_cast<int64_t>(ErrorCode::out_of_memory);
    }
    const Outcome<int64_t> described =
        describe_json_impl(handle, text, length, out->data, static_cast<int64_t>(out->capacity));
    if (described.status.ok()) {
      out->length = static_cast<uint64_t>(described.value);
      return 0;
    }
    if (described.status.code != ErrorCode::buffer_too_small || capacity >= kLast) {
      if (described.status.code == ErrorCode::buffer_too_small) {
        std::snprintf(out->data, out->capacity, "the description exceeds 1 GiB");
      }
      return static_cast<int64_t>(described.status.code);
    }
  }
}

int64_t query_table_to_stdout(DatabaseHandle* handle, const char*, uint32_t) {
  return missing(handle, kNoStatementRoad, nullptr, 0);
}

int64_t run_query_json(DatabaseHandle* handle, const char*, uint32_t, int64_t, int32_t, GrownText*) {
  return -missing(handle, kNoStatementRoad, nullptr, 0);
}

int64_t run_preview(DatabaseHandle* handle, const char* text, uint32_t length, char* block, uint32_t capacity) {
  return dsl_exec_worker(handle, text, static_cast<int32_t>(length), block, capacity, 1);
}

int64_t run_program(DatabaseHandle* handle, const char* text, char* message, uint32_t capacity, int32_t* committed) {
  uint32_t failing = kNoStatementIndex;
  const int32_t result = dsl_exec_all_worker(handle, text, -1, message, capacity, &failing);
  *committed = handle_valid(handle) ? handle->last_program.transactions : 0;
  return result;
}

}  // namespace zeq
