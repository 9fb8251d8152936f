// Statement forms and verbs whose grammar is not part of this build yet:
// insert, delete, change, into, the schema families, diff, attach, append,
// reduce, group and pivot. Each refuses with 80001 (`unsupported`) at its
// word; a verb frees the pipeline it was handed. The dispatch in
// statement.cpp and parse_query.cpp already routes to these entry points,
// so their real parsers replace this file without touching the callers.
#include "lang/parser.h"
#include "lang/statement.h"

namespace zeq {

namespace {

bool refuse_statement(Parser* p) {
  parser_fail(p, ErrorCode::unsupported);
  return false;
}

ExprNode* refuse_verb(Parser* p, ExprNode* input) {
  free_expr_tree(input);
  parser_fail(p, ErrorCode::unsupported);
  return nullptr;
}

}  // namespace

bool parse_insert_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_delete_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_change_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_into_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_table_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_index_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_database_statement(Parser* p, Statement*) { return refuse_statement(p); }
bool parse_body_statement(Parser* p, Statement*, DdlOp) { return refuse_statement(p); }
bool parse_watch_statement(Parser* p, Statement*) { return refuse_statement(p); }

ExprNode* parse_diff_source(Parser* p) {
  parser_fail(p, ErrorCode::unsupported);
  return nullptr;
}

ExprNode* parse_attach_verb(Parser* p, ExprNode* input) { return refuse_verb(p, input); }
ExprNode* parse_append_verb(Parser* p, ExprNode* input) { return refuse_verb(p, input); }
ExprNode* parse_reduce_verb(Parser* p, ExprNode* input) { return refuse_verb(p, input); }
ExprNode* parse_group(Parser* p, ExprNode* input) { return refuse_verb(p, input); }
ExprNode* parse_pivot(Parser* p, ExprNode* input) { return refuse_verb(p, input); }

}  // namespace zeq
