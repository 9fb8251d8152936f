// Links and unique-group exports: pairs added, removed and listed, a link
// column's limit, a fill by key, a table's composite unique group set,
// cleared and read, and the stored views scanned.
#include <cstring>

#include "api/export_frame.h"
#include "exec/link_bodies.h"
#include "handle/handle_lock.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

static_assert(sizeof(ZeqLinkFillSummary) == 56);
static_assert(offsetof(ZeqLinkFillSummary, capped) == 48);
static_assert(sizeof(ZeqLinkFillSummary) == sizeof(zeq::LinkFillSummary));

namespace {

int32_t answer(zeq::Status s) { return s.ok() ? 0 : -static_cast<int32_t>(s.code); }

bool reads_here(ZeqDb* db) {
  DatabaseHandle* h = zeq::as_handle(db);
  return zeq::handle_valid(h) && zeq::read_held_on_thread(h);
}

constexpr int32_t kBadArgument = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);

template <class Body>
int32_t write_call(ZeqDb* db, Body body) {
  if (reads_here(db)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) { return body(h); });
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_add_link(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                             int64_t target_id) {
  return write_call(db, [&](DatabaseHandle& h) {
    if (table == nullptr || link_column == nullptr || source_id < 0 || target_id < 0) return kBadArgument;
    return answer(
        zeq::add_link_body(h, table, link_column, static_cast<uint64_t>(source_id), static_cast<uint64_t>(target_id)));
  });
}

ZEQ_API int32_t zeq_remove_link(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                                int64_t target_id) {
  return write_call(db, [&](DatabaseHandle& h) {
    if (table == nullptr || link_column == nullptr || source_id < 0 || target_id < 0) return kBadArgument;
    return answer(zeq::remove_link_body(h, table, link_column, static_cast<uint64_t>(source_id),
                                        static_cast<uint64_t>(target_id)));
  });
}

ZEQ_API int32_t zeq_get_links(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                              uint64_t* out_ids, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (table == nullptr || link_column == nullptr || source_id < 0 || capacity <= 0 || out_ids == nullptr) {
      return kBadArgument;
    }
    zeq::Outcome<uint32_t> r = zeq::get_links_body(h, table, link_column, static_cast<uint64_t>(source_id),
                                                   static_cast<uint32_t>(capacity), out_ids);
    return r.status.ok() ? static_cast<int32_t>(r.value) : answer(r.status);
  });
}

ZEQ_API int32_t zeq_get_link_max_count(ZeqDb* db, const char* table, const char* link_column, uint16_t* out_max) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (table == nullptr || link_column == nullptr || out_max == nullptr) return kBadArgument;
    return answer(zeq::link_max_count_body(h, table, link_column, out_max));
  });
}

ZEQ_API int32_t zeq_link_fill(ZeqDb* db, const char* table, const char* link_column, const char* key_column,
                              const char* target_key_column, int32_t mode, ZeqLinkFillSummary* out_summary) {
  return write_call(db, [&](DatabaseHandle& h) {
    if (table == nullptr || link_column == nullptr || key_column == nullptr || target_key_column == nullptr ||
        mode < 0 || mode > 3) {
      return kBadArgument;
    }
    zeq::LinkFillSummary summary;
    const zeq::Status s = zeq::link_fill_with_token(h, table, link_column, key_column, target_key_column,
                                                    static_cast<uint32_t>(mode), &summary, nullptr);
    if (s.ok() && out_summary != nullptr) std::memcpy(out_summary, &summary, sizeof summary);
    return answer(s);
  });
}

ZEQ_API int32_t zeq_set_unique_group(ZeqDb* db, const char* table, const char* const* columns, int32_t count) {
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::set_unique_group_body(h, table, columns, count)); });
}

ZEQ_API int32_t zeq_clear_unique_group(ZeqDb* db, const char* table) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_unique_group_body(h, table, nullptr, 0)); });
}

ZEQ_API int32_t zeq_get_unique_group(ZeqDb* db, const char* table, int32_t* out_columns, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (table == nullptr || capacity < 0 || (capacity > 0 && out_columns == nullptr)) return kBadArgument;
    zeq::Outcome<uint32_t> r = zeq::get_unique_group_body(h, table, static_cast<uint32_t>(capacity),
                                                          capacity > 0 ? out_columns : nullptr);
    return r.status.ok() ? static_cast<int32_t>(r.value) : answer(r.status);
  });
}

ZEQ_API int32_t zeq_views_scan(ZeqDb* db, ZeqViewCallback callback, void* user_data) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (callback == nullptr) return kBadArgument;
    zeq::Outcome<uint32_t> r = zeq::views_scan_impl(h, callback, user_data);
    return r.status.ok() ? static_cast<int32_t>(r.value) : answer(r.status);
  });
}

}  // extern "C"
