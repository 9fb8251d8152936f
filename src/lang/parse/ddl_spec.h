// DdlSpec: what a schema statement (table/, view/, report/, routine/, watch/,
// index/, database/) says, as the statement record carries it. The parser
// fills it; the resolver checks it and the schema executor reads it (there it
// goes by DdlPayload, and an index key by IndexMarkItem: the same records).
//
// Ownership: `columns` and `removed` are query-tree blocks owned by the record,
// and for report/create and routine/create the three `settings` values own
// their text when the literal held escapes; free_ddl_payload releases exactly
// these. Every other text is copied into a fixed field or is a TextSpan that
// points into the statement text (a view body, a watch condition and its
// column list, index-key names and notes, computed formulas), which the owner
// of the statement keeps alive and unchanged while the statement is in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace zeq {

constexpr size_t kDdlNameBytes = 65;  // 1 to 64 bytes and a NUL
constexpr size_t kNoteBytes = 257;    // at most 256 bytes and a NUL

struct TextSpan {
  const char* text;
  uint32_t length;
};

enum class DdlOp : uint8_t {
  table_create = 0,
  table_extend = 1,
  table_remove = 2,
  table_rename = 3,
  table_rename_column = 4,
  table_drop = 5,
  table_drop_cascade = 6,
  unused_7 = 7,
  table_list = 8,
  table_info = 9,
  table_all = 10,
  table_system = 11,
  view_create = 12,
  view_drop = 13,
  view_rename = 14,
  view_list = 15,
  view_info = 16,
  table_fill = 17,
  index_create = 18,
  index_drop = 19,
  table_copy = 20,
  database_zone_show = 21,
  database_zone_set = 22,
  watch_create = 23,
  watch_drop = 24,
  watch_list = 25,
  report_create = 26,
  report_drop = 27,
  report_rename = 28,
  report_list = 29,
  report_info = 30,
  routine_create = 31,
  routine_drop = 32,
  routine_rename = 33,
  routine_list = 34,
  routine_info = 35,
};
constexpr uint8_t kDdlOpCount = 36;

// "table/create", ...; null for op 7 and past the last op.
const char* ddl_op_name(uint8_t op);
// "read", "schema" or "rows"; null past the last op.
const char* ddl_op_class(uint8_t op);

enum class ZoneMode : uint8_t { zone = 0, zone_keep = 1, zone_shift = 2 };
enum class TableColor : uint8_t { none = 0, red = 1, green = 2, blue = 3, yellow = 4 };

// Bits of watch_events.
constexpr uint8_t kWatchInserted = 1;
constexpr uint8_t kWatchEntered = 2;
constexpr uint8_t kWatchChanged = 4;
constexpr uint8_t kWatchLeft = 8;
constexpr uint8_t kWatchDeleted = 16;

// Bits of IndexKeySpec::kinds.
constexpr uint8_t kIndexEqual = 1;
constexpr uint8_t kIndexRange = 2;
constexpr uint8_t kIndexContains = 4;
constexpr uint8_t kIndexFuzzy = 8;
constexpr uint8_t kIndexSimilar = 16;
constexpr uint8_t kIndexTerms = 32;
constexpr uint8_t kIndexGeoPoint = 64;
constexpr uint8_t kIndexVector = 128;

struct IndexKeySpec {
  const char* column_names[4];  // into the statement text
  uint8_t column_lengths[4];
  uint8_t key_column_count;  // 1 to 4
  uint8_t is_tuple;
  uint8_t is_exact;
  uint8_t kinds;
  TextSpan note;
};

enum class ColumnDefType : uint8_t {
  number = 0,
  boolean = 1,
  text = 2,
  date = 5,
  time = 6,
  datetime = 7,
  datetime_ms = 8,
  datetime_ns = 9,
  geo_point = 10,
  blob = 11,
  link = 12,
};

// ColumnDef::flags bits.
constexpr uint8_t kColumnRequired = 2;
constexpr uint8_t kColumnUnique = 4;

struct ColumnDef {
  char name[kDdlNameBytes];
  uint8_t type;  // ColumnDefType
  char link_table[kDdlNameBytes];
  uint8_t flags;
  uint8_t autoincrement;
  uint64_t autoincrement_from;
  uint16_t max_links;
  uint8_t decimals;  // N + 1, 0 when not given
  uint8_t decimals_none;
  char tag[17];
  char note[kNoteBytes];
  uint8_t has_note;
  TextSpan formula;  // computed [...] text; null when not computed
};

struct DdlSpec {
  uint8_t op;  // DdlOp
  int16_t zone_minutes;
  uint8_t zone_mode;  // ZoneMode
  char name[kDdlNameBytes];
  char name2[kDdlNameBytes];
  char column[kDdlNameBytes];
  char new_column[kDdlNameBytes];
  ColumnDef* columns;
  uint16_t column_def_count;
  char (*removed)[kDdlNameBytes];
  uint16_t removed_count;
  char sort_column[kDdlNameBytes];
  uint8_t sort_desc;
  uint8_t has_sort;
  char unique_members[16][kDdlNameBytes];
  uint8_t unique_exact[16];
  uint8_t unique_count;
  uint8_t has_unique;
  char note[kNoteBytes];
  uint8_t has_note;
  uint8_t color;  // TableColor
  uint8_t has_color;
  char defrag_column[kDdlNameBytes];
  uint8_t defrag_desc;
  uint8_t has_defrag;
  IndexKeySpec index_keys[16];
  uint8_t index_key_count;
  uint8_t has_index;
  char no_stats_columns[64][kDdlNameBytes];
  uint8_t no_stats_count;
  uint8_t has_no_stats;
  TextSpan body;
  Value settings[3];
  uint8_t has_settings[3];
  uint64_t object_id;
  char fill_by[kDdlNameBytes];
  char fill_target[kDdlNameBytes];
  uint8_t fill_dry;
  uint8_t fill_clear;
  uint8_t fill_rows;
  int64_t watch_limit;
  uint8_t watch_events;
  TextSpan watch_columns;
  uint8_t watch_column_count;
};

using DdlPayload = DdlSpec;
using IndexMarkItem = IndexKeySpec;

static_assert(sizeof(DdlSpec::name) == kDdlNameBytes && sizeof(DdlSpec::fill_target) == kDdlNameBytes);
static_assert(sizeof(DdlSpec::unique_members) == 16 * kDdlNameBytes);
static_assert(sizeof(DdlSpec::no_stats_columns) == 64 * kDdlNameBytes);
static_assert(sizeof(DdlSpec::note) == kNoteBytes && sizeof(ColumnDef::note) == kNoteBytes);
static_assert(sizeof(ColumnDef::tag) == 17);
static_assert(sizeof(DdlSpec::index_keys) / sizeof(IndexKeySpec) == 16);
static_assert(offsetof(DdlSpec, op) == 0, "the op byte leads the payload");

// Releases what the record owns (see above) and clears those fields.
void free_ddl_payload(DdlSpec* payload);

// The IndexKindSet bit of a kind word (exact bytes), 0 for any other word.
uint8_t index_kind_bit(const char* word, size_t length);
// The kind words of a set in bit order (equal range contains fuzzy similar
// terms geo-point vector), one blank apart and NUL-terminated; the first word
// that does not fit ends the text. Answers the length written; a capacity of
// 0 writes nothing.
size_t index_kinds_text(uint8_t kinds, char* buffer, size_t capacity);

}  // namespace zeq
