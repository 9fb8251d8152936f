#include "calls/catalog_figures.h"

#include <cstring>

#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_entry.h"

namespace zeq {
namespace {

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
void for_each_entry(const CatalogVersion* version, Visit visit) {
  if (version == nullptr) return;
  for (uint32_t i = 0; i < version->entry_count; ++i) {
    const CatalogEntry* entry = cat_get(version, i);
    if (entry != nullptr) visit(*entry);
  }
}

}  // namespace

void versions_info_body(DatabaseHandle& h, ZeqVersionsInfo& info) {
  std::memset(&info, 0, sizeof info);
  CatalogHolder& holder = h.database.catalog;
  if (holder.pin_block != nullptr) {
    SpinGuard guard(holder.pin_block->spin);
    for (const CatalogVersion* v = holder.pin_block->head; v != nullptr; v = v->next) {
      info.reader_references += static_cast<uint32_t>(v->pins > 0 ? v->pins : 0);
      if (v->expired != 0) ++info.marked_versions;
      if (v == holder.current) continue;
      ++info.older_versions;
      for (uint32_t c = 0; c < v->chunk_count; ++c) {
        if (v->chunks[c] != nullptr && v->chunks[c]->refs.load(std::memory_order_relaxed) == 1) {
          info.version_bytes += kCatalogChunkBytes;
        }
      }
      info.version_bytes += 8ull * (v->chunk_capacity + v->index_count);
    }
  }
  const RowMapCache& cache = h.database.rowmaps;
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
    uint32_t count = 0;
    info.version_bytes += rowmap_versions_bytes(cache.rowmaps[i], &count, 0);
  }
  for_each_entry(holder.current, [&](const CatalogEntry& e) {
    if (e.kind != kPageKindRetired) return;
    ++info.deferred_frames;
    info.deferred_bytes += size_class_bytes(e.size_class);
  });
  info.snapshot_budget = h.settings.snapshot_budget;
}

void fragmentation_body(DatabaseHandle& h, ZeqFragmentationInfo& info) {
  std::memset(&info, 0, sizeof info);
  const Schema& schema = h.database.schema;
  auto capacity_of = [&](uint16_t table_id) -> uint64_t {
    if (table_id >= kCapacityTables) return 0;
    const TableRecord* table = schema_table_by_id(schema, table_id);
    if (table == nullptr) return 0;
    const uint32_t width = row_image_width(*table, nullptr, nullptr);
    return width == 0 || width > kRowArea ? 0 : kRowArea / width;
  };
  const FileHeader& header = h.database.header;
  info.catalog_entries = header.catalog_entries;
  for_each_entry(h.database.catalog.current, [&](const CatalogEntry& e) {
    if (e.kind == kPageKindFree) {
      ++info.free_entries;
      return;
    }
    if (e.kind != kPageKindData) return;
    ++info.data_pages;
    info.live_rows += e.rows;
    info.dead_rows += e.dead;
    const uint64_t capacity = capacity_of(e.owner);
    info.capacity += capacity;
    if (e.rows == 0) {
      ++info.empty_pages;
    } else if (uint64_t{e.rows} * 2 < capacity) {
      ++info.half_empty_pages;
    }
  });
  info.last_defragment = static_cast<uint64_t>(header.last_defrag_time);
  info.defragment_stamp = header.defrag_commit_stamp;
  if (header.last_defrag_time != 0 && header.commit_stamp >= header.defrag_commit_stamp) {
    info.commits_since = header.commit_stamp - header.defrag_commit_stamp;
  }
  info.fill = info.capacity == 0
                  ? 0.0f
                  : static_cast<float>(static_cast<double>(info.live_rows) / static_cast<double>(info.capacity));
  const bool low_fill = info.live_rows * 10 < info.capacity * 6;
  if (info.dead_rows > 0 && info.live_rows > 0 && info.live_rows < 5 * info.dead_rows) {
    info.advised = 1;
  } else if (info.data_pages > 0) {
    info.advised = (info.data_pages < 4u * (info.empty_pages + info.half_empty_pages) || low_fill) ? 1 : 0;
  } else {
    info.advised = info.capacity != 0 && low_fill ? 1 : 0;
  }
}

}  // namespace zeq
