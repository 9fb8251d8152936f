// Stand-ins for the resolution of the items of change and insert, until their
// module lands: a statement that needs one is refused with 80001 and a subject
// naming what is missing, so that nothing runs half resolved.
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

}  // namespace zeq
