#include "cli/statement_bodies.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "exec/statement_worker.h"

namespace zeq {
namespace {

constexpr char kNoStatementRoad[] = "statement execution (the statement calls) is not in this build";

int32_t missing(DatabaseHandle* handle, const char* what, char* buffer, uint32_t capacity) {
  (void)store_error(handle, ErrorCode::unsupported, "%s", what);
  if (buffer != nullptr && capacity > 0) std::snprintf(buffer, capacity, "%s", what);
  return static_cast<int32_t>(ErrorCode::unsupported);
}

int64_t missing_text(DatabaseHandle* handle, const char* what, GrownText* out) {
  if (grow_text(out, 4096)) std::snprintf(out->data, out->capacity, "%s", what);
  return missing(handle, what, nullptr, 0);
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

int32_t explain_statement(DatabaseHandle* handle, const char*, int32_t, char* buffer, uint32_t capacity) {
  return missing(handle, kNoStatementRoad, buffer, capacity);
}

int64_t describe_statement(DatabaseHandle* handle, const char*, int32_t, GrownText* out) {
  return missing_text(handle, kNoStatementRoad, out);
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

int64_t run_program(DatabaseHandle* handle, const char*, char* message, uint32_t capacity, int32_t* committed) {
  *committed = 0;
  return -missing(handle, kNoStatementRoad, message, capacity);
}

}  // namespace zeq
