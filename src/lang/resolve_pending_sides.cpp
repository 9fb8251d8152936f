// Stand-ins for the resolution of diff and append sides, the columns of into
// from a diff, and the schema statements, until their modules land: a
// statement that needs one is refused with 80001 and a subject naming what is
// missing, so that nothing runs half resolved.
#include "lang/resolve_internal.h"
#include "lang/resolver.h"

namespace zeq {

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
