/*
 * Runs one schema statement from text and frames schema changes in a transaction.
 * parse_and_exec_ddl parses, resolves, checks limits and applies, and frees the statement on each
 * way out once parsing has begun. run_schema_call takes the schema clone, the writer lease and the
 * body in that order inside in_transaction. drop_table_impl joins the two: it checks the name,
 * builds the drop text and runs parse_and_exec_ddl as the frame's body.
 */
#include "exec/ddl_text.h"

#include <cstdio>

#include "exec/dsl_schema_provider.h"
#include "exec/statement_errors.h"
#include "exec/statement_ops.h"
#include "exec/statement_runners.h"
#include "handle/handle_lock.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "rows/own_transaction.h"
#include "schema/schema.h"
#include "storage/file_header.h"

namespace zeq {

namespace {

int32_t fail_with(ErrorCode code, const char* message) {
  set_thread_last_error(code, "%s", message);
  return -static_cast<int32_t>(code);
}

// Names spliced into a statement's text: nothing that would end or split it.
bool name_rule_ok(const char* name) {
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '[' || *p == ']' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') return false;
  }
  return true;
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
  // Declared out here because provider may point to it until resolving is done; inside the branch
  // it would be gone too early.
  SchemaProvider own;
  if (provider == nullptr) {
    own = make_schema_provider(*handle);
    provider = &own;
  }
  ResolveResult resolved = resolve_statement(&statement, provider);
  // Limits are checked only on a resolved statement, so the first error is the one reported.
  if (resolved.code == ErrorCode::none) resolved = check_statement_limits(&statement);
  if (resolved.code != ErrorCode::none) {
    format_resolve_error(message, sizeof message, "resolve error", resolved);
    free_statement(&statement);
    return fail_with(resolved.code, message);
  }
  if (before_apply != nullptr) *before_apply = 0;
  Status applied;
  exec_ddl_statement(&applied, handle, statement.ddl);
  // Copied out before free_statement, since the test below still needs it.
  const uint8_t op = statement.ddl.op;
  free_statement(&statement);
  if (!applied.ok()) return -static_cast<int32_t>(applied.code);
  // The mask clears the two low bits, so ops 8 to 11 leave schema_changed alone: 9 & 0xFC is 8,
  // while 12 & 0xFC is 12 and marks it.
  if ((op & 0xFC) != 8) handle->write.schema_changed = 1;
  return 0;
}

Status run_schema_call(DatabaseHandle& h, SchemaCallBody body, void* context, bool raise_version, bool restore) {
  // Cleared so that a message found at the end comes from this call, not from an earlier one with
  // the same code.
  clear_thread_last_error();
  Status s = in_transaction(h, [&]() -> Status {
    Status scope = schema_scope_ensure_clone(h.write.txn);
    if (!scope.ok()) return scope;
    const uint32_t owner = handle_lease_owner(h);
    Status lease = acquire_writer_lease(h.database.file, LeaseKind::setting, owner, 0);
    if (!lease.ok()) return lease;
    // Kept to see whether the body raised the version itself: 7 still at 7 becomes 8 below, while
    // a body that moved it to 8 gets no second step.
    const uint64_t version = h.database.schema.version;
    // The captureless callback has one pointer to work with, so body and context travel together
    // in this struct, which lives until the call returns.
    struct Call {
      SchemaCallBody body;
      void* context;
    } call{body, context};
    Status changed = restore ? exec_schema_change(
                                   &h,
                                   [](DatabaseHandle& handle, void* p) {
                                     auto* c = static_cast<Call*>(p);
                                     return c->body(handle, c->context);
                                   },
                                   &call)
                             : body(h, context);
    (void)release_writer_lease(h.database.file, owner);
    // The lease has been released by now, so a failed body does not keep it.
    if (!changed.ok()) return changed;
    if (raise_version && h.database.schema.version == version) ++h.database.schema.version;
    h.write.schema_changed = 1;
    return changed;
  });
  if (!s.ok() && thread_last_error().code == static_cast<uint32_t>(s.code) && thread_last_error().message[0] != 0) {
    store_error(&h, s.code, "%s", thread_last_error().message);
  }
  return s;
}

Status drop_table_impl(DatabaseHandle& h, const char* name, bool cascade) {
  if (name == nullptr || name[0] == 0) return status_of(ErrorCode::invalid_argument);
  if (pass_write_gate(&h) == GateResult::refused) {
    return status_of(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
  }
  if (name[0] == '_' || !name_rule_ok(name)) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = schema_table_by_name(h.database.schema, name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->kind != kTableKindOrdinary) return status_of(ErrorCode::invalid_argument);
  char text[96];
  // The longest text fits: 18 characters of table/drop-cascade, a blank, 64 of the name and the
  // terminator make 84 of the 96 bytes, so length counts exactly what was written.
  const int length = std::snprintf(text, sizeof text, "%s %.64s", cascade ? "table/drop-cascade" : "table/drop", name);
  struct Drop {
    const char* text;
    uint32_t length;
  } drop{text, static_cast<uint32_t>(length)};
  // The statement runner saves and restores for itself.
  return run_schema_call(
      h,
      [](DatabaseHandle& handle, void* p) {
        auto* d = static_cast<Drop*>(p);
        const int32_t r = parse_and_exec_ddl(&handle, d->text, d->length, nullptr, nullptr);
        return r < 0 ? status_of(static_cast<ErrorCode>(-r)) : status_ok();
      },
      &drop, true, false);
}

}  // namespace zeq
