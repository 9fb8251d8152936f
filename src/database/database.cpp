#include "database/database.h"

#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/memory.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "storage/catalog_pages.h"
#include "storage/frames.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint64_t kPage = kCatalogPageBytes;
static_assert(kPage == kFramePageBytes, "a schema page fits the writer's build page");

std::atomic<uint32_t> g_open_retries{kOpenRetries};

// Codes after which another try of the file open cannot help.
bool open_failure_is_final(ErrorCode code) {
  return code == ErrorCode::not_found || code == ErrorCode::out_of_memory || code == ErrorCode::io_error;
}

Status write_exact(FileRecord& file, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  Outcome<uint64_t> wrote = file_write_at(file, offset, bytes, length);
  if (!wrote.status.ok()) return wrote.status;
  if (wrote.value != length) return status_of(ErrorCode::io_error);
  return status_ok();
}

Status open_file_with(const char* path, const char* mode, FileRecord* file, FileHeader* header) {
  *file = FileRecord{};
  *header = FileHeader{};
  Outcome<FileRecord> opened = file_open_utf8(path, mode);
  if (!opened.status.ok()) return opened.status;
  Outcome<FileHeader> parsed = read_file_header(opened.value);
  if (!parsed.status.ok()) {
    file_close(opened.value);
    return parsed.status;
  }
  *file = opened.value;
  *header = parsed.value;
  return status_ok();
}

Status remember_damage(Database& database, uint16_t table_id, ErrorCode code) {
  for (uint32_t i = 0; i < database.damaged_count; ++i) {
    if (database.damaged[i].table_id == table_id) {
      database.damaged[i].code = code;
      return status_ok();
    }
  }
  auto* grown = static_cast<DamagedTable*>(
      mem_realloc(database.damaged, (uint64_t{database.damaged_count} + 1) * sizeof(DamagedTable)));
  if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
  database.damaged = grown;
  database.damaged[database.damaged_count++] = DamagedTable{table_id, code};
  return status_ok();
}

ErrorCode damage_in_list(const Database& database, uint16_t table_id) {
  for (uint32_t i = 0; i < database.damaged_count; ++i) {
    if (database.damaged[i].table_id == table_id) return database.damaged[i].code;
  }
  return ErrorCode::none;
}

void forget_damage(Database& database) {
  mem_free(database.damaged);
  database.damaged = nullptr;
  database.damaged_count = 0;
}

void free_rowmap_mutex(Database& database) {
  mem_delete(database.rowmap_mutex);
  database.rowmap_mutex = nullptr;
}

// Releases whatever a failed open made so far and closes the file.
void abandon_open(Database& database, bool writer_byte) {
  rowmap_cache_free(database.rowmaps);
  free_rowmap_mutex(database);
  schema_free(&database.schema);
  free_catalog_holder(database.catalog);
  forget_damage(database);
  if (writer_byte) unlock_writer_byte(database.file);
  if (database.file.open != 0) {
    unlock_reader_stamp(database.file, database.header.commit_stamp);
    file_close(database.file);
  }
  database = Database{};
}

void pin_new_rowmap(void* user, uint16_t table_id, TableRowMap& rowmap) {
  auto* database = static_cast<Database*>(user);
  VersionPinSet* sets[2] = {database->scope_pins, database->recent_pins};
  for (int i = 0; i < 2; ++i) {
    if (sets[i] == nullptr || sets[i]->active == 0 || (i == 1 && sets[1] == sets[0])) continue;
    pin_table_version(*sets[i], table_id, rowmap);
  }
}

// Under the row-map mutex: the cached map, or the stored one loaded,
// appended and pinned into the active pin sets as if the open had loaded it.
Outcome<TableRowMap*> load_rowmap_locked(Database& database, uint16_t table_id) {
  Outcome<TableRowMap*> out;
  RowMapCache& cache = database.rowmaps;
  out.value = find_loaded_rowmap(cache, table_id);
  if (out.value != nullptr) return out;
  if (damage_in_list(database, table_id) != ErrorCode::none) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  const TableRecord* table = schema_table_by_id(database.schema, table_id);
  if (table == nullptr || cache.rowmaps == nullptr) return out;
  if (cache.count >= kRowMapCacheSlots) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  TableRowMap loaded;
  // A table's rows live on pages of one kind, and readers walk that kind
  // only: a page of the other kind that claims the table is a forged or torn
  // record, whose rows such a walk would pass over.
  const uint8_t foreign = table->kind == kTableKindJunction ? kPageKindData : kPageKindJunction;
  Status status = catalog_owns_pages(database.catalog.current, foreign, table_id)
                      ? status_of(ErrorCode::corrupted)
                      : open_table_rowmap(database.file, database.catalog, table_id, table->rowmap_length, &loaded);
  if (status.code == ErrorCode::out_of_memory) {
    out.status = status;
    return out;
  }
  if (!status.ok()) {
    Status noted = remember_damage(database, table_id, status.code);
    out.status = noted.ok() ? status_of(ErrorCode::corrupted) : noted;
    return out;
  }
  loaded.catalog_failed = &database.catalog.failed;
  const uint64_t at = cache.count;
  cache.table_ids[at] = table_id;
  cache.rowmaps[at] = loaded;
  rowmap_cache_publish(cache, at + 1);
  pin_new_rowmap(&database, table_id, cache.rowmaps[at]);
  out.value = &cache.rowmaps[at];
  return out;
}

// A map handed to a caller that reads or changes it whole: the ranges not yet
// read are read now. A range that cannot be read makes the table damaged for
// such callers (a reader of the other ranges still reads them).
Outcome<TableRowMap*> whole_rowmap(const Database& database, Outcome<TableRowMap*> loaded, uint16_t table_id) {
  if (!loaded.status.ok() || loaded.value == nullptr || !rowmap_is_partial(loaded.value->version)) return loaded;
  const Status read = rowmap_need_all(loaded.value->version);
  if (read.ok()) return loaded;
  Outcome<TableRowMap*> out;
  out.status = read;
  if (read.code == ErrorCode::out_of_memory) return out;
  auto& owned = const_cast<Database&>(database);
  std::lock_guard<std::mutex> guard(*owned.rowmap_mutex);
  const Status noted = remember_damage(owned, table_id, ErrorCode::corrupted);
  out.status = noted.ok() ? status_of(ErrorCode::corrupted) : noted;
  return out;
}

TableRowMap* cache_loader(void* user, uint16_t table_id, bool* refused) {
  Outcome<TableRowMap*> loaded = database_load_rowmap(*static_cast<const Database*>(user), table_id);
  if (!loaded.status.ok()) *refused = true;
  return loaded.value;
}

void attach_loader(Database& database) {
  database.rowmaps.loader.user = &database;
  database.rowmaps.loader.load = cache_loader;
}

// The cache (empty, loading on first use) and its mutex.
Status init_lazy_rowmaps(Database& database) {
  Status status = rowmap_cache_init(database.rowmaps);
  if (!status.ok()) return status;
  if (database.rowmap_mutex == nullptr) database.rowmap_mutex = mem_new<std::mutex>();
  if (database.rowmap_mutex == nullptr) return status_of(ErrorCode::out_of_memory);
  database.all_rowmaps_loaded = 0;
  attach_loader(database);
  return status_ok();
}

// The lease owner of this process's plain commits: every process its own, so
// that two processes never take each other's lease for their own.
uint32_t process_lease_owner() { return lease_owner_for_process(platform::current_process_id()); }

// The writer byte for one commit: tried every 5 ms until the wait runs out
// (31701). *took says whether this call took it; a record that already holds
// it keeps it.
Status take_writer_byte(FileRecord& file, bool* took) {
  *took = false;
  if (std::atomic_ref<uint8_t>(file.writer_byte_held).load() != 0) return status_ok();
  const uint64_t started = platform::tick_ms();
  for (;;) {
    if (try_lock_writer_byte(file)) {
      *took = true;
      return status_ok();
    }
    if (platform::tick_ms() - started >= kWriterByteWaitMs) break;
    platform::sleep_ms(kWriterByteRetryMs);
  }
  set_thread_last_error(ErrorCode::lock_timeout,
                        "another writer held the database for %u ms: nothing was committed; try again",
                        unsigned{kWriterByteWaitMs});
  return status_of(ErrorCode::lock_timeout);
}

}  // namespace

// ---- Files --------------------------------------------------------------------

Status create_database_file(const char* path, FileRecord* file, FileHeader* header) {
  *file = FileRecord{};
  *header = FileHeader{};
  auto* page = static_cast<uint8_t*>(mem_alloc(kPage));
  if (page == nullptr) return status_of(ErrorCode::out_of_memory);
  Outcome<FileRecord> opened = file_open_utf8(path, "wb+");
  if (!opened.status.ok()) {
    mem_free(page);
    return opened.status;
  }
  FileRecord created = opened.value;
  FileHeader fresh;
  Outcome<uint64_t> id = new_file_id();
  Status status = id.status;
  if (status.ok()) {
    fresh = new_file_header(id.value, platform::wall_seconds());
    status = write_new_page0(created, fresh);
  }
  if (status.ok()) {
    build_catalog_page(nullptr, 0, page);  // an empty catalog page: zeros and the trailer
    status = write_exact(created, 1 * kPage, page, kPage);
    if (status.ok()) status = write_exact(created, 2 * kPage, page, kPage);
  }
  if (status.ok()) status = sync_file(created);
  mem_free(page);
  if (!status.ok()) {
    file_close(created);
    // The file is ours and unusable: a failed create leaves nothing behind.
    file_remove_utf8(path);
    return status;
  }
  *file = created;
  *header = fresh;
  return status_ok();
}

Status open_file_read_write(const char* path, FileRecord* file, FileHeader* header) {
  return open_file_with(path, "rb+", file, header);
}

Status open_file_read_only(const char* path, FileRecord* file, FileHeader* header) {
  return open_file_with(path, "rb", file, header);
}

uint32_t set_open_retries(uint32_t retries) { return g_open_retries.exchange(retries); }

// ---- Create -------------------------------------------------------------------

Status create_database(const char* path, Database* out) {
  *out = Database{};
  Database& db = *out;
  Status status = create_database_file(path, &db.file, &db.header);
  if (!status.ok()) return status;
  status = init_lazy_rowmaps(db);
  if (status.ok()) status = new_catalog_holder(4, &db.catalog);
  if (status.ok()) {
    catalog_set_page_owner(db.catalog, 0, kPageKindFile, 0);
    catalog_set_page_owner(db.catalog, 1, kPageKindFile, 0);
    catalog_set_page_owner(db.catalog, 2, kPageKindFile, 0);
    catalog_set_page_owner(db.catalog, 3, kPageKindSchema, 0);
    status = new_schema(kSchemaInitialCapacity, &db.schema);
  }
  bool took = false;
  if (status.ok()) status = take_writer_byte(db.file, &took);
  if (status.ok()) {
    status = commit_catalog(db.file, db.header, db.catalog, process_lease_owner(), 0, nullptr, 0, &db.schema,
                            &db.commit_track);
  }
  if (took) unlock_writer_byte(db.file);
  if (!status.ok()) {
    abandon_open(db, false);
    file_remove_utf8(path);
    return status;
  }
  db.open = 1;
  return status_ok();
}

// ---- Open ---------------------------------------------------------------------

Status wait_for_current_stamp(Database& database, FileHeader& header) {
  if (database.file.open == 0 || database.file.fd < 0) return status_of(ErrorCode::io_error);
  for (uint32_t pass = 0; pass < kStampPasses; ++pass) {
    const int32_t taken = lock_reader_stamp(database.file, header.commit_stamp);
    if (taken != 1) return status_of(taken == 0 ? ErrorCode::lock_timeout : ErrorCode::io_error);
    Outcome<uint64_t> stamp = read_commit_stamp(database.file);
    if (!stamp.status.ok()) {
      unlock_reader_stamp(database.file, header.commit_stamp);
      return stamp.status;
    }
    if (stamp.value == header.commit_stamp) return status_ok();
    unlock_reader_stamp(database.file, header.commit_stamp);
    Outcome<FileHeader> fresh = read_file_header(database.file);
    if (!fresh.status.ok()) {
      // A header caught in the middle of its rewrite reads as damaged: wait
      // for the writer to finish it.
      if (fresh.status.code != ErrorCode::corrupted) return fresh.status;
      platform::sleep_ms(kOpenRetrySleepMs);
      continue;
    }
    header = fresh.value;
  }
  return status_of(ErrorCode::lock_timeout);
}

namespace {

// The usual schema, one uncompressed framed page, read as its stored bytes
// with a block of zeros after them: the page's zero tail is neither read nor
// written, and its CRC is carried across. False whenever the whole-page read
// must decide (any other page, a failed read or check, a decode that would
// look past the bytes read): that read then gives its own answer.
bool read_short_schema(FileRecord& file, const CatalogHolder& holder, uint32_t page, Schema* out) {
  const CatalogEntry* found = cat_get(holder, page);
  if (found == nullptr) return false;
  const CatalogEntry entry = *found;
  if (entry.kind != kPageKindSchema || entry.compressed != 0 || entry.size_class == 0 || entry.size_class > 3 ||
      entry.stored_length == 0 || entry.stored_length > kFrameClassBytes[entry.size_class] || entry.frame_page == 0 ||
      entry.frame_page >= kStoredFramePageLimit || entry.slot >= kFramesPerPage[entry.size_class]) {
    return false;
  }
  constexpr uint64_t kBlock = 4096;
  const uint64_t length = (uint64_t{entry.stored_length} + kBlock - 1) / kBlock * kBlock + kBlock;
  if (length >= kPage) return false;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(length));
  if (bytes == nullptr) return false;
  Outcome<uint64_t> read = file_read_at(file, frame_offset(entry.frame_page, entry.slot, entry.size_class), bytes,
                                        entry.stored_length);
  bool done = read.status.ok() && read.value == entry.stored_length;
  if (done) {
    std::memset(bytes + entry.stored_length, 0, length - entry.stored_length);
    const uint32_t reg = crc32_update(0xFFFFFFFFu, entry.stored_length, bytes);
    done = ~crc32_register_after_zeros(reg, kPage - entry.stored_length) == entry.crc;
  }
  // Every field this decode reads lies inside `length`, where the bytes are
  // the page's own: a success is the whole page's answer.
  if (done) done = decode_schema(length, bytes, out).ok();
  mem_free(bytes);
  return done;
}

}  // namespace

Status read_schema_pages(FileRecord& file, const FileHeader& header, const CatalogHolder& holder, Schema* out) {
  *out = Schema{};
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(holder.current, kPageKindSchema, 0, &pages, &count);
  if (!status.ok()) return status;
  uint32_t only_page = header.schema_page;
  if (count == 0) {
    if (only_page >= catalog_entry_count(holder)) return status_of(ErrorCode::corrupted);
    pages = &only_page;
    count = 1;
  }
  auto release_list = [&]() {
    if (pages != &only_page) mem_free(pages);
  };
  if (count == 1 && read_short_schema(file, holder, pages[0], out)) {
    release_list();
    return status_ok();
  }
  // No schema needs that many pages; more is a damaged catalog.
  if (count > kMaxSchemaPages) {
    release_list();
    return status_of(ErrorCode::corrupted);
  }
  // One page, the usual case, decodes into the scratch page that the catalog
  // load has just given back: pages a fresh process has touched already.
  ScratchLease lease = count == 1 ? take_scratch_page() : ScratchLease{};
  auto* bytes = lease.data != nullptr ? lease.data : static_cast<uint8_t*>(mem_alloc(uint64_t{count} * kPage));
  if (bytes == nullptr) {
    release_list();
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < count && status.ok(); ++i) {
    status = read_table_page(file, holder, pages[i], kPage, bytes + uint64_t{i} * kPage);
  }
  if (status.ok()) {
    // A page with a frame was checked against this CRC by its read; one
    // without reads as zeros, which its entry must still vouch for.
    const CatalogEntry* first = cat_get(holder, pages[0]);
    const bool framed = first != nullptr && first->size_class != 0 && first->stored_length != 0;
    if (first != nullptr && !framed && first->crc != 0 && first->crc != page_image_crc32(bytes)) {
      status = status_of(ErrorCode::corrupted);
    }
  }
  if (status.ok()) status = decode_schema(uint64_t{count} * kPage, bytes, out);
  if (lease.data != nullptr) {
    give_scratch_page(lease);
  } else {
    mem_free(bytes);
  }
  release_list();
  return status;
}

Status open_database(const char* path, bool read_only, Database* out) {
  *out = Database{};
  Database& db = *out;
  Status status;
  for (uint32_t attempt = 0;; ++attempt) {
    status = read_only ? open_file_read_only(path, &db.file, &db.header)
                       : open_file_read_write(path, &db.file, &db.header);
    if (status.ok() || open_failure_is_final(status.code) || attempt >= g_open_retries.load()) break;
    platform::sleep_ms(kOpenRetrySleepMs);
  }
  if (!status.ok()) {
    db = Database{};
    return status;
  }

  // While this open holds the writer byte no writer of any process runs: a
  // lease in the file is a leftover.
  bool writer_byte = false;
  if (!read_only && try_lock_writer_byte(db.file)) {
    writer_byte = true;
    Outcome<FileHeader> fresh = read_file_header(db.file);
    if (fresh.status.ok()) {
      db.header = fresh.value;
      (void)clear_writer_lease(db.file);
    } else {
      unlock_writer_byte(db.file);
      writer_byte = false;
    }
  }

  // Attach to a stamp and load its catalog copy; a commit that lands while
  // the copy is read may rewrite it (two commits later), so the stamp is
  // checked again afterwards and the load repeated when it moved.
  bool loaded = false;
  for (uint32_t pass = 0; pass < kStampPasses && !loaded; ++pass) {
    status = wait_for_current_stamp(db, db.header);
    if (!status.ok()) {
      abandon_open(db, writer_byte);
      return status;
    }
    status = load_catalog(db.file, db.header, &db.catalog);
    Outcome<uint64_t> stamp = read_commit_stamp(db.file);
    if (stamp.status.ok() && stamp.value == db.header.commit_stamp) {
      if (!status.ok()) {
        abandon_open(db, writer_byte);
        return status;
      }
      loaded = true;
      break;
    }
    free_catalog_holder(db.catalog);
    unlock_reader_stamp(db.file, db.header.commit_stamp);
    Outcome<FileHeader> fresh = read_file_header(db.file);
    if (!fresh.status.ok() && fresh.status.code != ErrorCode::corrupted) {
      abandon_open(db, writer_byte);
      return fresh.status;
    }
    if (fresh.status.ok()) db.header = fresh.value;
    platform::sleep_ms(fresh.status.ok() ? 0 : kOpenRetrySleepMs);
  }
  if (!loaded) {
    abandon_open(db, writer_byte);
    return status_of(ErrorCode::lock_timeout);
  }

  if (db.header.commit_in_progress != 0 && writer_byte) {
    // A commit was cut off: what it wrote past its catalog is free space.
    if (trim_unused_pages(db.file, db.header, db.catalog).ok()) {
      FileHeader cleared = db.header;
      cleared.commit_in_progress = 0;
      if (write_file_header(db.file, cleared).ok()) {
        db.header = cleared;
        (void)sync_file(db.file);
      }
    }
  }

  // The index readers will use, built before anything can pin the catalog.
  (void)catalog_rebuild_index(db.catalog);
  status = read_schema_pages(db.file, db.header, db.catalog, &db.schema);
  // A commit that only appended left the table's counters with its row map.
  // Counters without the bit (a file a writer of the record alone last
  // touched): the next commit's header carries it.
  if (status.ok() && take_carried_rowmap_counters(db.catalog.current, db.schema)) {
    db.header.feature_flags |= kFeatureRowMapCounters;
  }
  if (status.ok()) status = init_lazy_rowmaps(db);
  if (!status.ok()) {
    abandon_open(db, writer_byte);
    return status;
  }
  if (writer_byte) unlock_writer_byte(db.file);
  db.open = 1;
  db.read_only = read_only ? 1 : 0;
  return status_ok();
}

bool rowmap_has_dirty_pages(const TableRowMap& rowmap) {
  if (rowmap.all_dirty != 0) return true;
  for (uint32_t i = 0; i < rowmap.dirty_word_count; ++i) {
    if (rowmap.dirty_words[i] != 0) return true;
  }
  return false;
}

// ---- Close and reopen ------------------------------------------------------------

void close_database(Database& database) {
  if (database.open == 0) return;
  rowmap_cache_free(database.rowmaps);
  free_rowmap_mutex(database);
  free_commit_hook(database.commit_hook);
  database.commit_hook = nullptr;
  schema_free(&database.schema);
  free_catalog_holder(database.catalog);
  forget_damage(database);
  unlock_reader_stamp(database.file, database.header.commit_stamp);
  file_close(database.file);
  database = Database{};
}

void database_fix_pointers(Database& database) {
  if (database.rowmaps.loader.load != nullptr) attach_loader(database);
  for (uint64_t i = 0; i < database.rowmaps.count && database.rowmaps.rowmaps != nullptr; ++i) {
    database.rowmaps.rowmaps[i].catalog_failed = &database.catalog.failed;
    rowmap_rebind_file(database.rowmaps.rowmaps[i], database.file);
  }
}

Status reopen_database_record(Database& database, const char* path) {
  if (path == nullptr) return status_of(ErrorCode::internal_error);
  Database fresh;
  Status status = open_database(path, database.read_only != 0, &fresh);
  if (!status.ok()) return status;
  // The host's settings and hooks belong to the handle, not to the view.
  fresh.commit_hook = database.commit_hook;
  fresh.txn_rowmaps = database.txn_rowmaps;
  fresh.txn_rowmap_count = database.txn_rowmap_count;
  if (fresh.txn_rowmap_count != nullptr) *fresh.txn_rowmap_count = 0;
  database.commit_hook = nullptr;
  close_database(database);
  database = fresh;
  database_fix_pointers(database);
  return status_ok();
}

// ---- Schema pages ----------------------------------------------------------------

Status write_schema_pages(Database& database) {
  if (database.open == 0) return status_of(ErrorCode::wrong_state);
  const uint64_t page_count = schema_page_count(database.schema);
  // A one-page schema, the common case, is built in the writer's build page.
  const bool one_page = page_count == 1;
  auto* bytes = one_page ? frame_build_page(database.catalog.frames)
                         : static_cast<uint8_t*>(mem_alloc(page_count * kPage));
  if (bytes == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(bytes, 0, page_count * kPage);
  Status status = serialize_schema(bytes, page_count * kPage, database.schema);
  uint32_t* old_pages = nullptr;
  uint32_t old_count = 0;
  if (status.ok()) status = catalog_list_pages(database.catalog.current, kPageKindSchema, 0, &old_pages, &old_count);
  uint32_t* added = nullptr;
  if (status.ok()) {
    added = static_cast<uint32_t*>(mem_alloc(page_count * sizeof(uint32_t)));
    if (added == nullptr) status = status_of(ErrorCode::out_of_memory);
  }
  uint64_t added_count = 0;
  for (uint64_t i = 0; status.ok() && i < page_count; ++i) {
    Outcome<uint32_t> page = catalog_add_page(database.file, database.header, database.catalog, bytes + i * kPage, 0,
                                              kPageKindSchema);
    status = page.status;
    if (status.ok()) added[added_count++] = page.value;
  }
  if (!status.ok()) {
    for (uint64_t i = 0; i < added_count; ++i) catalog_set_page_owner(database.catalog, added[i], kPageKindFree, 0);
  } else {
    for (uint32_t i = 0; i < old_count; ++i) catalog_set_page_owner(database.catalog, old_pages[i], kPageKindFree, 0);
    database.header.schema_page = added[0];
  }
  mem_free(added);
  mem_free(old_pages);
  if (!one_page) mem_free(bytes);
  return status;
}

// ---- Row maps --------------------------------------------------------------------

ErrorCode known_table_damage(const Database& database, uint16_t table_id) {
  if (database.rowmap_mutex == nullptr) return damage_in_list(database, table_id);
  // The list grows under the mutex while other readers load.
  std::lock_guard<std::mutex> guard(*database.rowmap_mutex);
  return damage_in_list(database, table_id);
}

ErrorCode table_damage(const Database& database, uint16_t table_id) {
  if (find_loaded_rowmap(database.rowmaps, table_id) != nullptr) return known_table_damage(database, table_id);
  Outcome<TableRowMap*> loaded = database_open_rowmap(database, table_id);
  if (loaded.status.code == ErrorCode::out_of_memory) return ErrorCode::out_of_memory;
  return known_table_damage(database, table_id);
}

Outcome<TableRowMap*> database_open_rowmap(const Database& database, uint16_t table_id) {
  Outcome<TableRowMap*> out;
  out.value = find_loaded_rowmap(database.rowmaps, table_id);
  if (out.value != nullptr || database.rowmap_mutex == nullptr || database.open == 0) return out;
  // The record is shared by the handle's readers; the cache slots it appends
  // to are its own storage, not the caller's view.
  auto& owned = const_cast<Database&>(database);
  std::lock_guard<std::mutex> guard(*owned.rowmap_mutex);
  return load_rowmap_locked(owned, table_id);
}

Outcome<TableRowMap*> database_load_rowmap(const Database& database, uint16_t table_id) {
  return whole_rowmap(database, database_open_rowmap(database, table_id), table_id);
}

Status database_load_all_rowmaps(const Database& database) {
  if (database.rowmap_mutex == nullptr || database.open == 0) return status_ok();
  auto& owned = const_cast<Database&>(database);
  // A table added or brought back since the last pass is tried again.
  const uint64_t key = ((owned.schema.version << 16) | owned.schema.table_count) + 1;
  if (std::atomic_ref<uint64_t>(owned.all_rowmaps_loaded).load(std::memory_order_acquire) == key) return status_ok();
  std::lock_guard<std::mutex> guard(*owned.rowmap_mutex);
  if (owned.all_rowmaps_loaded == key) return status_ok();
  const Schema& schema = owned.schema;
  for (uint16_t i = 0; i < schema.table_count && schema.tables != nullptr; ++i) {
    Outcome<TableRowMap*> loaded = load_rowmap_locked(owned, schema.tables[i].id);
    if (loaded.status.code == ErrorCode::out_of_memory) return loaded.status;
  }
  std::atomic_ref<uint64_t>(owned.all_rowmaps_loaded).store(key, std::memory_order_release);
  return status_ok();
}

ErrorCode refuse_damaged_table(const Database& database, uint16_t table_id) {
  const ErrorCode damage = table_damage(database, table_id);
  if (damage == ErrorCode::none) return ErrorCode::none;
  // Not damage: the map may load at the next use.
  if (damage == ErrorCode::out_of_memory) return damage;
  set_thread_last_error(ErrorCode::corrupted,
                        "table %u: its row map could not be read from the file (code %d); the table cannot be "
                        "read or written until the file is repaired",
                        unsigned{table_id}, static_cast<int>(damage));
  return ErrorCode::corrupted;
}

ErrorCode missing_rowmap_code(const Database& database, uint16_t table_id) {
  const ErrorCode damaged = refuse_damaged_table(database, table_id);
  return damaged != ErrorCode::none ? damaged : ErrorCode::not_found;
}

namespace {

Outcome<TableRowMap*> rowmap_or_empty(Database& database, uint16_t table_id, bool whole) {
  Outcome<TableRowMap*> out;
  if (database.open == 0) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  Outcome<TableRowMap*> loaded = whole ? database_load_rowmap(database, table_id)
                                       : database_open_rowmap(database, table_id);
  if (loaded.status.code == ErrorCode::out_of_memory) return loaded;
  if (refuse_damaged_table(database, table_id) != ErrorCode::none) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  if (loaded.status.code == ErrorCode::corrupted) return loaded;
  if (loaded.value != nullptr) return loaded;
  RowMapPinHook hook;
  hook.user = &database;
  hook.pin_new = pin_new_rowmap;
  out.value = get_table_rowmap(database.rowmaps, table_id, &database.catalog.failed, hook);
  if (out.value == nullptr) out.status = status_of(ErrorCode::out_of_memory);
  return out;
}

}  // namespace

Outcome<TableRowMap*> database_rowmap(Database& database, uint16_t table_id) {
  return rowmap_or_empty(database, table_id, true);
}

Outcome<TableRowMap*> database_append_rowmap(Database& database, uint16_t table_id) {
  return rowmap_or_empty(database, table_id, false);
}

void database_forget_table(Database& database, uint16_t table_id) {
  RowMapCache& cache = database.rowmaps;
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
    if (cache.table_ids[i] != table_id) continue;
    TableRowMap* removed = &cache.rowmaps[i];
    TableRowMap* end = cache.rowmaps + cache.count;
    if (database.txn_rowmaps != nullptr && database.txn_rowmap_count != nullptr) {
      // The later records move down one place: their references follow.
      uint32_t kept = 0;
      for (uint32_t k = 0; k < *database.txn_rowmap_count; ++k) {
        TableRowMap* pointer = database.txn_rowmaps[k];
        if (pointer == removed) continue;
        if (pointer > removed && pointer < end) --pointer;
        database.txn_rowmaps[kept++] = pointer;
      }
      for (uint32_t k = kept; k < *database.txn_rowmap_count; ++k) database.txn_rowmaps[k] = nullptr;
      *database.txn_rowmap_count = kept;
    }
    release_rowmap(*removed);
    for (uint64_t k = i + 1; k < cache.count; ++k) {
      cache.table_ids[k - 1] = cache.table_ids[k];
      cache.rowmaps[k - 1] = cache.rowmaps[k];
    }
    --cache.count;
    database.all_rowmaps_loaded = 0;
    cache.table_ids[cache.count] = 0;
    cache.rowmaps[cache.count] = TableRowMap{};
    break;
  }
}

Status reload_database_rowmaps(Database& database) {
  if (database.open == 0) return status_of(ErrorCode::wrong_state);
  if (database.rowmaps.rowmaps == nullptr) {
    Status status = init_lazy_rowmaps(database);
    if (!status.ok()) return status;
  }
  rowmap_cache_release_all(database.rowmaps);
  forget_damage(database);
  database.all_rowmaps_loaded = 0;
  return status_ok();
}

Status save_changed_rowmaps(Database& database, bool* schema_changed) {
  if (database.open == 0) return status_of(ErrorCode::wrong_state);
  RowMapCache& cache = database.rowmaps;
  Status carried = carry_rowmap_counters(database.catalog, cache, database.schema);
  if (!carried.ok()) return carried;
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
    TableRowMap& rowmap = cache.rowmaps[i];
    if (schema_table_by_id(database.schema, cache.table_ids[i]) == nullptr) continue;
    if (rowmap.version == nullptr || rowmap.version->covered == 0 || !rowmap_has_dirty_pages(rowmap)) continue;
    Status status = save_table_rowmap(database.file, database.header, database.catalog, rowmap, cache.table_ids[i]);
    if (!status.ok()) return status;
  }
  for (uint64_t i = 0; i < cache.count && cache.rowmaps != nullptr; ++i) {
    TableRecord* table = schema_table_by_id(database.schema, cache.table_ids[i]);
    const RowMapVersion* version = cache.rowmaps[i].version;
    if (table == nullptr || version == nullptr || version->covered <= table->rowmap_length) continue;
    // A saved map carries its length in its last page's catalog entry: the
    // table record needs no write for it.
    table->rowmap_length = version->covered;
    if (schema_changed != nullptr && !rowmap_carries_counters(&cache.rowmaps[i])) *schema_changed = true;
  }
  return status_ok();
}

// ---- Commit -------------------------------------------------------------------------

Status commit_database(Database& database) {
  if (database.open == 0) return status_of(ErrorCode::wrong_state);
  if (database.read_only != 0) return status_of(ErrorCode::read_only);
  if (database.commit_track.phase == CommitPhase::failed_after_flip) {
    // Refused before anything is taken: the record must be reopened.
    return commit_catalog(database.file, database.header, database.catalog, process_lease_owner(), 0, nullptr, 0,
                          &database.schema, &database.commit_track);
  }
  bool took = false;
  Status status = take_writer_byte(database.file, &took);
  if (!status.ok()) return status;
  status = commit_catalog(database.file, database.header, database.catalog, process_lease_owner(), 0, nullptr, 0,
                          &database.schema, &database.commit_track);
  if (took) unlock_writer_byte(database.file);
  return status;
}

}  // namespace zeq
