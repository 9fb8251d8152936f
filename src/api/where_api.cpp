// Delete, update and count by condition: the rows a host-built query tree
// chooses. From an accepted handle on, the call owns the tree and frees it
// on every outcome; the patches' value expressions stay the caller's.
#include "api/export_frame.h"
#include "calls/where_writes.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

static_assert(sizeof(ZeqFieldPatch) == 16);
static_assert(offsetof(ZeqFieldPatch, value) == 8);
static_assert(sizeof(ZeqFieldPatch) == sizeof(zeq::FieldPatch));
static_assert(offsetof(ZeqFieldPatch, value) == offsetof(zeq::FieldPatch, value));

namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
constexpr int32_t kWrongState = -static_cast<int32_t>(zeq::ErrorCode::wrong_state);

zeq::ExprNode* node_of(ZeqExpr* e) { return reinterpret_cast<zeq::ExprNode*>(e); }

// Runs the body with the tree under the export frame; a tree the body never
// got (a refused settle, a write inside this thread's own read) is freed.
template <class Result, class Body>
Result with_tree(ZeqDb* db, ZeqExpr* tree, ExportLock lock, Body body) {
  DatabaseHandle* h = zeq::as_handle(db);
  if (!zeq::handle_valid(h) || tree == nullptr) return kInvalid;
  zeq::ExprNode* held = node_of(tree);
  if (lock == ExportLock::exclusive && zeq::read_held_on_thread(h)) {
    zeq::free_expr_tree(held);
    return kWrongState;
  }
  const Result r = zeq::run_export(db, lock, [&](DatabaseHandle& handle) -> Result {
    zeq::ExprNode* taken = held;
    held = nullptr;
    return body(handle, taken);
  });
  zeq::free_expr_tree(held);
  return r;
}

}  // namespace

extern "C" {

ZEQ_API ZeqFieldPatch zeq_field_patch(uint32_t column, ZeqExpr* value) {
  ZeqFieldPatch patch{};
  patch.column = static_cast<uint16_t>(column & 0xFFFFu);
  patch.value = value;
  return patch;
}

ZEQ_API int32_t zeq_delete_where(ZeqDb* db, ZeqExpr* tree, uint8_t mode, uint64_t* total) {
  return with_tree<int32_t>(db, tree, ExportLock::exclusive, [&](DatabaseHandle& h, zeq::ExprNode* t) {
    return zeq::delete_where_impl(h, t, mode, total);
  });
}

ZEQ_API int32_t zeq_update_where(ZeqDb* db, ZeqExpr* tree, const ZeqFieldPatch* patches, uint16_t count,
                                 uint64_t* total) {
  return with_tree<int32_t>(db, tree, ExportLock::exclusive, [&](DatabaseHandle& h, zeq::ExprNode* t) {
    return zeq::update_where_impl(h, t, reinterpret_cast<const zeq::FieldPatch*>(patches), count, total);
  });
}

ZEQ_API int32_t zeq_update_where_simple(ZeqDb* db, ZeqExpr* tree, const uint16_t* columns, ZeqExpr* const* values,
                                        uint16_t count, uint64_t* total) {
  if (count == 0 || count > 64 || columns == nullptr || values == nullptr) {
    zeq::free_expr_tree(node_of(tree));
    return kInvalid;
  }
  ZeqFieldPatch patches[64];
  for (uint16_t i = 0; i < count; ++i) patches[i] = zeq_field_patch(columns[i], values[i]);
  return zeq_update_where(db, tree, patches, count, total);
}

ZEQ_API int64_t zeq_count_where(ZeqDb* db, ZeqExpr* tree) {
  return with_tree<int64_t>(db, tree, ExportLock::read,
                            [&](DatabaseHandle& h, zeq::ExprNode* t) { return zeq::count_where_impl(h, t); });
}

}  // extern "C"
