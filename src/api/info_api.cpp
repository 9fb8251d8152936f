// Database info, versions, snapshot settings and fragmentation.
#include <cstring>

#include "api/export_frame.h"
#include "handle/handle_view.h"
#include "schema/row_image.h"
#include "storage/catalog_entry.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);
constexpr uint32_t kCapacityTables = 8192;
constexpr uint64_t kRowArea = 262080;

uint64_t size_class_bytes(uint8_t size_class) {
  switch (size_class) {
    case 1: return 65536;
    case 2: return 131072;
    case 3: return 262144;
    default: return 0;
  }
}

// Entries of the current version, read in place (shared chunks included).
template <class Visit>
void for_each_entry(const zeq::CatalogVersion* version, Visit visit) {
  if (version == nullptr) return;
  for (uint32_t i = 0; i < version->entry_count; ++i) {
    const zeq::CatalogEntry* entry = zeq::cat_get(version, i);
    if (entry != nullptr) visit(*entry);
  }
}

}  // namespace

extern "C" {

ZEQ_API void zeq_set_write_gate_timeout_ms(int32_t ms) { zeq::set_write_gate_timeout_ms(ms); }

ZEQ_API int32_t zeq_database_info(ZeqDb* db, ZeqDatabaseInfo* info) {
  return zeq::run_export(db, ExportLock::read, [info](DatabaseHandle& h) -> int32_t {
    if (info == nullptr) return kInvalid;
    std::memset(info, 0, sizeof *info);
    const zeq::FileHeader& header = h.database.header;
    info->format_major = header.major_version;
    info->format_minor = header.minor_version;
    info->page_size = header.page_size;
    info->catalog_entries = header.catalog_entries;
    info->archive = header.archive_flag;
    info->header_byte_61 = header.carried_byte;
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
    std::memset(info, 0, sizeof *info);
    zeq::CatalogHolder& holder = h.database.catalog;
    if (holder.pin_block != nullptr) {
      zeq::SpinGuard guard(holder.pin_block->spin);
      for (const zeq::CatalogVersion* v = holder.pin_block->head; v != nullptr; v = v->next) {
        info->reader_references += static_cast<uint32_t>(v->pins > 0 ? v->pins : 0);
        if (v->expired != 0) ++info->marked_versions;
        if (v == holder.current) continue;
        ++info->older_versions;
        for (uint32_t c = 0; c < v->chunk_count; ++c) {
          if (v->chunks[c] != nullptr && v->chunks[c]->refs.load(std::memory_order_relaxed) == 1) {
            info->version_bytes += zeq::kCatalogChunkBytes;
          }
        }
        info->version_bytes += 8ull * (v->chunk_capacity + v->index_count);
      }
    }
    const zeq::RowMapCache& cache = h.database.rowmaps;
    for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
      uint32_t count = 0;
      info->version_bytes += zeq::rowmap_versions_bytes(cache.rowmaps[i], &count, 0);
    }
    for_each_entry(holder.current, [&](const zeq::CatalogEntry& e) {
      if (e.kind != zeq::kPageKindRetired) return;
      ++info->deferred_frames;
      info->deferred_bytes += size_class_bytes(e.size_class);
    });
    info->snapshot_budget = h.settings.snapshot_budget;
    return 0;
  });
}

ZEQ_API int32_t zeq_set_snapshot_budget(ZeqDb* db, uint64_t bytes) {
  return zeq::run_export(db, ExportLock::exclusive, [bytes](DatabaseHandle& h) -> int32_t {
    h.settings.snapshot_budget = bytes;
    zeq::evict_snapshots(h);
    return 0;
  });
}

ZEQ_API int32_t zeq_set_snapshot_mode(ZeqDb* db, int32_t mode) {
  return zeq::run_export(db, ExportLock::exclusive, [mode](DatabaseHandle& h) -> int32_t {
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
    std::memset(info, 0, sizeof *info);
    const zeq::Schema& schema = h.database.schema;
    auto capacity_of = [&](uint16_t table_id) -> uint64_t {
      if (table_id >= kCapacityTables) return 0;
      const zeq::TableRecord* table = zeq::schema_table_by_id(schema, table_id);
      if (table == nullptr) return 0;
      const uint32_t width = zeq::row_image_width(*table, nullptr, nullptr);
      return width == 0 || width > kRowArea ? 0 : kRowArea / width;
    };
    const zeq::FileHeader& header = h.database.header;
    info->catalog_entries = header.catalog_entries;
    for_each_entry(h.database.catalog.current, [&](const zeq::CatalogEntry& e) {
      if (e.kind == zeq::kPageKindFree) {
        ++info->free_entries;
        return;
      }
      if (e.kind != zeq::kPageKindData) return;
      ++info->data_pages;
      info->live_rows += e.rows;
      info->dead_rows += e.dead;
      const uint64_t capacity = capacity_of(e.owner);
      info->capacity += capacity;
      if (e.rows == 0) {
        ++info->empty_pages;
      } else if (uint64_t{e.rows} * 2 < capacity) {
        ++info->half_empty_pages;
      }
    });
    info->last_defragment = static_cast<uint64_t>(header.last_defrag_time);
    info->defragment_stamp = header.defrag_commit_stamp;
    if (header.last_defrag_time != 0 && header.commit_stamp >= header.defrag_commit_stamp) {
      info->commits_since = header.commit_stamp - header.defrag_commit_stamp;
    }
    info->fill = info->capacity == 0
                     ? 0.0f
                     : static_cast<float>(static_cast<double>(info->live_rows) / static_cast<double>(info->capacity));
    const bool low_fill = info->live_rows * 10 < info->capacity * 6;
    if (info->dead_rows > 0 && info->live_rows > 0 && info->live_rows < 5 * info->dead_rows) {
      info->advised = 1;
    } else if (info->data_pages > 0) {
      info->advised = (info->data_pages < 4u * (info->empty_pages + info->half_empty_pages) || low_fill) ? 1 : 0;
    } else {
      info->advised = info->capacity != 0 && low_fill ? 1 : 0;
    }
    return 0;
  });
}

}  // extern "C"
