#include "cli/statement_bodies.h"

#include <cstdio>
#include <cstring>

#include "api/explain_bodies.h"
#include "core/memory.h"
#include "exec/query_ascii.h"
#include "exec/query_json.h"
#include "exec/statement_calls.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"

namespace zeq {
namespace {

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

int32_t validate_statement(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                           uint32_t capacity) {
  const int32_t code = dsl_validate_impl(handle, text, length, buffer, static_cast<int32_t>(capacity), nullptr, 0);
  return code < 0 ? -code : 0;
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

int64_t query_table_to_stdout(DatabaseHandle* handle, const char* text, uint32_t length) {
  const QueryAsciiOutcome outcome = query_ascii_impl(handle, text, static_cast<int32_t>(length), nullptr, 0);
  if (outcome.code != ErrorCode::none) return static_cast<int64_t>(outcome.code);
  return outcome.rows < 0 ? -outcome.rows : 0;
}

int64_t run_query_json(DatabaseHandle* handle, const char* text, uint32_t length, int64_t max_rows,
                       int32_t max_text, GrownText* out) {
  constexpr uint64_t kLast = 1u << 30;
  for (uint64_t target = 16u << 20;; target = target * 8 > kLast ? kLast : target * 8) {
    // The capacity handed over stays within the 32-bit count of the body.
    const uint64_t room = target >= kLast ? kLast - 1 : target;
    if (!grow_text(out, room)) return -static_cast<int64_t>(ErrorCode::out_of_memory);
    const JsonDocument document = query_json_text_work(*handle, text, static_cast<int32_t>(length), max_rows, max_text,
                                                       out->data, static_cast<uint32_t>(out->capacity));
    if (document.code == ErrorCode::none) {
      out->length = document.length;
      return static_cast<int64_t>(document.length);
    }
    handle->last_error = static_cast<int32_t>(document.code);
    if (document.code != ErrorCode::buffer_too_small || target >= kLast) {
      return -static_cast<int64_t>(document.code);
    }
  }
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
