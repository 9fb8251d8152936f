#include "dump/database_copies.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "dump/archive_rows.h"
#include "handle/handle_lock.h"
#include "handle/handle_open.h"
#include "handle/progress.h"
#include "mutation/index_marks.h"
#include "mutation/system_table_steps.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "systables/index_marks.h"
#include "rows/system_table_setup.h"
#include "schema/schema.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

constexpr const char* kRegistryTables[] = {"_users", "_credentials", "_groups", "_grants", "_signins"};
constexpr uint32_t kOwnerOnly = 0600;
constexpr const char* kCopyTargetExists = "zeq_db_copy_file: the target exists (a copy never overwrites)";

bool carries_registry(const Schema& schema) {
  for (const char* name : kRegistryTables) {
    const TableRecord* t = schema_table_by_name(schema, name);
    if (t != nullptr && t->kind == kTableKindSystem) return true;
  }
  return false;
}

// ---- The byte copy ----------------------------------------------------------------

enum class Attempt : uint8_t { done, changed, failed };

struct CopyRun {
  DatabaseHandle& h;
  const char* path;
  uint8_t* buffer;
  bool owner_only;
  int32_t code = 0;             // the failure's negated code, stored in the handle
  bool header_damaged = false;  // the last attempt found the header failing its checks
};

Attempt fail(CopyRun& run, ErrorCode code, const char* what, int error_number = 0) {
  if (error_number != 0) {
    run.code = store_error(&run.h, code, "zeq_db_copy_file: %s (%s)", what, std::strerror(error_number));
  } else {
    run.code = store_error(&run.h, code, "zeq_db_copy_file: %s", what);
  }
  return Attempt::failed;
}

Attempt fail_errno(CopyRun& run, const char* what, int error_number) {
  return fail(run, status_from_errno(error_number).code, what, error_number);
}

// What the copy keeps of the start of page 0: the header and the stamp.
constexpr uint64_t kPublishedBytes = page0::commit_stamp + 8;
static_assert(page0::header_write_bytes <= kPublishedBytes && kFilePageBytes <= kCopyChunkBytes);

// The header as the file holds it now, checked as an open checks it, and
// the stamp after it. A header caught in the middle of its rewrite fails its
// checks: that attempt counts as changed.
Attempt take_header(CopyRun& run, uint8_t (&published)[kPublishedBytes], uint64_t* stamp) {
  FileRecord& source = run.h.database.file;
  const Outcome<uint64_t> got = file_read_at(source, 0, run.buffer, kFilePageBytes);
  if (!got.status.ok()) return fail(run, got.status.code, "the header could not be read before the copy");
  if (got.value < kFilePageBytes)
    return fail(run, ErrorCode::corrupted, "the database file is shorter than its header");
  const Outcome<FileHeader> header = parse_file_header(run.buffer, got.value);
  run.header_damaged = header.status.code == ErrorCode::corrupted;
  if (run.header_damaged) return Attempt::changed;
  if (!header.status.ok()) return fail(run, header.status.code, "the header does not pass its checks");
  std::memcpy(published, run.buffer, kPublishedBytes);
  *stamp = header.value.commit_stamp;
  return Attempt::done;
}

// Copies the file as it is now into a new target. The target stays only
// when the answer is done. Its header goes last, after everything else is
// synced: a copy cut short by a crash has no header and never opens as a
// database with pages missing.
//
// The copy keeps the header read before the file's length, not the one its
// first chunk finds: a commit flips the header before it moves the stamp,
// and a later header may name frames past that length. What the kept header
// names was synced before it was written, and stays as it is until a commit
// after it lands, which moves the stamp.
Attempt copy_once(CopyRun& run) {
  FileRecord& source = run.h.database.file;
  uint8_t published[kPublishedBytes];
  uint64_t before = 0;
  if (const Attempt taken = take_header(run, published, &before); taken != Attempt::done) return taken;
  const Outcome<int64_t> size = file_size(source);
  if (!size.status.ok()) return fail(run, size.status.code, "the size of the database file could not be read");
  const uint64_t length = static_cast<uint64_t>(size.value);
  const uint64_t pages = (length + kFilePageBytes - 1) / kFilePageBytes;

  int fd = -1;
  int error = platform::file_open(run.path, platform::OpenMode::create_exclusive, &fd);
  if (error == EEXIST) {
    run.code = store_error(&run.h, ErrorCode::already_exists, "%s", kCopyTargetExists);
    return Attempt::failed;
  }
  if (error != 0) return fail_errno(run, "the target could not be created", error);
  // The target is ours from here on: every way out but success removes it.
  Attempt answer = Attempt::done;
  bool short_read = false;
  uint8_t header[page0::header_write_bytes] = {};
  if (run.owner_only && (error = platform::file_set_mode(fd, kOwnerOnly)) != 0) {
    answer = fail_errno(run, "the target could not be made owner-only", error);
  }
  for (uint64_t offset = 0; answer == Attempt::done && offset < length;) {
    if (progress_may_continue(&run.h, "db_copy", static_cast<uint32_t>(offset / kFilePageBytes),
                              static_cast<uint32_t>(pages)) == 0) {
      answer = fail(run, ErrorCode::cancelled, "cancelled — the partial copy was removed");
      break;
    }
    const uint64_t want = length - offset < kCopyChunkBytes ? length - offset : kCopyChunkBytes;
    const Outcome<uint64_t> got = file_read_at(source, offset, run.buffer, want);
    if (!got.status.ok()) {
      answer = fail(run, got.status.code, "reading the database file failed");
      break;
    }
    if (got.value < want || (offset == 0 && want < kPublishedBytes)) {
      short_read = true;
      break;
    }
    if (offset == 0) {
      std::memcpy(run.buffer, published, kPublishedBytes);
      std::memcpy(header, run.buffer, sizeof header);
      std::memset(run.buffer, 0, sizeof header);
    }
    uint64_t done = 0;
    error = platform::file_pwrite(fd, offset, run.buffer, want, &done);
    if (error != 0) answer = fail_errno(run, "writing the copy failed", error);
    offset += want;
  }
  if (answer == Attempt::done) {
    const Outcome<uint64_t> after = read_commit_stamp(source);
    if (!after.status.ok()) {
      answer = fail(run, after.status.code, "the commit stamp could not be read after the copy");
    } else if (after.value != before) {
      // A commit landed meanwhile (a shrunk file reads short for that reason).
      answer = Attempt::changed;
    } else if (short_read && published[page0::commit_in_progress] != 0) {
      // A commit was cut off, and the writer that opens next trims what it
      // wrote before it clears the mark.
      answer = Attempt::changed;
    } else if (short_read) {
      answer = fail(run, ErrorCode::io_error, "the database file read short while no commit changed it");
    }
  }
  if (answer == Attempt::done) {
    uint64_t done = 0;
    error = platform::file_sync(fd);
    if (error == 0) error = platform::file_pwrite(fd, 0, header, sizeof header, &done);
    if (error == 0) error = platform::file_sync(fd);
    if (error != 0) answer = fail_errno(run, "writing the copy failed", error);
  }
  error = platform::file_close(fd);
  if (answer == Attempt::done && error != 0) answer = fail_errno(run, "closing the copy failed", error);
  if (answer != Attempt::done) (void)platform::file_remove(run.path);
  return answer;
}

int32_t copy_attempts(DatabaseHandle& h, const char* path) {
  auto* buffer = static_cast<uint8_t*>(mem_alloc(kCopyChunkBytes));
  if (buffer == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  CopyRun run{h, path, buffer, carries_registry(h.database.schema)};
  int32_t result = 0;
  for (uint32_t attempt = 0;; ++attempt) {
    if (attempt == kCopyAttempts && run.header_damaged) {
      result = store_error(&h, ErrorCode::corrupted, "%s",
                           "zeq_db_copy_file: the database header does not pass its checks");
      break;
    }
    if (attempt == kCopyAttempts) {
      result = store_error(&h, ErrorCode::transaction_conflict,
                           "zeq_db_copy_file: the database changed during each of %u copies; try again when it is "
                           "quieter",
                           kCopyAttempts);
      break;
    }
    const Attempt a = copy_once(run);
    if (a == Attempt::changed) continue;
    result = a == Attempt::done ? 0 : run.code;
    break;
  }
  mem_free(buffer);
  if (result == 0) h.last_error = 0;
  return result;
}

// ---- Empty copies -------------------------------------------------------------

// Computed columns keep their formulas: each lives in a row of the
// source's _computed, which the new file's own _computed gets a copy of.
Status copy_formulas(Database& from, Database& to) {
  const TableRecord* computed = schema_table_by_name(from.schema, "_computed");
  if (computed == nullptr || computed->kind != kTableKindSystem) return status_ok();
  const uint16_t from_id = computed->id;
  const Outcome<TableRowMap*> from_map = system_rowmap(from, from_id);
  if (!from_map.status.ok()) return from_map.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  uint16_t to_id = 0;
  TableRowMap* to_map = nullptr;
  for (uint32_t t = 0; t < to.schema.table_count; ++t) {
    const TableRecord& table = to.schema.tables[t];
    if (table.kind == kTableKindSystem || table.kind == kTableKindJunction) continue;
    const uint16_t owner = table.id;
    for (uint16_t c = 0; c < table.column_count; ++c) {
      char name[65] = {};
      std::memcpy(name, table.columns[c].name, fixed_field_length(table.columns[c].name, 64));
      const ComputedRead read = computed_read(system_store(from), *from_map.value, from_id, owner, name, page.data());
      if (!read.found) {
        if (read.status.ok() || read.status.code == ErrorCode::not_found) continue;
        return read.status;
      }
      if (to_map == nullptr) {
        const Outcome<uint16_t> made = create_computed_table(to);
        if (!made.status.ok()) return made.status;
        const Outcome<TableRowMap*> map = system_rowmap(to, made.value);
        if (!map.status.ok()) return map.status;
        to_id = made.value;
        to_map = map.value;
      }
      const Status written = computed_write(system_store(to), *to_map, to_id, owner, name, read.formula,
                                            read.formula_length, read.stored ? 1 : 0);
      if (!written.ok()) return written;
    }
  }
  return status_ok();
}

// Index marks are rows of _indexes, named by table: those of the tables the
// new file has go with it.
Status copy_index_marks(Database& from, Database& to) {
  uint32_t count = 0;
  Status s = index_marks_read(from, nullptr, nullptr, 0, &count);
  if (!s.ok() || count == 0) return s;
  auto* marks = static_cast<IndexMark*>(mem_alloc(uint64_t{count} * sizeof(IndexMark)));
  if (marks == nullptr) return status_of(ErrorCode::out_of_memory);
  uint32_t read = 0;
  s = index_marks_read(from, nullptr, marks, count, &read);
  if (read > count) read = count;
  Outcome<IndexesTable> indexes{status_ok(), {}};
  const int64_t now = platform::wall_seconds();
  for (uint32_t i = 0; s.ok() && i < read; ++i) {
    if (schema_table_by_name(to.schema, marks[i].table_name) == nullptr) continue;
    if (indexes.value.rowmap == nullptr) {
      indexes = ensure_indexes_table(to);
      s = indexes.status;
      if (!s.ok()) break;
    }
    s = index_insert_row(system_store(to), *indexes.value.rowmap, indexes.value.table_id, marks[i].table_name,
                         marks[i].key, marks[i].search_modes, marks[i].note, now)
            .status;
  }
  mem_free(marks);
  return s;
}

struct EmptyBuild {
  DatabaseHandle& source;
  bool with_auth;
  bool archive;
};

Status build_empty(void* argument, DatabaseHandle& h) {
  EmptyBuild& b = *static_cast<EmptyBuild*>(argument);
  const Schema& from = b.source.database.schema;
  // Before the first registry row can reach the file.
  if (b.with_auth) {
    if (const int error = platform::file_set_mode(h.database.file.fd, kOwnerOnly); error != 0) {
      return status_from_errno(error);
    }
  }
  Status s = schema_from_catalog(from, &h.database.schema);
  h.write.schema_changed = 1;
  if (s.ok() && !b.archive) s = schema_copy_system_tables(from, &h.database.schema, b.with_auth);
  if (s.ok() && !b.archive) s = ensure_all_system_tables(h.database, b.with_auth);
  if (s.ok()) s = copy_formulas(b.source.database, h.database);
  if (s.ok()) s = copy_index_marks(b.source.database, h.database);
  if (s.ok() && b.archive) {
    // The commit writes the header with these.
    h.database.header.archive_flag = 1;
    h.database.header.source_file_id = b.source.database.header.file_id;
  }
  return s;
}

int32_t make_empty(DatabaseHandle& source, const char* path, const EmptyBuild& build, const char* export_name,
                   DatabaseHandle** out) {
  *out = nullptr;
  if (path == nullptr) return store_error(&source, ErrorCode::invalid_argument, "%s: no target path", export_name);
  if (platform::file_probe_readable(path) == 0) {
    return store_error(&source, ErrorCode::already_exists,
                       "%s: the target exists (a new database never replaces a file)", export_name);
  }
  ErrorCode code = ErrorCode::none;
  char message[kHandleMessageBytes];
  EmptyBuild copy = build;
  DatabaseHandle* made = create_built(path, &source.services, &build_empty, &copy, &code, message);
  if (made != nullptr) {
    *out = made;
    source.last_error = 0;
    return 0;
  }
  if (code == ErrorCode::none) code = ErrorCode::internal_error;
  if (code == ErrorCode::already_exists) {
    return store_error(&source, code, "%s: the target exists (a new database never replaces a file)", export_name);
  }
  if (message[0] == 0 && thread_last_error().code == static_cast<uint32_t>(code)) {
    std::snprintf(message, sizeof message, "%s", thread_last_error().message);
  }
  return store_error(&source, code, "%s: %s", export_name, message[0] != 0 ? message : "the new database failed");
}

}  // namespace

int32_t db_copy_body(DatabaseHandle& h, const char* path) {
  if (path == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "zeq_db_copy_file: no target path");
  if (platform::file_probe_readable(path) == 0)
    return store_error(&h, ErrorCode::already_exists, "%s", kCopyTargetExists);
  if (h.write.txn.open != 0) {
    return store_error(&h, ErrorCode::invalid_value, "%s",
                       "zeq_db_copy_file: a batch is open; commit or roll it back first");
  }
  // Holding the gate keeps every other writer of the file out for the copy;
  // a read-only handle cannot, and leans on the stamp check alone.
  const bool took_gate = h.read_only == 0 && h.write.gate_held == 0;
  if (h.read_only == 0 && pass_write_gate(&h) == GateResult::refused) {
    if (h.last_error != 0) return -h.last_error;
    return store_error(&h, ErrorCode::internal_error, "%s", "zeq_db_copy_file: the write gate refused the copy");
  }
  int32_t result = 0;
  {
    HostOperation operation(h);
    result = copy_attempts(h, path);
  }
  if (took_gate) release_write_gate(h);
  return result;
}

int32_t create_empty_like_body(DatabaseHandle& source, const char* path, bool with_auth, const char* export_name,
                               DatabaseHandle** out) {
  return make_empty(source, path, EmptyBuild{source, with_auth, false}, export_name, out);
}

int32_t create_archive_body(DatabaseHandle& source, const char* path, DatabaseHandle** out) {
  return make_empty(source, path, EmptyBuild{source, false, true}, "zeq_create_archive", out);
}

int32_t archive_run(DatabaseHandle& source, const char* table, const char* cutoff, DatabaseHandle& archive,
                    const char* archive_table, uint32_t step) {
  source.figures.archive_pages_moved = 0;
  source.figures.archive_rows_moved = 0;
  source.figures.archive_junctions_deleted = 0;
  if (table == nullptr || archive_table == nullptr || cutoff == nullptr) {
    return store_error(&source, ErrorCode::invalid_argument, "%s",
                       "zeq_archive: a table name, the archive table's name and the cut-off date are needed");
  }
  HostOperation operation(source);
  if (source.read_only != 0) return store_error(&source, ErrorCode::read_only, "%s", read_only_message());
  if (archive.read_only != 0) {
    store_error(&archive, ErrorCode::read_only, "%s", read_only_message());
    return store_error(&source, ErrorCode::read_only, "zeq_archive: the archive database is read-only");
  }
  const TableRecord* from = schema_table_by_name(source.database.schema, table);
  if (from == nullptr)
    return store_error(&source, ErrorCode::table_not_found, "zeq_archive: no table \"%.64s\"", table);
  if (schema_table_by_name(archive.database.schema, archive_table) == nullptr) {
    store_error(&archive, ErrorCode::table_not_found, "zeq_archive: no table \"%.64s\" in the archive", archive_table);
    return -static_cast<int32_t>(ErrorCode::table_not_found);
  }
  if (from->sort_column[0] == 0) {
    return store_error(&source, ErrorCode::invalid_argument,
                       "zeq_archive: table \"%.64s\" has no defragment sort column to date its rows by "
                       "(zeq_set_defrag_sort_col)",
                       table);
  }
  char column[65];
  std::snprintf(column, sizeof column, "%.64s", from->sort_column);
  if (!find_column_by_name(*from, column).found) {
    return store_error(&source, ErrorCode::column_not_found,
                       "zeq_archive: the sort column \"%s\" is no column of table \"%.64s\"", column, table);
  }
  const uint8_t type = from->columns[find_column_by_name(*from, column).index].type;
  ArchiveCutoff day;
  if (!parse_archive_date(cutoff, type, &day).ok()) {
    if (type != 8 && type != 10 && type != 11 && type != 12) {
      return store_error(&source, ErrorCode::invalid_argument,
                         "zeq_archive: the sort column \"%s\" is no date or datetime column", column);
    }
    return store_error(&source, ErrorCode::invalid_argument, "zeq_archive: the cut-off \"%.32s\" is no date YYYY-MM-DD",
                       cutoff);
  }
  const uint16_t table_id = from->id;
  const uint16_t archive_id = schema_table_by_name(archive.database.schema, archive_table)->id;
  ArchiveCounts counts;
  const Status status = archive_rows(source, table_id, day, archive, archive_id, step, &counts);
  source.view.seen_commit_time = source.database.header.last_commit_time;
  archive.view.seen_commit_time = archive.database.header.last_commit_time;
  if (!status.ok()) {
    const ErrorCode code = status.code != ErrorCode::none ? status.code : ErrorCode::internal_error;
    if (code == ErrorCode::cancelled) return store_error(&source, code, "%s", "zeq_archive: stopped");
    if (code == ErrorCode::invalid_argument) {
      return store_error(&source, code, "zeq_archive: table \"%.64s\" and the archive table differ in their columns",
                         table);
    }
    const ThreadLastError& thread = thread_last_error();
    return store_error(&source, code, "zeq_archive: %s",
                       thread.code == static_cast<uint32_t>(code) ? thread.message : "the archive run failed");
  }
  source.figures.archive_pages_moved = counts.pages_moved;
  source.figures.archive_rows_moved = counts.rows_moved;
  source.figures.archive_junctions_deleted = counts.pairs_removed;
  source.last_error = 0;
  source.message[0] = 0;
  return 0;
}

}  // namespace zeq
