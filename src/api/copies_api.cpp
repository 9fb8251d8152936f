// Copy exports: the byte copy of a database file, the empty copies and the
// archive database made from an open handle, the archive run with its
// counters, and the reassignment of a row's id.
#include "api/export_frame.h"
#include "dump/database_copies.h"
#include "handle/handle_lock.h"
#include "rows/reassign_id.h"
#include "session/handle_session.h"
#include "zeq.h"

using zeq::as_handle;
using zeq::as_public;
using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

namespace {

constexpr int32_t kBadArgument = -static_cast<int32_t>(ErrorCode::invalid_argument);

// The source is read under its read lock while the new handle is made; the
// new handle takes its services from the source's.
template <class Make>
ZeqDb* make_from(ZeqDb* db, Make make) {
  DatabaseHandle* made = nullptr;
  const int32_t result = zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    const int32_t r = make(h, &made);
    if (r < 0 && h.last_error == 0) {
      return zeq::store_error(&h, ErrorCode::internal_error, "%s", "the new database failed without a code");
    }
    return r;
  });
  if (result < 0 || made == nullptr) return nullptr;
  return as_public(zeq::session_adopt(made));
}

uint64_t counter(ZeqDb* db, uint64_t zeq::RunFigures::*field) {
  const DatabaseHandle* h = as_handle(db);
  return zeq::handle_valid(h) ? h->figures.*field : 0;
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_db_copy_file(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) { return zeq::db_copy_body(h, path); });
}

ZEQ_API ZeqDb* zeq_create_empty_like(ZeqDb* db, const char* path) {
  return make_from(db, [&](DatabaseHandle& h, DatabaseHandle** out) {
    return zeq::create_empty_like_body(h, path, false, "zeq_create_empty_like", out);
  });
}

ZEQ_API ZeqDb* zeq_create_empty_like_with_auth(ZeqDb* db, const char* path) {
  return make_from(db, [&](DatabaseHandle& h, DatabaseHandle** out) {
    return zeq::create_empty_like_body(h, path, true, "zeq_create_empty_like_with_auth", out);
  });
}

ZEQ_API ZeqDb* zeq_create_archive(ZeqDb* db, const char* path) {
  return make_from(db, [&](DatabaseHandle& h, DatabaseHandle** out) { return zeq::create_archive_body(h, path, out); });
}

ZEQ_API int32_t zeq_archive(ZeqDb* db, const char* table, const char* cutoff, ZeqDb* archive, const char* archive_table,
                            int32_t step) {
  DatabaseHandle* source = as_handle(db);
  DatabaseHandle* target = as_handle(archive);
  if (!zeq::handle_valid(target) || target == source) {
    // Nothing is recorded, but the counters speak of this call.
    if (zeq::handle_valid(source)) {
      source->figures.archive_pages_moved = source->figures.archive_rows_moved =
          source->figures.archive_junctions_deleted = 0;
    }
    return kBadArgument;
  }
  return zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    if (step < 0) {
      h.figures.archive_pages_moved = h.figures.archive_rows_moved = h.figures.archive_junctions_deleted = 0;
      return zeq::store_error(&h, ErrorCode::invalid_argument, "zeq_archive: a step of %d pages", step);
    }
    return zeq::archive_run(h, table, cutoff, *target, archive_table, static_cast<uint32_t>(step));
  });
}

ZEQ_API uint64_t zeq_archive_pages_moved(ZeqDb* db) { return counter(db, &zeq::RunFigures::archive_pages_moved); }
ZEQ_API uint64_t zeq_archive_rows_moved(ZeqDb* db) { return counter(db, &zeq::RunFigures::archive_rows_moved); }
ZEQ_API uint64_t zeq_archive_junctions_deleted(ZeqDb* db) {
  return counter(db, &zeq::RunFigures::archive_junctions_deleted);
}

ZEQ_API int32_t zeq_reassign_id(ZeqDb* db, const char* table, uint64_t old_id, uint64_t new_id) {
  DatabaseHandle* handle = as_handle(db);
  if (zeq::handle_valid(handle) && zeq::read_held_on_thread(handle)) {
    return -static_cast<int32_t>(ErrorCode::wrong_state);
  }
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (h.read_only != 0) return zeq::store_error(&h, ErrorCode::read_only, "%s", zeq::read_only_message());
    const zeq::Status s = zeq::reassign_id_body(h, table, old_id, new_id);
    return s.ok() ? 0 : -static_cast<int32_t>(s.code);
  });
}

}  // extern "C"
