// Statement: one parsed ZEQ statement. parse_statement fills it, the resolver
// binds it in place, execution runs it and free_statement releases it.
//
// The record owns its pipeline tree, its items with their trees, its insert
// rows and the owned parts of its DDL payload (see ddl_spec.h). It BORROWS the
// statement text: string literals without escapes, view bodies, watch
// conditions and column lists, index-key names and notes and computed
// formulas point into it. The text must stay alive and unchanged until the
// statement has been freed.
//
// A block insert is handed out in batches of the parser's insert batch size:
// parse_next_insert_batch reads on from the same parser, so the parser and
// the text both stay alive until the last batch has been taken.
//
// A record is a plain value: keep it on the stack or in an array; parse_statement
// clears it first; free_statement may be called on a cleared, half-built or
// already freed record. One thread at a time.
//
// A program holds several statements, one per line: the caller skips newline
// and separator tokens between them (a separator ends a transaction) and after
// each one calls check_statement_line_end, which refuses a next statement
// that starts on the line where this one ended (12112).
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/parse/ddl_spec.h"
#include "lang/parse/parser_state.h"

namespace zeq {

enum class StatementKind : uint8_t {
  read = 0,
  change = 1,
  remove = 2,  // delete
  into = 3,
  insert = 4,
  noop = 5,
  ddl = 6,
};

enum class InsertMode : uint8_t { insert = 0, upsert = 1, ignore_duplicates = 2 };
// "insert", "insert/upsert", "insert/ignore-duplicates"; null past the last.
const char* insert_mode_name(uint8_t mode);

enum class DeleteMode : uint8_t { restrict_rows = 0, cascade = 1, detach = 2 };

constexpr size_t kSubNameBytes = 65;

// A named expression: a set-word of insert and change.
struct StatementItem {
  char name[kNameBytes];
  ExprNode* expression;
  int16_t column;                // -1 until resolution binds the name
  char sub_name[kSubNameBytes];  // the table word of `t.col: value`; empty otherwise
};

struct InsertRow {
  StatementItem* items;  // null for an empty row
  uint16_t count;
};

struct Statement {
  StatementKind kind;
  ExprNode* pipeline;
  int16_t target_table;  // set by resolution
  StatementItem* items;
  uint16_t item_count;
  bool change_all;
  uint8_t delete_mode;  // DeleteMode
  bool delete_all;
  char target_name[kNameBytes];
  InsertRow* rows;
  uint32_t row_count;
  uint32_t rows_before_batch;
  bool more_rows;
  uint8_t insert_mode;  // InsertMode
  DdlSpec ddl;
};

// Parses one statement from the current token. False with an error stored, or
// false without one when the current token is a separator.
bool parse_statement(Parser* parser, Statement* statement);
void free_statement(Statement* statement);
// The next batch of a block insert whose more-rows flag is set: frees the
// rows handed out, counts them in rows_before_batch and parses up to the
// parser's insert batch size more. False when no rows remain, or with the
// parser's error stored (the statement then holds no rows).
bool parse_next_insert_batch(Parser* parser, Statement* statement);

// The same-line rule after a statement that parsed: false, with 12112 stored
// at the next token, when that token starts on the line where the statement
// ended (an insert whose rows continue in a later batch excepted).
bool check_statement_line_end(Parser* parser, const Statement* statement);

// Whether the token is a word that begins a statement; never reports to completion.
bool is_statement_start_word(const LexToken& token);

void free_statement_items(StatementItem* items, uint32_t count);
void free_insert_rows(InsertRow* rows, uint32_t count);

}  // namespace zeq
