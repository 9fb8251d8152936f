// Catalog getters: the tables, columns and categories of the open schema,
// a table's settings and row-map length, a junction's three names, one
// row's link count, and the file's comment and application id. Every call
// holds a shared read of the handle.
#include <cstring>

#include "api/export_frame.h"
#include "calls/catalog_getters.h"
#include "exec/link_bodies.h"
#include "schema/schema.h"
#include "storage/file_header.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;
using zeq::Outcome;

namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

int32_t negated(const zeq::Status& s) { return -static_cast<int32_t>(s.code); }

// The getters that answer a fact clear the handle's last code on success.
template <class T>
T cleared(DatabaseHandle& h, T result) {
  if (result >= 0) h.last_error = 0;
  return result;
}

int32_t length_or_code(const Outcome<uint32_t>& r) {
  return r.status.ok() ? static_cast<int32_t>(r.value) : negated(r.status);
}

template <class Body>
int32_t with_table(DatabaseHandle& h, const char* name, Body body) {
  Outcome<const zeq::TableRecord*> t = zeq::catalog_table(h, name);
  return t.status.ok() ? body(*t.value) : negated(t.status);
}

template <class Body>
int32_t with_column(DatabaseHandle& h, const char* table, const char* column, Body body) {
  return with_table(h, table, [&](const zeq::TableRecord& t) {
    Outcome<const zeq::ColumnRecord*> c = zeq::catalog_column(t, column);
    return c.status.ok() ? body(t, *c.value) : negated(c.status);
  });
}

const zeq::CategoryRecord* category_of(const DatabaseHandle& h, uint8_t id) {
  if (id < 1 || id > zeq::kMaxCategories) return nullptr;
  return zeq::schema_find_category(h.database.schema, id);
}

int32_t read_i32(const void* field) {
  int32_t v;
  std::memcpy(&v, field, sizeof v);
  return v;
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_table_count(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read,
                         [](DatabaseHandle& h) -> int32_t { return h.database.schema.table_count; });
}

ZEQ_API int32_t zeq_get_table_name(ZeqDb* db, int32_t position, char* out, uint32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const zeq::Schema& schema = h.database.schema;
    if (position < 0 || position >= schema.table_count) return kInvalid;
    const zeq::TableRecord& t = schema.tables[position];
    return cleared(h, length_or_code(zeq::copy_catalog_text(t.name, sizeof t.name, out, capacity)));
  });
}

ZEQ_API int32_t zeq_get_table_id(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return with_table(h, table, [](const zeq::TableRecord& t) -> int32_t { return t.id; });
  });
}

ZEQ_API int32_t zeq_column_count(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return with_table(h, table, [](const zeq::TableRecord& t) -> int32_t { return t.column_count; });
  });
}

ZEQ_API int32_t zeq_get_column_name(ZeqDb* db, const char* table, int32_t position, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, length_or_code(zeq::get_column_name_impl(h, table, position, out, capacity)));
  });
}

ZEQ_API int32_t zeq_get_column_type(ZeqDb* db, const char* table, uint32_t position) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return with_table(h, table, [&](const zeq::TableRecord& t) -> int32_t {
      return position < t.column_count ? t.columns[position].type : kInvalid;
    });
  });
}

ZEQ_API int32_t zeq_get_column_flags(ZeqDb* db, const char* table, const char* column) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return with_column(h, table, column,
                       [](const zeq::TableRecord&, const zeq::ColumnRecord& c) -> int32_t { return c.flags; });
  });
}

ZEQ_API int32_t zeq_get_column_tag(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, length_or_code(zeq::get_column_tag_impl(h, table, column, out, capacity)));
  });
}

ZEQ_API int32_t zeq_get_column_comment(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, with_column(h, table, column, [&](const zeq::TableRecord&, const zeq::ColumnRecord& c) {
                     if (capacity <= 0) return kInvalid;
                     return length_or_code(
                         zeq::copy_catalog_text(c.comment, sizeof c.comment, out, static_cast<uint64_t>(capacity)));
                   }));
  });
}

ZEQ_API int32_t zeq_get_id_mode(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return with_table(h, table, [](const zeq::TableRecord& t) -> int32_t { return t.id_rule; });
  });
}

ZEQ_API int32_t zeq_get_table_comment(ZeqDb* db, const char* table, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, with_table(h, table, [&](const zeq::TableRecord& t) {
                     if (capacity <= 0) return kInvalid;
                     return length_or_code(
                         zeq::copy_catalog_text(t.comment, sizeof t.comment, out, static_cast<uint64_t>(capacity)));
                   }));
  });
}

ZEQ_API int32_t zeq_get_table_color(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, with_table(h, table, [](const zeq::TableRecord& t) -> int32_t { return t.colour; }));
  });
}

ZEQ_API int32_t zeq_get_table_category(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return cleared(h, with_table(h, table, [](const zeq::TableRecord& t) -> int32_t { return t.category; }));
  });
}

ZEQ_API int64_t zeq_row_count(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int64_t {
    Outcome<uint64_t> r = zeq::table_row_count(h, table);
    return r.status.ok() ? static_cast<int64_t>(r.value) : negated(r.status);
  });
}

ZEQ_API int32_t zeq_get_junction_info(ZeqDb* db, const char* junction, char* owner_out, int32_t owner_capacity,
                                      char* column_out, int32_t column_capacity, char* target_out,
                                      int32_t target_capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (owner_out == nullptr || column_out == nullptr || target_out == nullptr || owner_capacity <= 0 ||
        column_capacity <= 0 || target_capacity <= 0) {
      return kInvalid;
    }
    return cleared(h, with_table(h, junction, [&](const zeq::TableRecord& t) -> int32_t {
                     if (t.kind != zeq::kTableKindJunction) return kInvalid;
                     Outcome<zeq::JunctionEndpoints> e = zeq::junction_endpoints(h.database.schema, t.id);
                     if (!e.status.ok()) return negated(e.status);
                     const zeq::JunctionEndpoints& j = e.value;
                     if (j.owner_name_length >= static_cast<uint32_t>(owner_capacity) ||
                         j.column_name_length >= static_cast<uint32_t>(column_capacity) ||
                         j.target_name_length >= static_cast<uint32_t>(target_capacity)) {
                       return -static_cast<int32_t>(ErrorCode::buffer_too_small);
                     }
                     auto put = [](char* out, const char* text, uint32_t length) {
                       if (length > 0) std::memcpy(out, text, length);
                       out[length] = '\0';
                     };
                     put(owner_out, j.owner_name, j.owner_name_length);
                     put(column_out, j.column_name, j.column_name_length);
                     put(target_out, j.target_name, j.target_name_length);
                     return static_cast<int32_t>(j.owner_name_length + j.column_name_length + j.target_name_length);
                   }));
  });
}

ZEQ_API int64_t zeq_link_count(ZeqDb* db, const char* table, const char* link_column, int64_t row) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int64_t {
    if (table == nullptr || row < 0) return kInvalid;
    Outcome<uint64_t> r = zeq::link_count_body(h, table, link_column, static_cast<uint64_t>(row));
    return cleared(h, r.status.ok() ? static_cast<int64_t>(r.value) : negated(r.status));
  });
}

ZEQ_API int32_t zeq_category_count(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::read,
                         [](DatabaseHandle& h) { return cleared(h, int32_t{h.database.schema.category_count}); });
}

ZEQ_API int32_t zeq_get_category_id(ZeqDb* db, int32_t position) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const zeq::Schema& schema = h.database.schema;
    if (position < 0 || position >= schema.category_count) return kInvalid;
    return cleared(h, int32_t{schema.categories[position].id});
  });
}

ZEQ_API int32_t zeq_get_category_name(ZeqDb* db, int32_t id, char* out, uint32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const zeq::CategoryRecord* c = id < 1 || id > 32 ? nullptr : category_of(h, static_cast<uint8_t>(id));
    if (c == nullptr) return -static_cast<int32_t>(ErrorCode::not_found);
    const uint32_t width = c->name_length < sizeof c->name ? c->name_length : sizeof c->name;
    return cleared(h, length_or_code(zeq::copy_catalog_text(c->name, width, out, capacity)));
  });
}

ZEQ_API int32_t zeq_get_category_sort_order(ZeqDb* db, int32_t id) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const zeq::CategoryRecord* c = id < 1 || id > 32 ? nullptr : category_of(h, static_cast<uint8_t>(id));
    if (c == nullptr) return -static_cast<int32_t>(ErrorCode::not_found);
    return cleared(h, int32_t{c->sort_order});
  });
}

ZEQ_API int32_t zeq_get_file_comment(ZeqDb* db, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    if (capacity <= 0) return kInvalid;
    const char* comment = reinterpret_cast<const char*>(h.database.header.comment_area);
    return cleared(h, length_or_code(zeq::copy_catalog_text(comment, 64, out, static_cast<uint64_t>(capacity))));
  });
}

ZEQ_API int32_t zeq_get_application_id(ZeqDb* db, int32_t* out_id, int32_t* out_value) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const zeq::FileHeader& header = h.database.header;
    if (out_id != nullptr) *out_id = read_i32(&header.application_id);
    if (out_value != nullptr) *out_value = read_i32(&header.application_value);
    return cleared(h, 0);
  });
}

}  // extern "C"
