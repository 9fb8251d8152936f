// The stored forms of the statistics records inside sidecar blobs, and the
// sinks through which decoded records reach the statistics manager.
//
// Every payload but the fixed 64-byte ones opens with a 64-byte head (zero
// except the kind's fields), then one array per record field, each starting
// at the next multiple of 64 from the payload's start; the payload ends
// right after its last array. Decoders check that every array lies inside
// the payload (count x width against what is left) before they read an
// element; a payload that fails a check yields nothing for its kind.
//
// Threads: any; the caller owns the records and the writer.
#pragma once

#include <cstdint>

#include "stats/data_profile.h"
#include "stats/link_profile.h"
#include "stats/scan_cache.h"
#include "stats/stats_manager.h"
#include "stats/workload_memory.h"

namespace zeq {

struct SidecarEntry;

// The growing buffer of one payload: from 4,096 bytes, doubling. A refused
// growth sets failed; from then on every append gives null.
struct BlobWriter {
  uint8_t* data = nullptr;  // accounted
  uint64_t length = 0;
  uint64_t capacity = 0;
  uint8_t failed = 0;

  // n zeroed bytes at the end, or null.
  uint8_t* append(uint64_t n);
  // Zero bytes up to the next multiple of 64, then n zeroed bytes.
  uint8_t* append_array(uint64_t n);
  void release();
};

// Receivers of decoded records; a null callback skips its kind. The
// summary, offset, count and block arrays passed to the first two change
// owner (accounted); the other records are lent for the call.
struct SidecarSinks {
  void* context = nullptr;
  void (*page_summaries)(void* context, uint16_t table, uint16_t column, uint8_t type, uint8_t form, uint8_t flags,
                         KeySummary* keys, TextSummary* texts, GeoSummary* geos, uint32_t n, uint64_t build_ms,
                         uint32_t last_use_day, uint32_t bigram_day) = nullptr;
  // Set: a column's kind 16 entry is handed over unread, in place of
  // value_filters.
  void (*value_filters_stored)(void* context, uint16_t table, uint16_t column, const SidecarEntry& entry) = nullptr;
  void (*value_filters)(void* context, uint16_t table, uint16_t column, uint32_t n, uint32_t* first_blocks,
                        uint16_t* block_counts, uint8_t* blocks, uint32_t block_total, uint8_t folds) = nullptr;
  void (*planner_memory)(void* context, uint16_t table, uint16_t column, uint8_t predicate, uint32_t observations,
                         float share) = nullptr;
  void (*column_workload)(void* context, const ColumnWorkloadSlot& slot) = nullptr;
  void (*query_form)(void* context, const QueryForm& form) = nullptr;  // key 0
  void (*data_profile)(void* context, uint16_t table, uint16_t column, const DataProfile& profile) = nullptr;
  void (*link_profile)(void* context, const LinkProfile& profile) = nullptr;
  // The columns and their bounds are lent for the call.
  void (*table_measure)(void* context, const MeasuredTable& measured) = nullptr;
};

// Summary flags of the payload head.
inline constexpr uint8_t kSummaryBigrams = 1;
inline constexpr uint8_t kSummaryCollecting = 2;
inline constexpr uint8_t kSummaryUseless = 4;
inline constexpr uint8_t kSummaryOverBudget = 8;

// ---- Encoders (false when the writer failed) -----------------------------------

// Kind 1, 2 or 4 by the entry's form; the entry holds one summary per page.
bool encode_page_summaries(BlobWriter& out, const ColumnStats& entry, uint16_t* kind);
bool encode_text_bigrams(BlobWriter& out, const ColumnStats& entry);
bool encode_value_filters(BlobWriter& out, const ColumnStats& entry);
// The used slots, in slot order.
bool encode_column_workload(BlobWriter& out, const ColumnWorkloadSlot* slots, uint32_t count);
bool encode_planner_memory(BlobWriter& out, const PlannerMemorySlot* slots, uint32_t count);

// Kinds 5, 6, 7 and 12 of a data profile.
bool encode_profile_values(BlobWriter& out, const DataProfile& profile);
bool encode_profile_counts(BlobWriter& out, const DataProfile& profile);
bool encode_profile_history(BlobWriter& out, const DataProfile& profile);
bool encode_profile_meaning(BlobWriter& out, const DataProfile& profile);
// The forms with a key and tokens, in slot order.
bool encode_query_forms(BlobWriter& out, const WorkloadMemory& area);
bool encode_link_profiles(BlobWriter& out, const LinkProfile* profiles, uint32_t count);
// Kind 17: the measured columns, their bounds' bytes with them.
bool encode_table_measure(BlobWriter& out, const MeasuredTable& measured);

// ---- Decoders (nothing for a null sink) --------------------------------------

struct Payload {
  const uint8_t* data = nullptr;  // null: absent
  uint64_t length = 0;
};
// A profile from its counts (required) and its values, history and meaning
// (each optional; one that fails its checks is left out). False without
// usable counts.
bool decode_data_profile(Payload counts, Payload values, Payload history, Payload meaning, DataProfile* out);
void decode_query_forms(const uint8_t* payload, uint64_t length, const SidecarSinks& sinks);
void decode_link_profiles(const uint8_t* payload, uint64_t length, const SidecarSinks& sinks);
// A record that does not read as one (columns, kinds, lengths) is dropped.
void decode_table_measure(uint16_t table, const uint8_t* payload, uint64_t length, const SidecarSinks& sinks);

// The bigram payload (kind 3) may be null.
void decode_page_summaries(uint16_t kind, uint16_t table, uint16_t column, uint8_t type, const uint8_t* payload,
                           uint64_t length, const uint8_t* bigrams, uint64_t bigram_length, const SidecarSinks& sinks);
void decode_value_filters(uint16_t table, uint16_t column, const uint8_t* payload, uint64_t length,
                          const SidecarSinks& sinks);
void decode_column_workload(const uint8_t* payload, uint64_t length, const SidecarSinks& sinks);
void decode_planner_memory(const uint8_t* payload, uint64_t length, const SidecarSinks& sinks);

}  // namespace zeq
