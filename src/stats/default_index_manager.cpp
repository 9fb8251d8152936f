#include "stats/default_index_manager.h"

#include "core/text_fold.h"
#include "schema/column_types.h"
#include "schema/schema.h"

namespace zeq {

namespace {

// Number, text, date, time, datetime and geo-point columns.
bool kept_type(uint8_t type) { return type == 1 || (type >= 4 && type <= 13); }

bool default_can_use(void* user, uint16_t table, uint16_t column, uint32_t) {
  const DatabaseHandle* h = static_cast<const DatabaseHandle*>(user);
  if (h == nullptr) return false;
  const TableRecord* t = schema_table_by_id(h->database.schema, table);
  if (t == nullptr || column >= t->column_count || t->columns == nullptr) return false;
  const ColumnRecord& c = t->columns[column];
  return kept_type(c.type) && (c.flags & kColumnFlagNoStats) == 0 && !name_equal(c.name, "id");
}

// Every seek: no candidates to offer, so the where reads the table.
void no_stream(ZeqRowStream* out) { *out = ZeqRowStream{}; }
void default_seek_equal(ZeqRowStream* out, void*, uint16_t, uint16_t, const ZeqValue*, uint64_t) { no_stream(out); }
void default_seek_range(ZeqRowStream* out, void*, uint16_t, uint16_t, const ZeqValue*, const ZeqValue*, uint64_t) {
  no_stream(out);
}
void default_seek_in_list(ZeqRowStream* out, void*, uint16_t, uint16_t, const ZeqValue*, uint32_t, uint64_t) {
  no_stream(out);
}
void default_seek_text(ZeqRowStream* out, void*, uint16_t, uint16_t, const ZeqValue*, uint64_t) { no_stream(out); }
void default_seek_geo(ZeqRowStream* out, void*, uint16_t, uint16_t, double, double, double, double, uint64_t) {
  no_stream(out);
}
void default_seek_affix(ZeqRowStream* out, void*, uint16_t, uint16_t, const ZeqValue*, uint8_t, uint64_t) {
  no_stream(out);
}
uint8_t default_advise(void*, uint16_t, uint16_t, uint8_t) { return 0; }
void default_report_access(void*, uint16_t, uint16_t, uint8_t, uint64_t, uint64_t) {}
bool default_page_key_ranges(void*, uint16_t, uint16_t, const uint32_t*, uint32_t, uint64_t*, uint64_t*, uint8_t*,
                             uint64_t) {
  return false;
}
bool default_key_of_value(void*, uint16_t, uint16_t, const ZeqValue*, uint64_t*) { return false; }

}  // namespace

bool default_index_manager(DatabaseHandle& handle, ZeqIndexManager* out) {
  if (out == nullptr) return false;
  ZeqIndexManager m{};
  m.user = &handle;
  m.can_use = default_can_use;
  m.seek_equal = default_seek_equal;
  m.seek_range = default_seek_range;
  m.seek_in_list = default_seek_in_list;
  m.seek_contains = default_seek_text;
  m.seek_geo = default_seek_geo;
  m.seek_affix = default_seek_affix;
  m.advise = default_advise;
  m.report_access = default_report_access;
  m.page_key_ranges = default_page_key_ranges;
  m.key_of_value = default_key_of_value;
  *out = m;
  return true;
}

void install_default_index_manager(DatabaseHandle& handle) {
  handle.index_manager_installed = default_index_manager(handle, &handle.index_manager) ? 1 : 0;
  if (handle.index_manager_installed == 0) handle.index_manager = ZeqIndexManager{};
}

}  // namespace zeq
