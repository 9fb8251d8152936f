// Stand-ins for the resolution steps that modules of their own will hold: the
// items of change and insert, the columns of into from a diff, the two sides
// of diff and append, and the schema statements. Until then a statement that
// needs one is refused with 80001 and a subject naming what is missing, so
// that nothing runs half resolved. This file goes when those modules land.
#include "lang/resolve_internal.h"
#include "lang/resolver.h"

namespace zeq {

ResolveResult resolve_change_items(Statement* /*statement*/, uint16_t /*table*/, const SchemaProvider* /*provider*/) {
  return rr_fail(ErrorCode::unsupported, "the set words of change are not resolved yet");
}

ResolveResult resolve_change_items_after_attach(Statement* /*statement*/, const ResolveScope& /*scope*/,
                                                const SchemaProvider* /*provider*/) {
  return rr_fail(ErrorCode::unsupported, "the set words of change are not resolved yet");
}

ResolveResult resolve_insert_rows(Statement* /*statement*/, const SchemaProvider* /*provider*/) {
  return rr_fail(ErrorCode::unsupported, "the rows of insert are not resolved yet");
}

// Only a pipeline ending in a diff has columns to check, and diffs are refused below.
ResolveResult check_into_diff_columns(const Statement* /*statement*/) { return resolve_ok(); }

ResolveResult resolve_schema_statement(Statement* /*statement*/, const SchemaProvider* /*provider*/) {
  return rr_fail(ErrorCode::unsupported, "schema statements are not resolved yet");
}

ResolveResult resolve_two_sources(ExprNode* stage, const SchemaProvider* /*provider*/, ResolveScope* /*scope*/) {
  const bool append = stage->two_source && stage->two_source->append;
  return rr_fail(ErrorCode::unsupported, append ? "append is not resolved yet" : "diff is not resolved yet");
}

ResolveResult resolve_in_diff_output(ExprNode* node, const ResolveScope& /*scope*/) {
  return rr_fail(ErrorCode::column_not_found, node->name);
}

}  // namespace zeq
