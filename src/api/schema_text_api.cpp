// Schema text and table listings: the export frame around their bodies.
#include <cstddef>

#include "api/export_frame.h"
#include "text/schema_text_bodies.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

// The bodies write the host's records through their layout twins.
static_assert(sizeof(ZeqDdlTableEntry) == sizeof(zeq::DdlTableEntry));
// Equal sizes alone would not catch two fields that swapped places, so the offsets are pinned too.
// If they drifted apart, a body would store a value in one field and the host would read it from
// another.
static_assert(offsetof(ZeqDdlTableEntry, reserved) == offsetof(zeq::DdlTableEntry, reserved));
static_assert(offsetof(ZeqDdlTableEntry, kind) == offsetof(zeq::DdlTableEntry, kind));
static_assert(offsetof(ZeqDdlTableEntry, column_count) == offsetof(zeq::DdlTableEntry, column_count));
// The same guard for the column records that zeq_ddl_table_info casts. A field added to or moved
// in one struct must be matched in its twin, or the build stops here.
static_assert(sizeof(ZeqDdlColumnEntry) == sizeof(zeq::DdlColumnEntry));
static_assert(offsetof(ZeqDdlColumnEntry, type) == offsetof(zeq::DdlColumnEntry, type));
static_assert(offsetof(ZeqDdlColumnEntry, required) == offsetof(zeq::DdlColumnEntry, required));
static_assert(offsetof(ZeqDdlColumnEntry, unique) == offsetof(zeq::DdlColumnEntry, unique));
static_assert(offsetof(ZeqDdlColumnEntry, computed) == offsetof(zeq::DdlColumnEntry, computed));
static_assert(offsetof(ZeqDdlColumnEntry, link_target) == offsetof(zeq::DdlColumnEntry, link_target));
static_assert(offsetof(ZeqDdlColumnEntry, tag) == offsetof(zeq::DdlColumnEntry, tag));
static_assert(offsetof(ZeqDdlColumnEntry, comment) == offsetof(zeq::DdlColumnEntry, comment));
static_assert(offsetof(ZeqDdlColumnEntry, index) == offsetof(zeq::DdlColumnEntry, index));

namespace {

// Folds an outcome into the single integer a host receives: a failure with code 10001 becomes
// -10001, a success with value 57 stays 57. Hosts tell the two apart by the sign, so a value has
// to stay within INT32_MAX.
int32_t answer(const zeq::Outcome<uint32_t>& outcome) {
  if (!outcome.status.ok()) return -static_cast<int32_t>(outcome.status.code);
  return static_cast<int32_t>(outcome.value);
}

}  // namespace

extern "C" {

// The bodies take the handle's read themselves.
ZEQ_API int32_t zeq_table_ddl_ex(ZeqDb* db, const char* table, const char* as_name, int32_t flags, char* out,
                                 int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    // Bit 0 of flags switches the links off, so the test is inverted: flags 0 gives with_links
    // true, flags 1 or 3 gives false. The other bits are ignored.
    return answer(zeq::table_ddl_impl(&h, table, as_name, (flags & 1) == 0, out, capacity));
  });
}

ZEQ_API int32_t zeq_table_ddl(ZeqDb* db, const char* table, char* out, int32_t capacity) {
  // Flags 0 leaves bit 0 clear, so the short form includes the links.
  return zeq_table_ddl_ex(db, table, nullptr, 0, out, capacity);
}

ZEQ_API int32_t zeq_ddl_table_list_ex(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity, int32_t all) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    // The cast is sound only through the layout checks at the top of the file. Any nonzero value
    // of all counts as true.
    return answer(zeq::ddl_table_list_impl(&h, reinterpret_cast<zeq::DdlTableEntry*>(entries), capacity, all != 0));
  });
}

ZEQ_API int32_t zeq_ddl_table_list(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity) {
  // Passing 0 for all restricts the tables to the ordinary ones.
  return zeq_ddl_table_list_ex(db, entries, capacity, 0);
}

ZEQ_API int32_t zeq_ddl_table_info(ZeqDb* db, const char* table, ZeqDdlColumnEntry* entries, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    // The host's array is filled in place through the twin type, with no copy in between, so
    // capacity counts records and not bytes.
    return answer(zeq::ddl_table_info_impl(&h, table, reinterpret_cast<zeq::DdlColumnEntry*>(entries), capacity));
  });
}

ZEQ_API int32_t zeq_computed_formula(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    return answer(zeq::computed_formula_impl(&h, table, column, out, capacity));
  });
}

}  // extern "C"
