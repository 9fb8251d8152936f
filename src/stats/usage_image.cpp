/*
 * Packs the usage history into one in-memory image laid out like a sidecar file, and unpacks it
 * again. Export writes a gap for the header, then each blob behind its block head, then the
 * directory, and fills the header last. Import opens the bytes as a SidecarSource, so the
 * sidecar's own directory and blob readers check them, and hands each payload to the decoder of
 * its kind, which delivers to the caller's sinks.
 */
#include "stats/usage_image.h"

#include <cstring>

#include "core/checksum.h"
#include "core/memory.h"
#include "stats/sidecar_format.h"
#include "stats/sidecar_io.h"

namespace zeq {

uint8_t* stats_usage_export(uint64_t key, const PlannerMemorySlot* planner, uint32_t planner_count,
                            const ColumnWorkloadSlot* workload, uint32_t workload_count, const WorkloadMemory* forms,
                            uint64_t* length) {
  *length = 0;
  SidecarContent content;
  content.planner = planner;
  content.planner_count = planner_count;
  content.workload = workload;
  content.workload_count = workload_count;
  content.forms = forms;
  PendingBlob pending[4];
  const uint32_t n = sidecar_collect_blobs(pending, 4, content);
  BlobWriter image;
  SidecarEntry entries[4];
  uint64_t blob_bytes = 0;
  // Only room is made here: the header needs the directory's offset and the sum of the blob bytes,
  // known after the loop.
  image.append(kSidecarHeaderBytes);
  for (uint32_t i = 0; i < n; ++i) {
    const PendingBlob& b = pending[i];
    uint8_t* head = image.append_array(kSidecarBlockHeadBytes);
    if (head == nullptr) break;
    SidecarEntry& e = entries[i];
    e.kind = b.kind;
    e.table = b.table;
    e.column = b.column;
    e.type = b.type;
    e.crc = crc32(b.payload.data, b.payload.length);
    // Kept as an offset from the image's start, which stays right if a later append moves the
    // buffer.
    e.offset = static_cast<uint64_t>(head - image.data);
    e.length = b.payload.length;
    e.content_hash = b.content_hash;
    sidecar_block_head_store(e, head);
    uint8_t* body = image.append(b.payload.length);
    if (body != nullptr && b.payload.length > 0) std::memcpy(body, b.payload.data, b.payload.length);
    blob_bytes += b.payload.length;
  }
  uint8_t* directory = image.append_array(kSidecarDirectoryHeadBytes + uint64_t{n} * kSidecarEntryBytes);
  if (directory != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      sidecar_entry_store(entries[i], directory + kSidecarDirectoryHeadBytes + uint64_t{i} * kSidecarEntryBytes);
    }
    sidecar_fill_directory_head(directory, directory + kSidecarDirectoryHeadBytes, n);
    const uint32_t today = stats_today();
    sidecar_fill_header(image.data, key, 1, today, today, blob_bytes, static_cast<uint64_t>(directory - image.data), n,
                        0);
  }
  // The image holds copies, so the collected payloads are freed whether or not it succeeded.
  for (uint32_t i = 0; i < n; ++i) pending[i].payload.release();
  if (image.failed != 0) {
    image.release();
    return nullptr;
  }
  *length = image.length;
  return image.data;
}

// True says that the directory was readable, not that anything was taken: an image whose blobs are
// all skipped returns true too. Blobs are decoded one by one, and what reached the sinks stays
// there when a later blob fails.
bool stats_usage_import(uint64_t key, const uint8_t* image, uint64_t length, const SidecarSinks& sinks) {
  if (image == nullptr || length < kSidecarHeaderBytes) return false;
  const SidecarSource source{-1, image, length};
  SidecarDirectory dir = sidecar_read_directory(source, key);
  if (!dir.ok) return false;
  for (uint32_t i = 0; i < dir.count; ++i) {
    const SidecarEntry& e = dir.entries[i];
    if (e.version != 1 || e.table != kSidecarGlobal) continue;
    if (e.kind != kBlobColumnWorkload && e.kind != kBlobPlannerMemory && e.kind != kBlobQueryForms) continue;
    uint8_t* payload = sidecar_read_blob(source, e, key);
    if (payload == nullptr) continue;
    if (e.kind == kBlobColumnWorkload) decode_column_workload(payload, e.length, sinks);
    if (e.kind == kBlobPlannerMemory) decode_planner_memory(payload, e.length, sinks);
    if (e.kind == kBlobQueryForms) decode_query_forms(payload, e.length, sinks);
    mem_free(payload);
  }
  sidecar_directory_free(dir);
  return true;
}

}  // namespace zeq
