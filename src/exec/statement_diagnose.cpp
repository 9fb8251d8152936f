/*
 * Takes a text through parsing, name resolution and the checks of its statement kind, and stops at
 * the first stage that fails. dsl_diagnose keeps the handle's last error in step with its answer,
 * so store_statement_error, which runs it over a text that has already failed, saves the earlier
 * code and puts it back. A plan is opened only to learn whether it can be, then closed at once.
 */
#include "exec/statement_diagnose.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "exec/computed_columns.h"
#include "exec/watch_statements_seam.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "query/query_run.h"

namespace zeq {
namespace {}  // namespace

int32_t dsl_diagnose(DatabaseHandle* handle, const char* text, int32_t length, char* message, size_t message_capacity,
                     int32_t plan, char* detail, size_t detail_capacity) {
  if (detail != nullptr && detail_capacity > 0) detail[0] = 0;
  if (message != nullptr && message_capacity >= 2) message[0] = 0;
  if (message_capacity < 2) message = nullptr;  // too small for any text: nothing is written
  // This exit leaves last_error alone, since the handle itself may be the invalid argument.
  if (!handle_valid(handle) || text == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Parser parser;
  parser_init(&parser, text, n);
  Statement statement{};
  // Frees the statement and stores the code without its sign: finish(-80001) leaves 80001 in
  // last_error and returns -80001, while finish(0) clears last_error. An exit after this point
  // that bypasses it must do both itself.
  auto finish = [&](int32_t code) {
    free_statement(&statement);
    h.last_error = code < 0 ? -code : 0;
    return code;
  };
  // error_set counts as a failure even when the parse returned true. Without a code of its own the
  // failure becomes internal_error, so it can't be answered as 0.
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    format_parse_error(message, message_capacity, "parse error", &parser, text, n);
    return finish(
        -static_cast<int32_t>(parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error));
  }
  // Newlines after the statement are accepted; any other token left over is refused.
  skip_newlines(&parser);
  if (parser.current.kind != LexTokenKind::end) {
    format_trailing_input_error(message, message_capacity, "parse error", &parser, text, n);
    return finish(-static_cast<int32_t>(ErrorCode::invalid_argument));
  }
  ResolveResult resolved;
  const int32_t prepared = prepare_resolved_statement(&h, &statement, &resolved);
  if (prepared < 0) {
    format_resolve_error(message, message_capacity, "resolve error", resolved);
    if (detail != nullptr && detail_capacity > 0 && resolved.subject != nullptr) {
      std::snprintf(detail, detail_capacity, "%s", resolved.subject);
    }
    return finish(prepared);
  }
  // The thread's message is used only when its code matches the failure at hand. Otherwise it may
  // belong to an earlier error, and the code's name is given instead.
  auto thread_text_or_name = [&](int32_t code) {
    if (thread_last_error().code == static_cast<uint32_t>(code)) {
      put_message(message, message_capacity, "%s", thread_last_error().message);
    } else {
      put_message(message, message_capacity, "%s", error_name_or_unknown(static_cast<ErrorCode>(code)));
    }
  };
  if (statement.kind == StatementKind::ddl) {
    const auto op = static_cast<DdlOp>(statement.ddl.op);
    if (op == DdlOp::watch_create) {
      // The validator answers a positive code, hence the negation in finish.
      const int32_t code = watch_create_validate(h, statement.ddl);
      if (code != 0) {
        thread_text_or_name(code);
        return finish(-code);
      }
    } else if (op == DdlOp::index_create || op == DdlOp::index_drop) {
      const Status checked = index_statement_check(h.database, statement.ddl);
      if (!checked.ok()) {
        thread_text_or_name(static_cast<int32_t>(checked.code));
        return finish(-static_cast<int32_t>(checked.code));
      }
    } else if (op == DdlOp::routine_create || op == DdlOp::report_create) {
      // No text is written on this failure, so the message stays empty as cleared at the start.
      if (!check_ddl_texts(statement.ddl)) return finish(-static_cast<int32_t>(ErrorCode::invalid_argument));
    } else if (op == DdlOp::view_create && statement.ddl.body.text != nullptr) {
      // check_view_body fills the message and answers a code that is already negative, so it is
      // passed on unchanged.
      const int32_t code = check_view_body(&h, statement.ddl.body.text, statement.ddl.body.length, nullptr, 0, message,
                                           message_capacity);
      if (code < 0) return finish(code);
    }
  } else if (plan == 1 && statement.pipeline != nullptr &&
             (statement.kind == StatementKind::read || statement.kind == StatementKind::change ||
              statement.kind == StatementKind::remove || statement.kind == StatementKind::into)) {
    ExecContext context;
    exec_context_init(&context, h);
    QueryRequest request;
    request.root = statement.pipeline;
    QueryRun* run = open_query_run(&request, &context, nullptr);
    if (run == nullptr) {
      close_query_run(run);
      put_message(message, message_capacity, "plan error: %s", error_name_or_unknown(ErrorCode::out_of_memory));
      return finish(-static_cast<int32_t>(ErrorCode::out_of_memory));
    }
    // The error is copied out first because the run must not be read once it is closed.
    const int32_t code = run->error;
    close_query_run(run);
    if (code != 0) {
      put_message(message, message_capacity, "plan error: %s", error_name_or_unknown(static_cast<ErrorCode>(code)));
      h.last_error = code;
      free_statement(&statement);
      return -code;
    }
  }
  return finish(0);
}

void store_statement_error(DatabaseHandle* handle, const char* text, int32_t length) {
  if (!handle_valid(handle) || text == nullptr) return;
  DatabaseHandle& h = *handle;
  // A diagnosis would need memory again for the copy, so a fixed text is stored instead.
  if (h.last_error == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    std::snprintf(h.message, sizeof h.message, "%s",
                  "out of memory: the statement could not be prepared; free memory (close cursors you no longer "
                  "need) and repeat it");
    return;
  }
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // dsl_diagnose empties h.message before it parses, which would destroy a text held in that
  // buffer; the copy keeps the input intact.
  char* copy = static_cast<char*>(mem_alloc(n + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text, n);
  copy[n] = 0;
  // The diagnosis overwrites last_error, and with 0 when it finds nothing wrong, as may happen for
  // a statement that failed only while running. Plan 0 also leaves plan errors out.
  const int32_t code = h.last_error;
  handle_enter_call(h);
  (void)dsl_diagnose(&h, copy, static_cast<int32_t>(n), h.message, sizeof h.message, 0, nullptr, 0);
  h.last_error = code;
  handle_leave(h);
  mem_free(copy);
}

}  // namespace zeq
