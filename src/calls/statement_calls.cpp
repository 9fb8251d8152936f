#include "calls/statement_calls.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "exec/dsl_schema_provider.h"
#include "exec/statement_diagnose.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {
namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

void put(char* buffer, int32_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
void put(char* buffer, int32_t capacity, const char* format, ...) {
  if (buffer == nullptr || capacity < 2) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, static_cast<size_t>(capacity), format, args);
  va_end(args);
}

// A NUL-ended copy of a text given with its length (accounted), or the
// text itself; null when the copy is refused.
struct TextCopy {
  char* owned = nullptr;
  const char* text = nullptr;
  size_t length = 0;
  TextCopy(const char* t, int32_t n) {
    if (n < 0) {
      text = t;
      length = std::strlen(t);
      return;
    }
    length = static_cast<size_t>(n);
    owned = static_cast<char*>(mem_alloc(length + 1));
    if (owned == nullptr) return;
    std::memcpy(owned, t, length);
    owned[length] = '\0';
    text = owned;
  }
  ~TextCopy() { mem_free(owned); }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
};

// The diagnosis without running: exclusive, since resolving fetches view
// bodies into the handle's per-call list.
int32_t diagnose_locked(DatabaseHandle& h, const char* text, char* message, size_t capacity, int32_t plan, char* hint,
                        size_t hint_capacity) {
  if (read_held_on_thread(&h)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  exclusive_enter(h);
  set_thread_minute_offset(h);
  handle_enter_call(h);
  const uint32_t skip = preview_prefix_length(text);
  const int32_t r = dsl_diagnose(&h, text + skip, -1, message, capacity, plan, hint, hint_capacity);
  handle_leave(h);
  handle_lock_release(h);
  return r;
}

bool one_word(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p <= 0x20 || *p == 0x7F || *p == '[' || *p == ']' || *p == '(' || *p == ')' || *p == '{' || *p == '}') {
      return false;
    }
  }
  return true;
}

int32_t run_built(DatabaseHandle* h, const char* text, int n, size_t capacity) {
  if (n < 1 || static_cast<size_t>(n) >= capacity) return store_error(h, ErrorCode::invalid_argument, nullptr);
  const int32_t r = dsl_exec_worker(h, text, n, nullptr, 0, 0);
  return r < 0 ? r : 0;
}

}  // namespace

int64_t dsl_exec_err_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer, int32_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  if (!handle_valid(handle) || text == nullptr) {
    put(buffer, capacity, "invalid argument");
    return handle_valid(handle) ? store_error(handle, ErrorCode::invalid_argument, nullptr) : kInvalid;
  }
  DatabaseHandle& h = *handle;
  if (length < 0) length = static_cast<int32_t>(strnlen(text, 0x7FFFFFFF));
  if (length == 0) {
    put(buffer, capacity, "empty DSL string");
    return store_error(&h, ErrorCode::invalid_argument, "empty DSL string");
  }
  if (read_held_on_thread(&h)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  TextCopy copy(text, length);
  if (copy.text == nullptr) return store_error(&h, ErrorCode::out_of_memory, nullptr);
  char scratch[2];
  char* message = buffer != nullptr && capacity > 0 ? buffer : scratch;
  const size_t message_capacity = buffer != nullptr && capacity > 0 ? static_cast<size_t>(capacity) : sizeof(scratch);
  const int32_t checked = diagnose_locked(h, copy.text, message, message_capacity, 0, nullptr, 0);
  if (checked < 0) {
    h.last_error = -checked;
    return checked;
  }
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  const int32_t r = dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  if (r < 0 && buffer != nullptr && capacity >= 2) {
    const ErrorCode code = static_cast<ErrorCode>(-r);
    if (code == ErrorCode::preview_forbidden) {
      put(buffer, capacity, "%s", kPreviewRefusalText);
    } else if (h.message[0] != '\0') {
      put(buffer, capacity, "exec error: %s", h.message);
    } else {
      put(buffer, capacity, "exec error: %s \xe2\x80\x94 %s",
          is_known_error_code(static_cast<uint32_t>(-r)) ? error_name(code) : "unknown", last_error_message_impl(&h));
    }
  }
  return r;
}

int32_t ddl_exec_text(DatabaseHandle* handle, const char* text, int32_t length) {
  if (!handle_valid(handle)) return kInvalid;
  DatabaseHandle& h = *handle;
  h.message[0] = '\0';
  h.last_error = 0;
  clear_thread_last_error();
  if (text == nullptr) return store_error(&h, ErrorCode::invalid_argument, nullptr);
  if (length < 0) length = static_cast<int32_t>(strnlen(text, 0x7FFFFFFF));
  if (length == 0) return store_error(&h, ErrorCode::invalid_argument, "empty DSL string");
  // Only a schema statement: a read or a row statement is no business of this call.
  Parser parser;
  parser_setup(&parser, text, static_cast<size_t>(length));
  parser_start(&parser);
  skip_newlines(&parser);
  Statement statement{};
  const bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
  const bool schema = parsed && statement.kind == StatementKind::ddl;
  free_statement(&statement);
  if (parsed && !schema) {
    return store_error(&h, ErrorCode::not_ddl,
                       "zeq_ddl_exec runs schema statements; other statements go to zeq_dsl_exec");
  }
  const int32_t r = dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  return r < 0 ? r : 0;
}

int32_t view_create_call(DatabaseHandle* handle, const char* name, const char* body) {
  if (!handle_valid(handle)) return kInvalid;
  if (name == nullptr || body == nullptr || name[0] == '\0' || body[0] == '\0' || !one_word(name)) {
    return store_error(handle, ErrorCode::invalid_argument, nullptr);
  }
  const size_t capacity = std::strlen(name) + std::strlen(body) + 16;
  char* text = static_cast<char*>(mem_alloc(capacity));
  if (text == nullptr) return store_error(handle, ErrorCode::out_of_memory, nullptr);
  const int n = std::snprintf(text, capacity, "view/create %s [%s]", name, body);
  const int32_t r = run_built(handle, text, n, capacity);
  mem_free(text);
  return r;
}

int32_t view_rename_call(DatabaseHandle* handle, const char* old_name, const char* new_name) {
  if (!handle_valid(handle)) return kInvalid;
  if (old_name == nullptr || new_name == nullptr || old_name[0] == '\0' || new_name[0] == '\0' || !one_word(old_name) ||
      !one_word(new_name)) {
    return store_error(handle, ErrorCode::invalid_argument, nullptr);
  }
  char text[256];
  const int n = std::snprintf(text, sizeof(text), "view/rename %s %s", old_name, new_name);
  return run_built(handle, text, n, sizeof(text));
}

int32_t view_drop_call(DatabaseHandle* handle, const char* name) {
  if (!handle_valid(handle)) return kInvalid;
  if (name == nullptr || name[0] == '\0' || !one_word(name)) {
    return store_error(handle, ErrorCode::invalid_argument, nullptr);
  }
  char text[192];
  const int n = std::snprintf(text, sizeof(text), "view/drop %s", name);
  return run_built(handle, text, n, sizeof(text));
}

int32_t dsl_validate_impl(DatabaseHandle* handle, const char* text, int32_t length, char* message,
                          int32_t message_capacity, char* hint, int32_t hint_capacity) {
  if (message != nullptr && message_capacity > 0) message[0] = '\0';
  if (hint != nullptr && hint_capacity > 0) hint[0] = '\0';
  if (!handle_valid(handle) || text == nullptr) {
    put(message, message_capacity, "invalid argument");
    return handle_valid(handle) ? store_error(handle, ErrorCode::invalid_argument, nullptr) : kInvalid;
  }
  DatabaseHandle& h = *handle;
  if (length < 0) length = static_cast<int32_t>(strnlen(text, 0x7FFFFFFF));
  if (length == 0) {
    put(message, message_capacity, "empty DSL string");
    return store_error(&h, ErrorCode::invalid_argument, "empty DSL string");
  }
  if (read_held_on_thread(&h)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  TextCopy copy(text, length);
  if (copy.text == nullptr) return store_error(&h, ErrorCode::out_of_memory, nullptr);
  char scratch[2];
  const bool has_message = message != nullptr && message_capacity > 1;
  char hint_scratch[2];
  const bool has_hint = hint != nullptr && hint_capacity > 0;
  const int32_t r = diagnose_locked(h, copy.text, has_message ? message : scratch,
                                    has_message ? static_cast<size_t>(message_capacity) : sizeof(scratch), 1,
                                    has_hint ? hint : hint_scratch,
                                    has_hint ? static_cast<size_t>(hint_capacity) : sizeof(hint_scratch));
  if (!has_message && message != nullptr && message_capacity > 0) message[0] = '\0';
  if (r < 0) h.last_error = -r;
  return r;
}

int32_t completions_with_database(DatabaseHandle* handle, const char* text, int32_t length, int32_t cursor,
                                  CompletionItem* items, int32_t capacity, int32_t* replace_start,
                                  int32_t* replace_length) {
  if (!handle_valid(handle)) {
    return collect_completions(nullptr, text, length, cursor, items, capacity, replace_start, replace_length);
  }
  DatabaseHandle& h = *handle;
  if (read_held_on_thread(&h)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  exclusive_enter(h);
  handle_enter_call(h);
  SchemaProvider provider = make_schema_provider(h);
  const int32_t r = collect_completions(&provider, text, length, cursor, items, capacity, replace_start,
                                        replace_length);
  handle_leave(h);
  handle_lock_release(h);
  return r;
}

}  // namespace zeq
