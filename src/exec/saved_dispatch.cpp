/*
 * Routes parsed view, watch, zone, report and routine statements to the bodies that run them, and
 * draws listings as text boxes. The view and watch entries switch on the payload's op and send
 * whatever they don't name to one shared drawing helper, which renders the entries, boxes them
 * into the caller's buffer and answers their count. Zone display and the report and routine
 * changes pass straight through. Failures come back as negated codes.
 */
#include "exec/saved_dispatch.h"

#include "core/memory.h"
#include "exec/listings.h"
#include "exec/saved_statements.h"
#include "exec/watch_statements_seam.h"
#include "exec/zone_statements.h"
#include "text/listing_boxes.h"

namespace zeq {
namespace {

// Draws the entries, the saved-record box for report/list and routine/list,
// else one column under the header; the entry count, or the negated code.
int32_t draw_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  const char* header = nullptr;
  uint32_t count = 0;
  char* entries = render_listing_statement(handle, payload.op, payload.name, &header, &count);
  if (entries == nullptr) return -handle->last_error;
  const DdlOp op = static_cast<DdlOp>(payload.op);
  const bool records = op == DdlOp::report_list || op == DdlOp::routine_list;
  const BoxResult box = records ? render_saved_list_box(op == DdlOp::routine_list, entries, count, out, capacity)
                                : render_name_list_box(out, capacity, header, entries, count);
  const Status s = box.status;
  const bool cut = box.cut;
  // Only the status and the cut flag are kept from the box, so the entries can be freed once here
  // for the success and both failure returns below.
  mem_free(entries);
  if (!s.ok()) {
    // The thread's text is used only when its code equals this failure's; text left by a different
    // error would otherwise be stored with the wrong code.
    const bool thread_text = thread_last_error().code == static_cast<uint32_t>(s.code);
    return store_error(handle, s.code, "%s", thread_text ? thread_last_error().message : "");
  }
  // A cut listing is an error only where a buffer of at least one byte was given; without one the
  // count is still answered.
  if (cut && out != nullptr && capacity > 0) {
    return store_error(handle, ErrorCode::buffer_too_small, "%s: the listing does not fit the buffer",
                       ddl_op_name(payload.op));
  }
  return static_cast<int32_t>(count);
}

}  // namespace

int32_t ddl_view_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  switch (static_cast<DdlOp>(payload.op)) {
    case DdlOp::view_create: return ddl_view_create(handle, payload);
    case DdlOp::view_drop: return ddl_view_drop(handle, payload);
    case DdlOp::view_rename: return ddl_view_rename(handle, payload);
    default: return draw_listing(handle, payload, out, capacity);
  }
}

int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  const WatchServices* bodies = handle->services.watch;
  switch (static_cast<DdlOp>(payload.op)) {
    case DdlOp::watch_create:
    case DdlOp::watch_drop: {
      const bool create = payload.op == static_cast<uint8_t>(DdlOp::watch_create);
      // A missing service table and a missing entry in it both end as null, and so in the same
      // unsupported error below.
      auto body = bodies == nullptr ? nullptr : create ? bodies->create : bodies->drop;
      if (body == nullptr) {
        return store_error(handle, ErrorCode::unsupported, "%s: the watches are not in this build",
                           ddl_op_name(payload.op));
      }
      return body(*handle, payload);
    }
    default: return draw_listing(handle, payload, out, capacity);
  }
}

int32_t ddl_zone_show(DatabaseHandle* handle, char* out, uint32_t capacity) {
  return zone_display_text(handle, out, capacity);
}

int32_t ddl_saved_statement(DatabaseHandle* handle, const DdlPayload& payload) {
  return ddl_saved_body_statement(handle, payload);
}

}  // namespace zeq
