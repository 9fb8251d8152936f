/*
 * Runs one statement and draws its answer as a text table, into the caller's buffer or, on the
 * query path without one, to stdout. query_ascii_impl sends a table/fill to table_fill_call and
 * other text through zeq_dsl_query_impl, which locks the handle and lets dispatch choose between
 * the listing boxes and the query path. When that run fails, query_ascii_impl diagnoses the text
 * and leaves an explanation in the buffer and, where none was recorded yet, in the handle. A query
 * table that the buffer cuts is erased and answered with buffer_too_small.
 */
#include "calls/query_ascii.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/value.h"
#include "exec/dsl_schema_provider.h"
#include "exec/link_bodies.h"
#include "exec/listing_statements.h"
#include "exec/saved_dispatch.h"
#include "exec/statement_diagnose.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_runners.h"
#include "exec/watch_statements_seam.h"
#include "handle/handle_lock.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/resolver.h"
#include "text/listing_boxes.h"

namespace zeq {
namespace {

// Room for the diagnosis when the caller's buffer is missing or below 9 bytes.
constexpr uint32_t kScratchDiagnosis = 1024;

// Whether a rendered table ends with its row-count footer (and perhaps the
// preview note after it): a table the buffer cut has lost its footer.
bool table_is_whole(const char* text) {
  const size_t n = std::strlen(text);
  if (n == 0) return false;
  size_t end = n;
  const char* note = std::strstr(text, "\npreview: limited to ");
  // The end moves to just past the newline that closes the footer, so the note is left out of the
  // tests below.
  if (note != nullptr) end = static_cast<size_t>(note - text) + 1;
  if (end < 2 || text[end - 1] != '\n' || text[end - 2] != ')') return false;
  size_t start = end - 2;
  while (start > 0 && text[start - 1] != '\n') --start;
  unsigned rows = 0;
  char tail[32] = {};
  // Both fields must be read: "(3 rows)" gives 3 and "s)", "(1 row)" gives 1 and ")". A last line
  // that merely ends in a parenthesis fails.
  return std::sscanf(text + start, "(%u row%31[^\n]", &rows, tail) == 2;
}

const char* name_of_code(int32_t code) {
  return code > 0 && is_known_error_code(static_cast<uint32_t>(code)) ? error_name(static_cast<ErrorCode>(code))
                                                                      : "unknown";
}

// Writes nothing over a text already in the buffer, so callers can use it as a last resort. Nine
// bytes are the least that show something: seven for "error: ", one letter and the terminator. A
// longer name is cut to fit.
void put_error_name(char* buffer, int32_t capacity, int32_t code) {
  if (buffer != nullptr && capacity >= 9 && buffer[0] == '\0') {
    std::snprintf(buffer, static_cast<size_t>(capacity), "error: %s", name_of_code(code));
  }
}

void emit(char* buffer, int32_t capacity, const char* text) {
  if (buffer != nullptr && capacity > 0) {
    std::snprintf(buffer, static_cast<size_t>(capacity), "%s", text);
  } else {
    std::fputs(text, stdout);
  }
}

// Folds a box's failure code, its cut or its row count into one number. The cut text is erased so
// that a partial table is not read as a whole one.
int32_t box_answer(const BoxResult& box, char* buffer, int32_t capacity) {
  if (!box.status.ok()) return negated(box.status.code);
  if (box.cut) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return negated(ErrorCode::buffer_too_small);
  }
  return static_cast<int32_t>(box.rows);
}

bool is_saved_listing(DdlOp op) {
  switch (op) {
    case DdlOp::view_list:
    case DdlOp::view_info:
    case DdlOp::watch_list:
    case DdlOp::report_list:
    case DdlOp::report_info:
    case DdlOp::routine_list:
    case DdlOp::routine_info: return true;
    default: return false;
  }
}

// The view, watch, report and routine listings, drawn by the bodies that
// zeq_dsl_exec runs them through; a box the buffer cut leaves it empty.
int32_t saved_listing_box(DatabaseHandle& h, const DdlPayload& payload, char* target, uint32_t room) {
  int32_t r = 0;
  switch (static_cast<DdlOp>(payload.op)) {
    case DdlOp::view_list:
    case DdlOp::view_info: r = ddl_view_statement(&h, payload, target, room); break;
    case DdlOp::watch_list: r = ddl_watch_statement(&h, payload, target, room); break;
    default: r = draw_saved_listing(&h, payload, target, room); break;
  }
  if (r == negated(ErrorCode::buffer_too_small) && target != nullptr) target[0] = '\0';
  return r;
}

// Parses the text once to see whether it is a listing drawn here; other text, one that does not
// parse included, goes to the query path below, which is given the whole text again. The caller
// holds the read lock, and the text must end in a NUL.
int32_t dispatch(DatabaseHandle& h, const char* text, size_t n, char* buffer, int32_t capacity) {
  // The preview prefix is hidden from this parse alone; the query path still gets it with the
  // text.
  const uint32_t skip = preview_prefix_length(text);
  Parser parser;
  parser_setup(&parser, text + skip, n - skip);
  parser_start(&parser);
  skip_newlines(&parser);
  Statement statement{};
  const bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
  int32_t result = 0;
  bool query_path = true;
  if (parsed && statement.kind == StatementKind::ddl) {
    skip_newlines(&parser);
    const bool alone = parser.current.kind == LexTokenKind::end;
    const DdlOp op = static_cast<DdlOp>(statement.ddl.op);
    switch (op) {
      case DdlOp::database_zone_show:
        // With more text after it this statement stays on the query path, unlike the listings
        // below, which refuse trailing input here.
        if (alone) {
          query_path = false;
          char zone[16];
          format_tz_offset(h.database.header.zone_minutes, sizeof(zone), zone);
          char box[128];
          std::snprintf(box, sizeof(box), "+--------+\n| zone   |\n+--------+\n| %s |\n+--------+\n(1 row)\n", zone);
          emit(buffer, capacity, box);
          result = 1;
        }
        break;
      case DdlOp::view_list:
      case DdlOp::view_info:
      case DdlOp::watch_list:
      case DdlOp::report_list:
      case DdlOp::report_info:
      case DdlOp::routine_list:
      case DdlOp::routine_info:
      case DdlOp::table_list:
      case DdlOp::table_all:
      case DdlOp::table_system:
      case DdlOp::table_info: {
        query_path = false;
        if (!alone) {
          result = store_error(&h, ErrorCode::invalid_argument, "%s: unexpected trailing input",
                               ddl_op_name(statement.ddl.op));
          break;
        }
        SchemaProvider provider = make_schema_provider(h);
        const ResolveResult resolved = resolve_and_check(&statement, &provider);
        if (resolved.code != ErrorCode::none) {
          result = store_error(&h, resolved.code, nullptr);
          break;
        }
        const DdlSpec& spec = statement.ddl;
        const char* key = spec.has_sort != 0 ? spec.sort_column : nullptr;
        const bool out = buffer != nullptr && capacity > 0;
        char* target = out ? buffer : nullptr;
        const uint32_t room = out ? static_cast<uint32_t>(capacity) : 0;
        if (is_saved_listing(op)) {
          result = saved_listing_box(h, statement.ddl, target, room);
          break;
        }
        BoxResult box;
        if (op == DdlOp::table_info) {
          box = render_column_list_box(h.database, spec.name, target, room, key, spec.sort_desc != 0);
        } else {
          const TableListKind kind = op == DdlOp::table_all      ? TableListKind::all
                                     : op == DdlOp::table_system ? TableListKind::system
                                                                 : TableListKind::user;
          box = render_table_list_box(h.database.schema, target, room, kind, key, spec.sort_desc != 0);
        }
        result = box_answer(box, buffer, capacity);
        if (result < 0) store_error(&h, static_cast<ErrorCode>(-result), nullptr);
        break;
      }
      default: break;
    }
  }
  free_statement(&statement);
  if (!query_path) return result;
  ExecContext context;
  exec_context_init(&context, h);
  SchemaProvider provider = make_schema_provider(h);
  int32_t run_error = 0;
  if (buffer != nullptr && capacity > 0) {
    result = dsl_query_render_buffer(&context, &provider, text, buffer, static_cast<uint32_t>(capacity), &run_error,
                                     handle_zone_minutes(h));
    // A count of 0 or more is not taken as proof of a full table: the footer is looked for, and
    // without it the text is erased and the size error answered.
    if (result >= 0 && !table_is_whole(buffer)) {
      buffer[0] = '\0';
      result = negated(ErrorCode::buffer_too_small);
    }
  } else {
    result = dsl_query_print(&context, &provider, text, &run_error, handle_zone_minutes(h));
  }
  // A code the handle already holds is left alone, since storing it again with no text could lose
  // its message.
  if (result < 0 && h.last_error != -result) store_error(&h, static_cast<ErrorCode>(-result), nullptr);
  return result;
}

// table/fill answers with its link fill's report in place of a table; the
// names are resolved under a read, the fill takes the locks it needs.
int32_t table_fill_call(DatabaseHandle& h, const char* text, int32_t length, char* buffer, int32_t capacity) {
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // The copy adds the terminator that a text given by length may lack, and lives until the
  // statement parsed from it is freed.
  char* copy = static_cast<char*>(mem_alloc(n + 1));
  if (copy == nullptr) return store_error(&h, ErrorCode::out_of_memory, nullptr);
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  handle_enter_call(h);
  Parser parser;
  parser_setup(&parser, copy, n);
  parser_start(&parser);
  skip_newlines(&parser);
  Statement statement{};
  int32_t result = 0;
  read_lock(&h);
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    const ErrorCode code = parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error;
    h.last_error = static_cast<int32_t>(code);
    format_parse_error(h.message, sizeof h.message, "parse error", &parser, copy, n);
    result = negated(code);
  } else {
    skip_newlines(&parser);
    if (parser.current.kind != LexTokenKind::end) {
      h.last_error = static_cast<int32_t>(ErrorCode::invalid_argument);
      format_trailing_input_error(h.message, sizeof h.message, "parse error", &parser, copy, n);
      result = negated(ErrorCode::invalid_argument);
    } else {
      SchemaProvider provider = make_schema_provider(h);
      const ResolveResult resolved = resolve_and_check(&statement, &provider);
      if (resolved.code != ErrorCode::none) {
        format_resolve_error(h.message, sizeof h.message, "resolve error", resolved);
        h.last_error = static_cast<int32_t>(resolved.code);
        result = negated(resolved.code);
      }
    }
  }
  read_unlock(&h);
  // Still 0 just when the text parsed to its end and its names resolved. The fill reads the
  // statement, so that is freed only afterwards.
  if (result == 0) {
    const bool out = buffer != nullptr && capacity > 0;
    result = ddl_link_fill_exec(&h, statement.ddl, out ? buffer : nullptr, out ? static_cast<uint32_t>(capacity) : 0);
    // A failed fill that left no code in the handle is reported as an engine fault, so the caller
    // does not get a failure with nothing recorded.
    if (result < 0 && h.last_error == 0) result = report_engine_bug(&h, "zeq.c_api_query.ddl_link_fill_exec", __LINE__);
  }
  free_statement(&statement);
  handle_leave(h);
  mem_free(copy);
  return result;
}

}  // namespace

// Holds the read lock around the whole run and undoes the entry and the lock in reverse order. A
// negative length means the text ends at its NUL; an empty text is refused before any parse.
int32_t zeq_dsl_query_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer, int32_t capacity) {
  if (!handle_valid(handle)) return negated(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (text == nullptr) return store_error(&h, ErrorCode::invalid_argument, nullptr);
  read_lock(&h);
  handle_enter_call(h);
  int32_t result = 0;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0) {
    result = store_error(&h, ErrorCode::invalid_argument, "empty DSL string");
  } else {
    char* copy = static_cast<char*>(mem_alloc(n + 1));
    if (copy == nullptr) {
      result = store_error(&h, ErrorCode::out_of_memory, nullptr);
    } else {
      std::memcpy(copy, text, n);
      copy[n] = '\0';
      result = dispatch(h, copy, n, buffer, capacity);
      mem_free(copy);
    }
  }
  handle_leave(h);
  read_unlock(&h);
  return result;
}

QueryAsciiOutcome query_ascii_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                                   int32_t capacity) {
  QueryAsciiOutcome out;
  // An empty buffer later on means that nothing was written to it, which put_error_name and the
  // table/fill branch rely on.
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  if (handle_valid(handle)) {
    // Cleared so that a message found after the run was left by this call.
    handle->message[0] = '\0';
    clear_thread_last_error();
  }
  // A table/fill behind a preview prefix is not taken here and goes down the ordinary path.
  if (handle_valid(handle) && text != nullptr && !preview_prefix_length(text) && dsl_text_is_table_fill(text, length)) {
    const int32_t filled = table_fill_call(*handle, text, length, buffer, capacity);
    if (filled >= 0) {
      out.rows = filled;
      return out;
    }
    if (buffer != nullptr && capacity >= 9 && buffer[0] == '\0') {
      if (handle->last_error != 0) {
        put_error_name(buffer, capacity, handle->last_error);
      } else {
        std::snprintf(buffer, static_cast<size_t>(capacity), "error: %s", "link fill failed");
      }
    }
    out.code = static_cast<ErrorCode>(-filled);
    return out;
  }
  const int32_t r = zeq_dsl_query_impl(handle, text, length, buffer, capacity);
  if (r >= 0) {
    out.rows = r;
    return out;
  }
  out.code = static_cast<ErrorCode>(-r);
  // There is no diagnosis without a handle and a text to work on, nor for a short buffer, where
  // the size code alone is the answer.
  if (!handle_valid(handle) || text == nullptr || out.code == ErrorCode::buffer_too_small) {
    if (out.code != ErrorCode::buffer_too_small) put_error_name(buffer, capacity, -r);
    return out;
  }
  DatabaseHandle& h = *handle;
  char scratch[kScratchDiagnosis];
  const bool usable = buffer != nullptr && capacity >= 9;
  char* target = usable ? buffer : scratch;
  const size_t room = usable ? static_cast<size_t>(capacity) : sizeof(scratch);
  target[0] = '\0';
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  char* copy = static_cast<char*>(mem_alloc(n + 1));
  // Without memory for the diagnosis the failed run's own code is still answered, with just its
  // name in the buffer.
  if (copy == nullptr) {
    put_error_name(buffer, capacity, -r);
    return out;
  }
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  // Saved because the diagnosis works on the same handle: the code of the failed run must be the
  // one left there.
  const int32_t code = h.last_error;
  const bool had_message = h.message[0] != '\0';
  const bool thread_had = thread_last_error().code != 0;
  (void)dsl_diagnose(&h, copy + preview_prefix_length(copy), -1, target, room, 0, nullptr, 0);
  mem_free(copy);
  h.last_error = code;
  // The diagnosis becomes the handle's message just when neither the handle nor the thread had
  // one, so a text from the run itself is kept. It may come from the scratch, so a caller without
  // a usable buffer can still read it.
  if (target[0] != '\0' && !had_message && !thread_had) {
    const size_t kept = strnlen(target, kHandleMessageBytes - 1);
    std::memcpy(h.message, target, kept);
    h.message[kept] = '\0';
  }
  // Takes effect just when the diagnosis left the buffer empty.
  put_error_name(buffer, capacity, -r);
  return out;
}

}  // namespace zeq
