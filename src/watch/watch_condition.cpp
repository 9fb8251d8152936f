/*
 * Rebuilds a watch's compiled state from its stored texts. compile_watch sets the previous compile
 * aside and runs compile_fresh, which puts together one statement text, parses it, checks the
 * tree's shape, binds zone and literals, resolves, and then works out the column masks and
 * signatures. The order matters, since the column numbers and the table id are read from the
 * resolved tree. Each refusal goes through refuse and returns with enabled still 0; enabled
 * becomes 1 only after the last check. compile_watch then frees either the old compile or the new
 * one, so the entry ends up owning exactly one.
 */
#include "watch/watch_condition.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "eval/cell_tests.h"
#include "exec/dsl_schema_provider.h"
#include "exec/literal_settle.h"
#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "schema/column_types.h"
#include "table/change_capture.h"

namespace zeq {
namespace {

constexpr const char* kShapeMessage = "the condition is one where-block over the table's own row";

// Cuts the message to the size of error_text, its NUL included. It leaves enabled alone:
// compile_fresh has cleared it before the first refusal. The attribute lets the compiler check the
// arguments against the format.
__attribute__((format(printf, 3, 4))) Status refuse(WatchEntry& entry, ErrorCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(entry.error_text, sizeof entry.error_text, format, args);
  va_end(args);
  return status_of(code);
}

// Narrows the returned code only; compile_fresh words its message from the code before this
// mapping, so the cause stays readable there.
ErrorCode reported_or_invalid(ErrorCode code) { return is_reported_code(code) ? code : ErrorCode::watch_body_invalid; }

const char* message_or_unknown(ErrorCode code) {
  return is_known_error_code(code) ? error_message(code) : "unknown error";
}

// A read whose pipeline is a scan alone, or one where over a scan alone; the
// where stage, or null for the bare scan.
bool one_where_over_scan(const Statement& statement, bool with_condition, ExprNode** where) {
  *where = nullptr;
  // The pipeline's root is its last stage and input leads back towards the source. A condition
  // text that closes its bracket and adds a stage puts something other than a scan under the root,
  // and is refused here.
  const ExprNode* root = statement.pipeline;
  if (statement.kind != StatementKind::read || root == nullptr) return false;
  if (!with_condition) return root->kind == NodeKind::scan && root->input == nullptr;
  if (root->kind != NodeKind::where || root->left == nullptr) return false;
  const ExprNode* scan = root->input;
  if (scan == nullptr || scan->kind != NodeKind::scan || scan->input != nullptr) return false;
  *where = statement.pipeline;
  return true;
}

// Only for a statement that one_where_over_scan has accepted: the root is not tested for null
// here.
const ExprNode* scan_of(const Statement& statement) {
  const ExprNode* root = statement.pipeline;
  return root->kind == NodeKind::scan ? root : root->input;
}

bool is_window_function(uint16_t function) {
  switch (static_cast<BuiltinFunction>(function)) {
    case BuiltinFunction::running_sum:
    case BuiltinFunction::moving_avg:
    case BuiltinFunction::moving_sum:
    case BuiltinFunction::row_number:
    case BuiltinFunction::rank:
    case BuiltinFunction::share:
    case BuiltinFunction::win_agg: return true;
    default: return false;
  }
}

// Visits the node's operands, arguments and arm results (the sub-nodes a
// one-row condition may have); stops at the first false.
template <typename Visit>
bool each_operand(const ExprNode* node, Visit&& visit) {
  // Absent operands are handed to visit as null, so every visitor has to accept a null node. The
  // pipeline links (input, subquery) are not followed.
  if (!visit(node->left) || !visit(node->right) || !visit(node->third)) return false;
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!visit(node->args.items[i])) return false;
  }
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    if (!visit(node->arms.items[i].result)) return false;
  }
  return true;
}

// Compares the enum's numbers, not its names: a kind inserted into NodeKind shifts what passes
// here, and a kind numbered outside these ranges is refused until it is added.
bool allowed_kind(NodeKind kind) {
  const auto k = static_cast<uint8_t>(kind);
  return (k >= 12 && k <= 30) || (k >= 32 && k <= 36) || k == 39 || k == 45 || k == 55 || k == 57 || k == 58 || k == 59;
}

}  // namespace

bool is_reported_code(ErrorCode code) {
  static constexpr uint32_t kReported[] = {0,     10001, 10002, 10003, 10004, 10005, 10007, 10008, 10010, 11101,
                                           11301, 11302, 11305, 11308, 11310, 11312, 11401, 11403, 11405, 11406,
                                           12804, 12805, 20001, 20004, 30002, 30005, 31701, 40002, 40003, 41201,
                                           50002, 60001, 70001, 80001, 80002, 81102, 81103, 90001};
  for (uint32_t c : kReported) {
    if (static_cast<uint32_t>(code) == c) return true;
  }
  return false;
}

// Walks the tree parent first and stops at the first node refused, so the message tells of that
// one. The message is a string literal, not to be freed, and is written only when the result is
// false. A null node passes.
bool check_one_row_condition(const ExprNode* node, const char** message) {
  if (node == nullptr) return true;
  switch (node->kind) {
    // An in over a plain list has no subquery and goes on to the check of its operands.
    case NodeKind::in:
      if (node->subquery != nullptr) {
        *message = "a sub-query reads other rows: a watch condition reads its own row only";
        return false;
      }
      break;
    case NodeKind::call:
      if (is_window_function(node->function)) {
        *message = "a window reads other rows: a watch condition reads its own row only";
        return false;
      }
      break;
    case NodeKind::clock:
      *message =
          "the clock (now, today, yesterday) would make a schedule, not an event: a watch condition reads its own "
          "row only";
      return false;
    case NodeKind::neighbour:
      *message = "prev/next read other rows: a watch condition reads its own row only";
      return false;
    case NodeKind::item_ref:
    case NodeKind::is_duplicate:
      *message = "a window reads other rows: a watch condition reads its own row only";
      return false;
    default:
      if (!allowed_kind(node->kind)) {
        *message = "not an expression over one row: a watch condition is a where-block";
        return false;
      }
  }
  return each_operand(node, [&](const ExprNode* child) { return check_one_row_condition(child, message); });
}

void bind_condition_zone(ExprNode* node, int32_t zone_minutes) {
  (void)set_thread_session_offset(zone_minutes);
  // The thread's zone is set before this return, so it changes even for a null tree.
  if (node == nullptr) return;
  TodayContext today;
  today_in_zone(&today, zone_minutes);
  normalize_ast_literals(node, &today);
}

// Adds to the mask without clearing it, and does nothing when the flag is already set, so the
// caller starts with mask 0 and flag false. Run it on a resolved tree, as it trusts node->column.
void condition_column_mask(const ExprNode* node, uint64_t* mask, bool* out_of_table) {
  if (node == nullptr || *out_of_table) return;
  if (node->kind == NodeKind::column_index || node->kind == NodeKind::column_name) {
    // A shift by 64 or more is undefined in C++, so such a column is flagged instead of being
    // given a bit.
    if (node->column >= kWatchMaxColumns) {
      *out_of_table = true;
      return;
    }
    *mask |= uint64_t{1} << node->column;
  }
  each_operand(node, [&](const ExprNode* child) {
    condition_column_mask(child, mask, out_of_table);
    return !*out_of_table;
  });
}

// A null text adds nothing. Bits are added name by name, so after a failure the mask may already
// hold the columns named before the unknown one; a caller should drop it then, as compile_fresh
// does.
Status parse_watch_columns(const TableRecord& table, const char* text, size_t length, uint64_t* mask, char* message,
                           size_t capacity) {
  size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (text != nullptr && i < length) {
    while (i < length && blank(text[i])) ++i;
    // Trailing blanks end here; without this the rest would be looked up as an empty name.
    if (i >= length) break;
    const size_t start = i;
    while (i < length && !blank(text[i])) ++i;
    char name[kWatchNameBytes] = {};
    const size_t n = i - start < kWatchNameBytes - 1 ? i - start : kWatchNameBytes - 1;
    std::memcpy(name, text + start, n);
    const ColumnLookup found = find_column_by_name(table, name);
    if (!found.found) {
      if (message != nullptr && capacity > 0) std::snprintf(message, capacity, "columns: no column named %s", name);
      return status_of(ErrorCode::column_not_found);
    }
    if (found.index < kWatchMaxColumns) *mask |= uint64_t{1} << found.index;
  }
  return status_ok();
}

// Frees whatever compile the entry still holds, then builds a new one. compile_watch nulls those
// pointers beforehand, so its old compile survives the call. After a refusal the entry may still
// own its statement text and bindings, which a later compile or compile_watch frees.
static Status compile_fresh(DatabaseHandle& h, WatchEntry& entry) {
  free_expr_tree(entry.compiled);
  entry.compiled = nullptr;
  entry.test.count = 0;
  free_computed_bindings(&entry.bindings);
  mem_free(entry.statement_text);
  entry.statement_text = nullptr;
  entry.enabled = 0;
  entry.error_text[0] = 0;
  entry.watched_column_count = 0;
  entry.column_mask = 0;
  entry.condition_mask = 0;

  if (entry.base_table[0] == 0) return refuse(entry, ErrorCode::watch_body_invalid, "the watch names no table");
  const bool with_condition = entry.condition != nullptr && entry.condition_length > 0;
  const size_t table_length = strnlen(entry.base_table, sizeof entry.base_table);
  // For table orders and condition "qty > 5" this is 5 + 6 + 8 + 7 + 1 = 27: " where [" starts at
  // 11, the condition at 19, the closing bracket is byte 26 and the NUL byte 27, which the
  // allocation adds.
  const size_t text_length = 5 + table_length + (with_condition ? 8 + entry.condition_length + 1 : 0);
  auto* text = static_cast<char*>(mem_alloc(text_length + 1));
  if (text == nullptr) return refuse(entry, ErrorCode::out_of_memory, "out of memory");
  std::memcpy(text, "from ", 5);
  std::memcpy(text + 5, entry.base_table, table_length);
  if (with_condition) {
    std::memcpy(text + 5 + table_length, " where [", 8);
    std::memcpy(text + 13 + table_length, entry.condition, entry.condition_length);
    text[text_length - 1] = ']';
  }
  text[text_length] = 0;
  // The entry owns the text from here on, so none of the returns below has to free it.
  entry.statement_text = text;

  Parser parser;
  parser_init(&parser, text, text_length);
  Statement statement{};
  // Frees the statement on every way out. A subtree that is to outlive this function must be
  // unhooked from the statement first, as is done with where->left at the end.
  struct Freer {
    Statement* statement;
    ~Freer() { free_statement(statement); }
  } freer{&statement};
  skip_newlines(&parser);
  const LexTokenKind first = parser.current.kind;
  bool parsed = first != LexTokenKind::end && first != LexTokenKind::separator && parse_statement(&parser, &statement);
  if (parsed) parsed = check_statement_line_end(&parser, &statement);
  if (!parsed) {
    // A parser that failed without noting an error is reported as malformed input.
    const ErrorCode code = parser.error_set ? parser.error_code : ErrorCode::malformed_input;
    return refuse(entry, reported_or_invalid(code), "the condition does not parse: %s", error_name_or_unknown(code));
  }
  ExprNode* where = nullptr;
  if (!one_where_over_scan(statement, with_condition, &where)) {
    return refuse(entry, ErrorCode::watch_body_invalid, "%s", kShapeMessage);
  }
  // Only one statement was parsed. A condition that closes the bracket itself and starts another
  // statement on a new line leaves tokens behind, and is refused here rather than half used.
  skip_newlines(&parser);
  if (parser.current.kind != LexTokenKind::end) {
    return refuse(entry, ErrorCode::watch_body_invalid, "the condition is one expression");
  }
  if (with_condition) {
    // Done before resolving, so that a sub-query or window is refused with this message and not
    // with some error of the resolver. The shape check has made sure that where->left is not null.
    const char* message = nullptr;
    if (!check_one_row_condition(where->left, &message)) {
      return refuse(entry, ErrorCode::watch_body_invalid, "%s", message);
    }
  }
  // Without a commit hook the zone offset is 0. The same value is stored as compiled_zone below.
  const int32_t zone = h.database.commit_hook != nullptr ? h.database.commit_hook->zone_minutes : 0;
  bind_condition_zone(statement.pipeline, zone);

  SchemaProvider provider = make_schema_provider(h);
  const ResolveResult resolved = resolve_and_check(&statement, &provider);
  if (resolve_failed(resolved)) {
    // The resolver's own message is preferred, then the name it stumbled on; with neither, the
    // code's text stands alone without a colon.
    const char* detail = resolved.message[0] != 0                                  ? resolved.message
                         : resolved.subject != nullptr && resolved.subject[0] != 0 ? resolved.subject
                                                                                   : nullptr;
    return refuse(entry, reported_or_invalid(resolved.code), "%s%s%s", message_or_unknown(resolved.code),
                  detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
  }
  // Resolving works on the statement in place, so the shape is tested again and where fetched anew
  // before its parts are used.
  if (!one_where_over_scan(statement, with_condition, &where)) {
    return refuse(entry, ErrorCode::watch_body_invalid, "%s", kShapeMessage);
  }
  const ExprNode* scan = scan_of(statement);
  const TableRecord* table = scan->table > 0 ? schema_table_by_id(h.database.schema, static_cast<uint16_t>(scan->table))
                                             : nullptr;
  if (table == nullptr) return refuse(entry, ErrorCode::table_not_found, "no table named %s", entry.base_table);
  const int name_length = static_cast<int>(strnlen(table->name, sizeof table->name));
  const ColumnLookup id = find_id_column(*table);
  if (!id.found) {
    return refuse(entry, ErrorCode::watch_needs_id, "the table %.*s has no id column: a watch names its rows by id",
                  name_length, table->name);
  }
  if (table->id_rule == kIdRuleNone) {
    return refuse(entry, ErrorCode::watch_needs_id,
                  "the id of %.*s has no rule: switch it with table/extend %.*s [id: number [autoincrement]] (or "
                  "[id: number]) so the engine keeps it unique",
                  name_length, table->name, name_length, table->name);
  }

  // Binding comes before the mask is collected, because a computed column left in the mask is
  // refused by the loop below.
  uint64_t mask = 0;
  if (with_condition) {
    const Status bound = bind_computed_columns(&where->left, h.database, table->id, &entry.bindings);
    if (!bound.ok()) {
      return refuse(entry, bound.code, "a computed column of the condition: %s", message_or_unknown(bound.code));
    }
    bool out_of_table = false;
    condition_column_mask(where->left, &mask, &out_of_table);
    if (out_of_table)
      return refuse(entry, ErrorCode::column_not_found, "a column of the condition is out of the table");
  }
  // Taken before the listed columns join, so it stays a subset of column_mask. If the condition
  // reads column 2 and the list names 0 and 5, condition_mask is 4 and mask becomes 37.
  const uint64_t condition_mask = mask;
  // A list adds to the condition's columns. A condition without a list watches its own columns
  // alone, so a change elsewhere in a row that still matches gives no event. With neither, the
  // plain columns are watched.
  if (entry.columns != nullptr && entry.columns_length > 0) {
    char message[kWatchErrorBytes] = {};
    const Status listed = parse_watch_columns(*table, entry.columns, entry.columns_length, &mask, message,
                                              sizeof message);
    if (!listed.ok()) return refuse(entry, listed.code, "%s", message);
  } else if (!with_condition) {
    // Computed columns and links (type 0) are passed over here, since the loop below would refuse
    // the whole watch for them.
    for (uint16_t c = 0; c < table->column_count && c < kWatchMaxColumns; ++c) {
      const ColumnRecord& column = table->columns[c];
      if ((column.flags & kColumnFlagComputed) == 0 && column.type != 0) mask |= uint64_t{1} << c;
    }
  }
  // Goes through the bits from low to high, which keeps watched_columns ascending: mask 37 gives
  // columns 0, 2, 5 and count 3. The entry's own count stays 0 until the loop is through, so a
  // refusal midway leaves no half list in use.
  uint16_t count = 0;
  for (uint16_t k = 0; k < kWatchMaxColumns; ++k) {
    if ((mask >> k & 1) == 0) continue;
    if (k >= table->column_count)
      return refuse(entry, ErrorCode::column_not_found, "a column of the condition is gone");
    const ColumnRecord& column = table->columns[k];
    const int column_length = static_cast<int>(strnlen(column.name, sizeof column.name));
    if ((column.flags & kColumnFlagComputed) != 0) {
      return refuse(entry, ErrorCode::watch_body_invalid,
                    "columns: names the computed column %.*s — name the columns of its formula", column_length,
                    column.name);
    }
    if (column.type == 0) {
      return refuse(entry, ErrorCode::watch_body_invalid,
                    "columns: names the link %.*s — a link is not a value of the row", column_length, column.name);
    }
    entry.watched_columns[count] = k;
    // Ties the slot to the column as it is now; when it no longer matches at commit, the watch
    // gets an "all" event instead of being judged row by row.
    entry.column_signatures[count] = column_signature(column);
    ++count;
  }
  entry.watched_column_count = count;
  entry.column_mask = mask;
  entry.condition_mask = condition_mask;
  entry.table_id = table->id;
  entry.compiled_schema_version = h.database.schema.version;
  entry.compiled_zone = zone;
  if (with_condition) {
    // The tree moves from the statement to the entry; the null that follows keeps the Freer from
    // freeing it. entry.test points into this tree, so both must be replaced together.
    entry.compiled = where->left;
    where->left = nullptr;
    // Bound formulas are not cells of the row: those conditions take the
    // evaluator every time.
    if (entry.bindings.count == 0 && !compile_cell_test(entry.compiled, *table, &entry.test)) entry.test.count = 0;
  }
  entry.enabled = 1;
  return status_ok();
}

Status compile_watch(DatabaseHandle& h, WatchEntry& entry) {
  // A recompile that runs out of memory keeps what compiled before, so that
  // a watch never goes dark for want of memory: the column signatures its
  // evaluation checks keep an outdated compile from reading moved columns.
  WatchEntry kept = entry;
  // kept is a shallow copy, so until these pointers are cleared both records name the same memory,
  // and compile_fresh would free the old compile. The condition and columns texts stay shared:
  // neither function frees them.
  entry.compiled = nullptr;
  entry.test.count = 0;
  entry.statement_text = nullptr;
  entry.bindings = FormulaTextList{};
  // A refused allocation deep in the parser or resolver may come back under another code; a count
  // that moved during the failed compile shows it.
  const uint64_t refusals = memory_budget().refusals.load(std::memory_order_relaxed);
  const Status status = compile_fresh(h, entry);
  const bool refused = status.code == ErrorCode::out_of_memory ||
                       (!status.ok() && memory_budget().refusals.load(std::memory_order_relaxed) != refusals);
  // The new state is dropped only when memory was refused and the old compile was enabled. In all
  // other cases the old one goes, also when the new texts are plainly invalid, so a bad condition
  // does not keep running in its former version.
  WatchEntry& dropped = refused && kept.enabled == 1 ? entry : kept;
  free_expr_tree(dropped.compiled);
  free_computed_bindings(&dropped.bindings);
  mem_free(dropped.statement_text);
  // Has to follow the frees, as dropped refers to entry itself. The copy brings back the old
  // masks, texts and enabled = 1, yet the failing status is still returned: read entry.enabled to
  // learn whether the watch is live.
  if (&dropped == &entry) entry = kept;
  return status;
}

}  // namespace zeq
