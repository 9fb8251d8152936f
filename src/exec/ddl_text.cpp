#include "exec/ddl_text.h"

#include "exec/dsl_schema_provider.h"
#include "exec/statement_errors.h"
#include "exec/statement_runners.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"

namespace zeq {

namespace {

int32_t fail_with(ErrorCode code, const char* message) {
  set_thread_last_error(code, "%s", message);
  return -static_cast<int32_t>(code);
}

}  // namespace

int32_t parse_and_exec_ddl(DatabaseHandle* handle, const char* text, uint32_t length, const SchemaProvider* provider,
                           uint8_t* before_apply) {
  if (before_apply != nullptr) *before_apply = 1;
  if (!handle_valid(handle) || text == nullptr || length == 0) {
    return fail_with(ErrorCode::invalid_argument, "");
  }
  Statement statement{};
  Parser parser;
  parser_init(&parser, text, length);
  char message[256] = {};
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    const ErrorCode code = parser.error_set && parser.error_code != ErrorCode::none ? parser.error_code
                                                                                    : ErrorCode::internal_error;
    format_parse_error(message, sizeof message, "parse error", &parser, text, length);
    free_statement(&statement);
    return fail_with(code, message);
  }
  skip_newlines(&parser);
  if (parser.current.kind != LexTokenKind::end) {
    format_trailing_input_error(message, sizeof message, "parse error", &parser, text, length);
    free_statement(&statement);
    return fail_with(ErrorCode::invalid_argument, message);
  }
  if (statement.kind != StatementKind::ddl) {
    free_statement(&statement);
    return fail_with(ErrorCode::not_ddl, "");
  }
  SchemaProvider own;
  if (provider == nullptr) {
    own = make_schema_provider(*handle);
    provider = &own;
  }
  ResolveResult resolved = resolve_statement(&statement, provider);
  if (resolved.code == ErrorCode::none) resolved = check_statement_limits(&statement);
  if (resolved.code != ErrorCode::none) {
    format_resolve_error(message, sizeof message, "resolve error", resolved);
    free_statement(&statement);
    return fail_with(resolved.code, message);
  }
  if (before_apply != nullptr) *before_apply = 0;
  Status applied;
  exec_ddl_statement(&applied, handle, statement.ddl);
  const uint8_t op = statement.ddl.op;
  free_statement(&statement);
  if (!applied.ok()) return -static_cast<int32_t>(applied.code);
  if ((op & 0xFC) != 8) handle->write.schema_changed = 1;
  return 0;
}

}  // namespace zeq
