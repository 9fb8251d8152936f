/*
 * Buffers an export into a uniquely named temporary file and renames it over the target on commit.
 * Opening checks the target, takes the buffer and creates the file; writes fill the buffer and
 * flush it when full; commit or abandon ends the page and clears the temporary name, so a later
 * abandon has nothing to remove.
 */
#include "loader/html/page_file.h"

#include <cerrno>
#include <cstdio>

#include "core/memory.h"
#include "dump/dump_file.h"
#include "loader/files/export_mode.h"
#include "platform/file.h"
#include "platform/random.h"

namespace zeq {
namespace {

// A failed write sets `failed`, which stops every later write and the commit.
bool flush(PageFile& page) {
  if (page.failed) return false;
  if (page.used == 0) return true;
  const Outcome<uint64_t> wrote = file_write_at(page.file, page.offset, page.pending, page.used);
  if (!wrote.status.ok()) {
    page.failed = true;
    return false;
  }
  page.offset += page.used;
  page.used = 0;
  return true;
}

}  // namespace

PageFile::~PageFile() {
  page_file_abandon(*this);
  mem_free(pending);
}

ErrorCode page_file_open(PageFile& page, const char* target, int database_fd) {
  page_file_abandon(page);
  page.failed = false;
  page.used = 0;
  page.offset = 0;
  if (target == nullptr || target[0] == 0) return ErrorCode::invalid_argument;
  const size_t length = std::strlen(target);
  if (length >= kPagePathBytes) return ErrorCode::invalid_argument;
  std::memcpy(page.target, target, length + 1);
  if (names_database_file(database_fd, target)) return ErrorCode::io_error;
  bool exists = false;
  uint32_t mode = 0;
  if (!replaceable_target(target, &exists, &mode)) return ErrorCode::io_error;
  // The buffer is kept when a page is reopened and freed only by the destructor.
  if (page.pending == nullptr) {
    page.pending = static_cast<uint8_t*>(mem_alloc(kPageFileBuffer));
    if (page.pending == nullptr) return ErrorCode::out_of_memory;
  }
  int fd = -1;
  int error = EEXIST;
  // Only a name that already exists earns another try, up to eight; any other error ends the loop.
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    uint64_t tag = 0;
    (void)platform::random_u64(&tag);
    std::snprintf(page.fresh, sizeof page.fresh, "%s.%016llx.tmp", target, static_cast<unsigned long long>(tag));
    error = platform::file_open(page.fresh, platform::OpenMode::create_exclusive, &fd);
  }
  if (error != 0) {
    page.fresh[0] = 0;
    return ErrorCode::io_error;
  }
  (void)set_export_file_mode(fd, database_fd, exists, mode);
  page.file = FileRecord{};
  page.file.fd = fd;
  page.file.open = 1;
  page.file.writable = 1;
  page.open = true;
  return ErrorCode::none;
}

bool page_file_write(PageFile& page, const void* bytes, uint64_t length) {
  if (page.failed || !page.open) return false;
  const auto* data = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    // A full buffer is flushed only when more bytes arrive: 300000 bytes into an empty page flush
    // 262144 once and leave 37856 pending.
    if (page.used == kPageFileBuffer && !flush(page)) return false;
    const uint64_t room = kPageFileBuffer - page.used;
    const uint64_t take = length < room ? length : room;
    std::memcpy(page.pending + page.used, data, take);
    page.used += static_cast<uint32_t>(take);
    data += take;
    length -= take;
  }
  return true;
}

bool page_file_commit(PageFile& page) {
  if (!page.open) return false;
  bool ok = flush(page) && sync_file(page.file).ok();
  page.open = false;
  // The close stands left of && so that it runs even after a failed flush or sync.
  ok = file_close(page.file).ok() && ok;
  if (ok) ok = platform::file_rename(page.fresh, page.target) == 0;
  if (!ok) (void)platform::file_remove(page.fresh);
  page.fresh[0] = 0;
  return ok;
}

void page_file_abandon(PageFile& page) {
  if (page.open) {
    (void)file_close(page.file);
    page.open = false;
  }
  if (page.fresh[0] != 0) (void)platform::file_remove(page.fresh);
  page.fresh[0] = 0;
}

}  // namespace zeq
