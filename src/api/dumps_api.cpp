// Dump exports: the table fingerprint and the binary dump and restore, which
// run under the handle's exclusive lock and read committed content only, so
// an open batch refuses them; and the text dump of the whole program or the
// structure, under the exclusive lock, with its restore, whose program
// runner takes the lock per statement.
#include "api/export_frame.h"
#include "dump/binary_dump.h"
#include "dump/binary_restore.h"
#include "dump/dump_file.h"
#include "dump/table_fingerprint.h"
#include "dump/text_dump_calls.h"
#include "schema/schema.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

extern "C" {

// Runs dump and restore work on an open handle, with run_export supplying the handle and the lock.
// The binary exports share a pattern: check the arguments, refuse an open batch, then do the work
// and store a message for most failures. The fingerprint and the binary dump also call resume_view
// before they read, and give up if it fails. The text exports leave all checks to the functions
// they call. Success is 0 throughout the fingerprint and binary calls.
ZEQ_API int32_t zeq_table_fingerprint(ZeqDb* db, const char* table, uint64_t* out) {
  // Cleared outside the frame, so the host reads 0 and not an old value if the call is refused
  // early.
  if (out != nullptr) *out = 0;
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    // The arguments are tested inside the frame because store_error needs the handle to record the
    // message.
    if (table == nullptr || out == nullptr) {
      return zeq::store_error(&h, ErrorCode::invalid_argument, "%s", "table fingerprint: no table name or no output");
    }
    if (h.write.txn.open != 0) {
      return zeq::store_error(&h, ErrorCode::invalid_value, "%s",
                              "table fingerprint: a batch is open; commit or roll it back first");
    }
    if (const zeq::Status resumed = zeq::resume_view(h); !resumed.ok()) {
      return zeq::store_error(&h, resumed.code, "table fingerprint: %s", zeq::resume_view_message(resumed.code));
    }
    // The lookup has to follow resume_view, so that it searches the schema as that call leaves it.
    // The name serves only to find the record; the fingerprint itself works by table id.
    const zeq::TableRecord* record = zeq::schema_table_by_name(h.database.schema, table);
    if (record == nullptr) return zeq::store_error(&h, ErrorCode::table_not_found, "no table named %s", table);
    const zeq::Status status = zeq::table_fingerprint(h, record->id, out);
    return status.ok() ? 0 : -static_cast<int32_t>(status.code);
  });
}

ZEQ_API int32_t zeq_db_dump(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (path == nullptr) return zeq::store_error(&h, ErrorCode::invalid_argument, "%s", "binary dump: no path");
    if (h.write.txn.open != 0) {
      return zeq::store_error(&h, ErrorCode::invalid_value, "%s",
                              "binary dump: a batch is open; commit or roll it back first");
    }
    // Compares the path with the file already open under the descriptor. This must happen before
    // write_binary_dump, which would otherwise write its output over the very database it is
    // reading.
    if (zeq::names_database_file(h.database.file.fd, path)) {
      return zeq::store_error(&h, ErrorCode::invalid_argument, "%s",
                              "binary dump: the path is the database's own file; dump to another file");
    }
    if (const zeq::Status resumed = zeq::resume_view(h); !resumed.ok()) {
      return zeq::store_error(&h, resumed.code, "binary dump: %s", zeq::resume_view_message(resumed.code));
    }
    const zeq::Status status = zeq::write_binary_dump(h, path);
    if (status.ok()) return 0;
    return zeq::store_error(&h, status.code, "%s", "");
  });
}

ZEQ_API int32_t zeq_db_restore(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (path == nullptr) return zeq::store_error(&h, ErrorCode::invalid_argument, "%s", "binary restore: no path");
    if (h.write.txn.open != 0) {
      return zeq::store_error(&h, ErrorCode::invalid_value, "%s",
                              "binary restore: a batch is open; commit or roll it back first");
    }
    // The restore may point this at a more exact reason for a malformed dump. If it stays null,
    // the general malformed message is used.
    const char* why = nullptr;
    const zeq::Status status = zeq::restore_binary_dump(h, path, &why);
    if (status.ok()) return 0;
    const char* message = "";
    if (status.code == ErrorCode::wrong_state) {
      message = "binary restore: the target holds a user table or a table with rows; restore into a new database";
    } else if (status.code == ErrorCode::source_malformed) {
      message = why != nullptr ? why : zeq::kDumpMalformedMessage;
    } else if (status.code == ErrorCode::read_only) {
      message = "binary restore: the handle is read-only (zeq_open_readonly)";
    } else if (h.message[0] != 0 && h.last_error == static_cast<int32_t>(status.code)) {
      // The handle already holds a message for this same code, so only the code is returned. Going
      // on to store_error would replace that text with the empty message. A message left under a
      // different code does not count, and the new code is stored as usual.
      return -static_cast<int32_t>(status.code);
    }
    return zeq::store_error(&h, status.code, "%s", message);
  });
}

}  // extern "C"

extern "C" {

// Shares its body with zeq_db_dump_schema; the last argument alone chooses between the whole
// program, false, and the structure, true.
ZEQ_API int32_t zeq_db_dump_text(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_dump_text_body(h, path, false); });
}

ZEQ_API int32_t zeq_db_dump_schema(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_dump_text_body(h, path, true); });
}

ZEQ_API int32_t zeq_db_restore_text(ZeqDb* db, const char* path) {
  // The frame takes no lock for the restore as a whole, unlike the other exports here. The restore
  // is therefore not one locked step, and other calls on the handle may run between its
  // statements.
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_restore_text_impl(h, path); });
}

}  // extern "C"
