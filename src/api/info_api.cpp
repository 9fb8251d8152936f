// Database info, versions, snapshot settings and fragmentation.
#include <cstring>

#include "api/export_frame.h"
#include "calls/catalog_figures.h"
#include "handle/handle_view.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

namespace {

// Reports header fields, version figures and fragmentation, and reads or changes the snapshot
// settings. The readers hold the handle's shared lock while they copy; the setters hold the
// exclusive one, which run_export refuses with wrong_state if the calling thread already holds a
// read. Arguments are tested inside the body, so on an open handle a refused one is recorded as
// the last error and passes through apply_sticky_abort.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

}  // namespace

extern "C" {

ZEQ_API void zeq_set_write_gate_timeout_ms(int32_t ms) { zeq::set_write_gate_timeout_ms(ms); }

ZEQ_API int32_t zeq_database_info(ZeqDb* db, ZeqDatabaseInfo* info) {
  return zeq::run_export(db, ExportLock::read, [info](DatabaseHandle& h) -> int32_t {
    if (info == nullptr) return kInvalid;
    // Clears the whole record first, so padding and any field not set below read as zero rather
    // than the host's old bytes.
    std::memset(info, 0, sizeof *info);
    const zeq::FileHeader& header = h.database.header;
    info->format_major = header.major_version;
    info->format_minor = header.minor_version;
    info->page_size = header.page_size;
    info->catalog_entries = header.catalog_entries;
    info->archive = header.archive_flag;
    info->header_byte_61 = header.carried_byte;
    // Reduced to 0 or 1, so the header's raw value is not exposed.
    info->commit_in_progress = header.commit_in_progress != 0 ? 1 : 0;
    info->file_id = header.file_id;
    info->origin_file_id = header.source_file_id;
    info->created = static_cast<uint64_t>(header.creation_time);
    info->last_commit = static_cast<uint64_t>(header.last_commit_time);
    info->commit_stamp = header.commit_stamp;
    return 0;
  });
}

ZEQ_API int32_t zeq_versions_info(ZeqDb* db, ZeqVersionsInfo* info) {
  return zeq::run_export(db, ExportLock::read, [info](DatabaseHandle& h) -> int32_t {
    if (info == nullptr) return kInvalid;
    zeq::versions_info_body(h, *info);
    return 0;
  });
}

ZEQ_API int32_t zeq_set_snapshot_budget(ZeqDb* db, uint64_t bytes) {
  return zeq::run_export(db, ExportLock::exclusive, [bytes](DatabaseHandle& h) -> int32_t {
    h.settings.snapshot_budget = bytes;
    // Applies the new budget at once, under the same exclusive lock, instead of leaving it for a
    // later call.
    zeq::evict_snapshots(h);
    return 0;
  });
}

ZEQ_API int32_t zeq_set_snapshot_mode(ZeqDb* db, int32_t mode) {
  return zeq::run_export(db, ExportLock::exclusive, [mode](DatabaseHandle& h) -> int32_t {
    // Tested before the cast to uint8_t, which would otherwise turn 256 into a valid-looking 0.
    if (mode != 0 && mode != 1) return kInvalid;
    h.settings.snapshot_mode = static_cast<uint8_t>(mode);
    return 0;
  });
}

ZEQ_API int32_t zeq_get_snapshot_mode(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read, [](DatabaseHandle& h) -> int32_t { return h.settings.snapshot_mode; });
}

ZEQ_API int32_t zeq_set_snapshot_idle_ms(ZeqDb* db, int32_t ms) {
  return zeq::run_export(db, ExportLock::exclusive, [ms](DatabaseHandle& h) -> int32_t {
    // Refusing negatives keeps the stored value within int32_t, so the getter below cannot return
    // a setting made here as a negative number, which a host would take for an error.
    if (ms < 0) return kInvalid;
    h.settings.refresh_interval_ms = static_cast<uint32_t>(ms);
    return 0;
  });
}

ZEQ_API int32_t zeq_get_snapshot_idle_ms(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read, [](DatabaseHandle& h) -> int32_t {
    return static_cast<int32_t>(h.settings.refresh_interval_ms);
  });
}

ZEQ_API int32_t zeq_fragmentation(ZeqDb* db, ZeqFragmentationInfo* info) {
  return zeq::run_export(db, ExportLock::read, [info](DatabaseHandle& h) -> int32_t {
    if (info == nullptr) return kInvalid;
    zeq::fragmentation_body(h, *info);
    return 0;
  });
}

}  // extern "C"
