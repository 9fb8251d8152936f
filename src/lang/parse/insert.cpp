// The literal insert: insert, insert/upsert and insert/ignore-duplicates with
// one row of set-words or a block of rows, the set-word list that change
// shares, and id lists of link columns. A block is parsed in batches of the
// parser's insert batch size, so that a statement of any length is never held
// whole: the executor calls parse_next_insert_batch after each batch, on the
// same parser, over the same text.
#include <cstring>

#include "core/ast_alloc.h"
#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"
#include "lang/parse/refinements.h"
#include "lang/parse/statement.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

const char kIdListMessage[] = "a list names the targets of a link column by their ids: x_link: [1 2 3]";
const char kIdsCouldNotGrow[] = "a list of ids could not grow (out of memory, or more than 65535)";

constexpr uint32_t kFirstRowCapacity = 16;
constexpr uint32_t kFirstIdCapacity = 64;

// One set-word while its row is read; names stay spans of the text until the
// row is copied into its exact block.
struct PendingSetWord {
  ExprNode* value;
  const char* name;
  uint32_t name_length;
  const char* table;
  uint32_t table_length;
};

uint32_t token_bytes(const LexToken& t) { return t.length > 0 ? static_cast<uint32_t>(t.length) : 0; }

bool reserved_name(const LexToken& t) { return !token_is_cursor_word(t) && is_reserved_word(t); }

void free_pending(PendingSetWord* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) free_expr_tree(words[i].value);
}

// 40002 with a message of its own (an out-of-memory error otherwise carries none).
void fail_out_of_memory_with(Parser* p, const char* message) {
  bool had = p->error_set && p->error_code == ErrorCode::out_of_memory;
  parser_out_of_memory(p);
  if (!had) p->error_message = message;
}

// Looks past the '[' on copies of the lexer (and of the completion cursor):
// only newlines and integers before the ']' make an id list. In a completion
// parse an empty word at the cursor stands for the id or ']' still to come.
bool value_is_id_list(Parser* p) {
  if (p->error_set) return false;
  Lexer saved_lexer = p->lexer;
  CompletionCursor saved_cursor{};
  if (p->completion) saved_cursor = *p->completion;
  LexToken t;
  do {
    t = p->completion ? lex_next_token_to_cursor(p) : lex_next_token(&p->lexer);
  } while (t.kind == LexTokenKind::newline || t.kind == LexTokenKind::int_number);
  bool at_cursor = p->completion && t.kind == LexTokenKind::word && t.length == 0 && p->completion->reached &&
                   t.text == p->completion->word;
  p->lexer = saved_lexer;
  if (p->completion) *p->completion = saved_cursor;
  return t.kind == LexTokenKind::close_bracket || at_cursor;
}

bool literal_token(LexTokenKind kind) {
  switch (kind) {
    case LexTokenKind::int_number:
    case LexTokenKind::decimal:
    case LexTokenKind::string:
    case LexTokenKind::date:
    case LexTokenKind::datetime:
    case LexTokenKind::time:
    case LexTokenKind::blob: return true;
    default: return false;
  }
}

// Whether the token after a literal leaves it the whole value: the end of
// the row or a word that no expression level takes as an operator.
bool ends_lone_literal(const LexToken& t) {
  if (t.kind == LexTokenKind::close_bracket || t.kind == LexTokenKind::newline || t.kind == LexTokenKind::end) {
    return true;
  }
  if (t.kind != LexTokenKind::word) return false;
  static constexpr const char* kOperatorWords[] = {"or", "and", "not", "between", "within", "near", "inside", "in"};
  for (const char* word : kOperatorWords) {
    if (token_text_is(t, word)) return false;
  }
  return true;
}

// A set-word's value. Most values of a long insert are one literal: it is
// read straight from the token, and only when an operator follows is the
// value read again as a whole expression from the same place.
ExprNode* parse_set_word_value(Parser* p) {
  if (p->completion != nullptr || !literal_token(p->current.kind)) return parse_expression(p);
  const Lexer lexer = p->lexer;
  const LexToken current = p->current;
  const uint32_t previous_end_line = p->previous_end_line;
  const uint32_t previous_end_offset = p->previous_end_offset;
  const uint32_t peak = p->peak;
  ExprNode* value = nullptr;
  {
    LevelGuard level(p);
    if (!level.ok()) return nullptr;
    value = parse_primary(p);
  }
  if (value == nullptr || p->error_set || ends_lone_literal(p->current)) return value;
  free_expr_tree(value);
  p->lexer = lexer;
  p->current = current;
  p->previous_end_line = previous_end_line;
  p->previous_end_offset = previous_end_offset;
  p->peak = peak;
  return parse_expression(p);
}

bool copy_items(Parser* p, const PendingSetWord* words, uint32_t count, StatementItem** out) {
  auto* items = static_cast<StatementItem*>(ast_alloc(uint64_t{count} * sizeof(StatementItem)));
  if (!items) {
    parser_out_of_memory(p);
    return false;
  }
  std::memset(static_cast<void*>(items), 0, count * sizeof(StatementItem));
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(items[i].name, words[i].name, words[i].name_length);
    if (words[i].table_length) std::memcpy(items[i].sub_name, words[i].table, words[i].table_length);
    items[i].expression = words[i].value;
    items[i].column = -1;
  }
  *out = items;
  return true;
}

}  // namespace

bool parse_set_words(Parser* p, StatementItem** items_out, uint16_t* count_out, bool allow_qualified) {
  *items_out = nullptr;
  *count_out = 0;
  PendingSetWord words[kMaxSetWords];
  uint32_t count = 0;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      free_pending(words, count);
      return false;
    }
    if (reserved_name(p->current)) {
      parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
      free_pending(words, count);
      return false;
    }
    LexToken column = p->current;
    LexToken table{};
    parser_advance(p);
    if (allow_qualified && p->current.kind == LexTokenKind::dot) {
      parser_advance(p);
      mark_expected(p, Expect::word);
      if (p->current.kind != LexTokenKind::word) {
        parser_fail(p, ErrorCode::malformed_input);
        free_pending(words, count);
        return false;
      }
      table = column;
      column = p->current;
      parser_advance(p);
    }
    if (!expect_token(p, LexTokenKind::colon)) {
      free_pending(words, count);
      return false;
    }
    mark_expected(p, Expect::open_bracket);
    ExprNode* value = nullptr;
    if (p->current.kind == LexTokenKind::open_bracket && value_is_id_list(p)) {
      value = parse_id_list(p);
    } else {
      value = parse_set_word_value(p);
    }
    if (!value) {
      free_pending(words, count);
      return false;
    }
    uint32_t name_length = token_bytes(column);
    uint32_t table_length = table.kind == LexTokenKind::word ? token_bytes(table) : 0;
    ErrorCode refusal = ErrorCode::none;
    const LexToken* at = &column;
    if (count == kMaxSetWords) {
      refusal = ErrorCode::malformed_input;
      at = &p->current;
    } else if (name_length > kMaxNameLength || table_length > kMaxQualifierLength) {
      refusal = ErrorCode::invalid_identifier;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        if (ascii_fold_equal(words[i].name, words[i].name_length, column.text, name_length) &&
            ascii_fold_equal(words[i].table, words[i].table_length, table.text, table_length)) {
          refusal = ErrorCode::duplicate_setword;
          break;
        }
      }
    }
    if (refusal != ErrorCode::none) {
      parser_fail_at(p, refusal, *at);
      free_expr_tree(value);
      free_pending(words, count);
      return false;
    }
    words[count++] = PendingSetWord{value, column.text, name_length, table.text, table_length};
  }
  parser_advance(p);
  if (count == 0) return true;
  StatementItem* items = nullptr;
  if (!copy_items(p, words, count, &items)) {
    free_pending(words, count);
    return false;
  }
  *items_out = items;
  *count_out = static_cast<uint16_t>(count);
  return true;
}

ExprNode* parse_id_list(Parser* p) {
  parser_advance(p);
  ExprNode* list = new_expr_node(NodeKind::in);
  if (!list) {
    parser_out_of_memory(p);
    return nullptr;
  }
  // Ids are gathered in one growing block and handed to the node once, so a
  // long list is copied a logarithmic number of times, not once per id.
  Value* ids = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  auto fail = [&]() -> ExprNode* {
    free_values(count, ids);
    ast_free(ids);
    free_expr_tree(list);
    return nullptr;
  };
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::number);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind != LexTokenKind::int_number) {
      parser_fail_message(p,
                          p->current.kind == LexTokenKind::end ? ErrorCode::unterminated_block
                                                               : ErrorCode::malformed_input,
                          kIdListMessage);
      return fail();
    }
    // The id list reports its bound as its own failure to grow.
    if (count == kMaxIds) {
      fail_out_of_memory_with(p, kIdsCouldNotGrow);
      return fail();
    }
    LexToken token = p->current;
    ExprNode* literal = parse_int_literal(p);
    if (!literal) return fail();
    if (literal->value.kind != ValueKind::row_id) {
      // An integer past 2^63 - 1 becomes a number literal that keeps only its
      // text; as an id it would silently read as 0.
      free_expr_tree(literal);
      parser_fail_at(p, ErrorCode::malformed_input, token, kIdListMessage);
      return fail();
    }
    if (count == capacity) {
      uint32_t grown = capacity == 0 ? kFirstIdCapacity : capacity * 2;
      if (grown > kMaxIds) grown = kMaxIds;
      auto* block = static_cast<Value*>(ast_realloc(ids, uint64_t{grown} * sizeof(Value)));
      if (!block) {
        free_expr_tree(literal);
        fail_out_of_memory_with(p, kIdsCouldNotGrow);
        return fail();
      }
      ids = block;
      capacity = grown;
    }
    ids[count++] = literal->value;
    literal->value = Value{};
    free_expr_tree(literal);
  }
  if (count > 0 && !node_append_values(list, count, ids, true)) {
    fail_out_of_memory_with(p, kIdsCouldNotGrow);
    return fail();
  }
  ast_free(ids);
  parser_advance(p);
  return list;
}

bool parse_insert_rows(Parser* p, Statement* st, uint32_t limit) {
  st->rows = nullptr;
  st->row_count = 0;
  st->more_rows = false;
  InsertRow* rows = nullptr;
  uint32_t count = 0;
  uint64_t capacity = 0;
  auto fail = [&]() {
    free_insert_rows(rows, count);
    return false;
  };
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      break;
    }
    if (limit != 0 && count == limit) {
      st->more_rows = true;
      break;
    }
    mark_expected(p, Expect::open_bracket);
    if (p->current.kind != LexTokenKind::open_bracket) {
      parser_fail(p, ErrorCode::malformed_input);
      return fail();
    }
    LexToken open = p->current;
    parser_advance(p);
    InsertRow row{};
    if (!parse_set_words(p, &row.items, &row.count, false)) return fail();
    if (count == capacity) {
      uint64_t grown = capacity == 0 ? kFirstRowCapacity : capacity * 2;
      auto* block = static_cast<InsertRow*>(ast_realloc(rows, grown * sizeof(InsertRow)));
      if (!block) {
        free_statement_items(row.items, row.count);
        parser_fail_at(p, ErrorCode::out_of_memory, open);
        return fail();
      }
      rows = block;
      capacity = grown;
    }
    rows[count++] = row;
  }
  st->rows = rows;
  st->row_count = count;
  return true;
}

bool parse_next_insert_batch(Parser* p, Statement* st) {
  if (!st->more_rows) return false;
  st->rows_before_batch += st->row_count;
  free_insert_rows(st->rows, st->row_count);
  st->rows = nullptr;
  st->row_count = 0;
  st->more_rows = false;
  return parse_insert_rows(p, st, p->insert_batch_size);
}

bool parse_insert_statement(Parser* p, Statement* st) {
  LexToken verb = p->current;
  parser_advance(p);
  static constexpr RefinementWord kWords[] = {
      {"upsert", static_cast<uint8_t>(InsertMode::upsert)},
      {"ignore-duplicates", static_cast<uint8_t>(InsertMode::ignore_duplicates)},
  };
  uint8_t mode = static_cast<uint8_t>(InsertMode::insert);
  if (parse_refinement(p, RefinementRules{kWords}, &mode) == RefinementRead::failed) return false;
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (reserved_name(p->current)) {
    parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
    return false;
  }
  LexToken table = p->current;
  parser_advance(p);
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  skip_newlines(p);
  st->kind = StatementKind::insert;
  st->insert_mode = mode;
  if (token_bytes(table) > kMaxNameLength) {
    parser_fail_at(p, ErrorCode::invalid_identifier, table);
    return false;
  }
  std::memcpy(st->target_name, table.text, token_bytes(table));
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind == LexTokenKind::open_bracket) return parse_insert_rows(p, st, p->insert_batch_size);
  InsertRow row{};
  if (!parse_set_words(p, &row.items, &row.count, false)) return false;
  auto* rows = static_cast<InsertRow*>(ast_alloc(sizeof(InsertRow)));
  if (!rows) {
    free_statement_items(row.items, row.count);
    parser_fail_at(p, ErrorCode::out_of_memory, verb);
    return false;
  }
  rows[0] = row;
  st->rows = rows;
  st->row_count = 1;
  return true;
}

}  // namespace zeq
