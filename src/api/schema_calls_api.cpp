// Table and column changes by call, the column read calls beside them, and
// the table, column and file properties by call: the C edge of
// calls/schema_calls and calls/property_calls.
#include "api/export_frame.h"
#include "calls/property_calls.h"
#include "calls/schema_calls.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace {

// Makes 0 of success and a negated code of failure. Calls that answer a number on success use this
// just for their failure branch.
int32_t answer(zeq::Status s) { return s.ok() ? 0 : -static_cast<int32_t>(s.code); }

// Typed int32_t like the result of answer, so that a lambda can return either one and still have a
// single deduced return type.
constexpr int32_t kBadArgument = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);

// Runs a change with the handle held exclusively, so no reader meets a half-changed schema. The
// body returns the finished C answer, not a Status, so each body has to call answer itself.
template <class Body>
int32_t write_call(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) { return body(h); });
}

// The shared-lock partner of write_call, for lookups that change nothing. Here too the body gives
// the finished number.
template <class Body>
int32_t read_call(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return body(h); });
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_create_table(ZeqDb* db, const char* name) {
  return write_call(db, [&](DatabaseHandle& h) {
    zeq::Outcome<uint16_t> made = zeq::create_table_call(h, name);
    // The uint16_t is widened to int32_t, so a success lies between 0 and 65535 and cannot be
    // mistaken for a negated code. Since 0 can be a success, hosts must test for below zero.
    return made.status.ok() ? static_cast<int32_t>(made.value) : answer(made.status);
  });
}

ZEQ_API int32_t zeq_add_column(ZeqDb* db, const char* table, const char* column, uint32_t type) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::add_column_call(h, table, column, type)); });
}

ZEQ_API int32_t zeq_add_blob_column(ZeqDb* db, const char* table, const char* column) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::add_blob_column_call(h, table, column)); });
}

ZEQ_API int32_t zeq_add_link_column(ZeqDb* db, const char* table, const char* link_column, const char* target_table,
                                    uint32_t max_links) {
  return write_call(db, [&](DatabaseHandle& h) {
    return answer(zeq::add_link_column_call(h, table, link_column, target_table, max_links));
  });
}

ZEQ_API int32_t zeq_drop_column(ZeqDb* db, const char* table, const char* column) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::drop_column_call(h, table, column)); });
}

ZEQ_API int32_t zeq_rename_column(ZeqDb* db, const char* table, const char* old_name, const char* new_name) {
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::rename_column_call(h, table, old_name, new_name)); });
}

// Both names have the same type, so the compiler does not catch a swap: the current name comes
// first, the new one second.
ZEQ_API int32_t zeq_rename_table(ZeqDb* db, const char* old_name, const char* new_name) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::rename_table_call(h, old_name, new_name)); });
}

ZEQ_API int32_t zeq_set_column_flag(ZeqDb* db, const char* table, const char* column, uint32_t flags) {
  // Setting and clearing share one function, and the last argument picks between them: true here,
  // false in zeq_clear_column_flag. A change to how flags are handled there affects both exports.
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::column_flag_call(h, table, column, flags, true)); });
}

ZEQ_API int32_t zeq_clear_column_flag(ZeqDb* db, const char* table, const char* column, uint32_t flags) {
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::column_flag_call(h, table, column, flags, false)); });
}

ZEQ_API int32_t zeq_drop_table(ZeqDb* db, const char* table, int32_t cascade) {
  return write_call(db, [&](DatabaseHandle& h) {
    // The null test comes after the lock is taken, so a bad handle is dealt with by the frame
    // before the name is looked at.
    if (table == nullptr) return kBadArgument;
    // Any nonzero cascade counts as yes, so 2 or -1 acts like 1.
    return answer(zeq::drop_table_impl(h, table, cascade != 0));
  });
}

ZEQ_API int32_t zeq_set_column_decimals(ZeqDb* db, const char* table, const char* column, int32_t decimals) {
  return write_call(db, [&](DatabaseHandle& h) {
    return answer(zeq::set_column_decimals_call(h, table, column, decimals));
  });
}

// Answers the index itself. The first column can be 0, so a result of 0 is not a failure; only a
// negative one is.
ZEQ_API int32_t zeq_column_index(ZeqDb* db, const char* table, const char* column) {
  return read_call(db, [&](DatabaseHandle& h) {
    zeq::Outcome<uint16_t> at = zeq::column_index_call(h, table, column);
    return at.status.ok() ? static_cast<int32_t>(at.value) : answer(at.status);
  });
}

ZEQ_API int32_t zeq_get_column_decimals(ZeqDb* db, const char* table, const char* column, int32_t* decimals) {
  return read_call(db, [&](DatabaseHandle& h) {
    // Refused before the column is looked up, so a null pointer gives invalid_argument even when
    // the table or column does not exist either.
    if (decimals == nullptr) return kBadArgument;
    zeq::Outcome<int32_t> got = zeq::column_decimals_call(h, table, column);
    // Written on success alone, so after a failure the host's variable still holds what it had.
    // The decimals go through a pointer and the return value carries just the status, so the two
    // cannot be confused.
    if (got.status.ok()) *decimals = got.value;
    return answer(got.status);
  });
}

ZEQ_API int32_t zeq_set_column_tag(ZeqDb* db, const char* table, const char* column, const char* tag) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_column_tag_impl(h, table, column, tag)); });
}

ZEQ_API int32_t zeq_set_table_comment(ZeqDb* db, const char* table, const char* comment) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_table_comment_call(h, table, comment)); });
}

ZEQ_API int32_t zeq_set_column_comment(ZeqDb* db, const char* table, const char* column, const char* comment) {
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::set_column_comment_call(h, table, column, comment)); });
}

ZEQ_API int32_t zeq_set_table_color(ZeqDb* db, const char* table, uint32_t color) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_table_color_call(h, table, color)); });
}

// The new category's number is the answer. It comes from a uint8_t, so it lies between 0 and 255
// and stays clear of the negative codes.
ZEQ_API int32_t zeq_add_category(ZeqDb* db, const char* name) {
  return write_call(db, [&](DatabaseHandle& h) {
    zeq::Outcome<uint8_t> added = zeq::add_category_call(h, name);
    return added.status.ok() ? static_cast<int32_t>(added.value) : answer(added.status);
  });
}

ZEQ_API int32_t zeq_rename_category(ZeqDb* db, int32_t id, const char* name) {
  // The id goes on at its full width. A cast to uint8_t here would turn 256 into 0 and so point at
  // another category; as it stands, the callee gets 256 or -1 as the host wrote it.
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::rename_category_call(h, id, name)); });
}

ZEQ_API int32_t zeq_delete_category(ZeqDb* db, int32_t id) {
  // As with the rename, the id is not narrowed, which matters more here because the wrong category
  // would be removed.
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::delete_category_call(h, id)); });
}

ZEQ_API int32_t zeq_set_category_sort_order(ZeqDb* db, int32_t id, uint32_t sort_order) {
  return write_call(db,
                    [&](DatabaseHandle& h) { return answer(zeq::set_category_sort_order_call(h, id, sort_order)); });
}

ZEQ_API int32_t zeq_set_table_category(ZeqDb* db, const char* table, uint32_t category) {
  // The table is given by name and the category by number, and the number is passed on as a full
  // uint32_t.
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_table_category_call(h, table, category)); });
}

ZEQ_API int32_t zeq_set_file_comment(ZeqDb* db, const char* comment) {
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_file_comment_call(h, comment)); });
}

ZEQ_API int32_t zeq_set_application_id(ZeqDb* db, uint32_t id, uint32_t value) {
  // The id and the value have the same type, so keep this order: which entry first, then what it
  // holds.
  return write_call(db, [&](DatabaseHandle& h) { return answer(zeq::set_application_id_call(h, id, value)); });
}

ZEQ_API int32_t zeq_set_id_mode(ZeqDb* db, const char* table, uint32_t rule) {
  return write_call(db, [&](DatabaseHandle& h) {
    // Gives the same number as kBadArgument, and is likewise an int32_t, so both returns of the
    // lambda agree in type.
    if (table == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
    // The last argument is fixed at 0, as this call gives the host no parameter for it. The rule
    // is passed on unchecked.
    return answer(zeq::set_id_mode_impl(h, table, rule, 0));
  });
}

}  // extern "C"
