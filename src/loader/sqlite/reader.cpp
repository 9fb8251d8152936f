#include "loader/sqlite/reader.h"

#include <cstring>

#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"

namespace zeq {

namespace {

constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr uint8_t kTableInterior = 5, kTableLeaf = 13, kIndexInterior = 2, kIndexLeaf = 10;

uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool with_suffix(const char* path, const char* suffix, char (&out)[kSqliteMaxPath + 1]) {
  const size_t a = std::strlen(path), b = std::strlen(suffix);
  if (a + b > kSqliteMaxPath) return false;
  std::memcpy(out, path, a);
  std::memcpy(out + a, suffix, b + 1);
  return true;
}

Status check_wal(const char* path) {
  char name[kSqliteMaxPath + 1];
  if (!with_suffix(path, "-wal", name)) return status_of(ErrorCode::too_large);
  FileRecord* file = nullptr;
  const Status opened = loader_file_open(name, &file);
  if (opened.code == ErrorCode::file_not_found) return status_ok();
  if (!opened.ok()) return opened;
  const Outcome<int64_t> size = loader_file_size(file);
  loader_file_close(file);
  if (!size.status.ok()) return size.status;
  return size.value != 0 ? status_of(ErrorCode::wrong_state) : status_ok();
}

Status check_journal(const char* path) {
  char name[kSqliteMaxPath + 1];
  if (!with_suffix(path, "-journal", name)) return status_of(ErrorCode::too_large);
  FileRecord* file = nullptr;
  const Status opened = loader_file_open(name, &file);
  if (opened.code == ErrorCode::file_not_found) return status_ok();
  if (!opened.ok()) return opened;
  uint8_t head[8];
  const Outcome<uint64_t> got = loader_read_at(file, 0, head, sizeof head);
  loader_file_close(file);
  if (!got.status.ok()) return got.status;
  if (got.value == sizeof head && std::memcmp(head, kJournalMagic, sizeof head) == 0) {
    return status_of(ErrorCode::busy);
  }
  return status_ok();
}

Status parse_header(const uint8_t* h, SqliteFile& f) {
  const Status bad = status_of(ErrorCode::source_malformed);
  if (std::memcmp(h, "SQLite format 3", 16) != 0) return bad;
  const uint32_t raw = be16(h + 16);
  const uint32_t page_size = raw == 1 ? 65536 : raw;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return bad;
  if (page_size < 480u + h[20]) return bad;
  const uint32_t encoding = be32(h + 56);
  if (encoding < 1 || encoding > 3) return bad;
  f.page_size = page_size;
  f.usable_size = page_size - h[20];
  f.text_encoding = static_cast<uint8_t>(encoding);
  f.wal_flag = (h[18] == 2 || h[19] == 2) ? 1 : 0;
  const uint32_t in_header = be32(h + 28);
  if (in_header != 0 && be32(h + 24) == be32(h + 92)) {
    f.page_count = in_header;
  } else {
    const uint64_t pages = f.file_size / page_size;
    if (pages == 0) return bad;
    f.page_count = pages > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pages);
  }
  return status_ok();
}

Status count_page(SqliteFile& f) {
  ++f.pages_read;
  if (f.progress != nullptr && f.pages_read % 256 == 0 && !f.progress(f.progress_user, f.pages_read)) {
    return status_of(ErrorCode::cancelled);
  }
  return status_ok();
}

bool in_window(const SqliteCursor& c, uint32_t page) {
  return page >= c.window_first && page - c.window_first < c.window_pages;
}

const uint8_t* window_page(const SqliteCursor& c, uint32_t page) {
  return c.window + static_cast<uint64_t>(page - c.window_first) * c.file->page_size;
}

// A page copied into `buffer`: from the window when it holds the page, so
// that the window is never refilled under the leaf the walk stands on.
Status read_page(SqliteCursor& c, uint32_t page, uint8_t* buffer) {
  SqliteFile& f = *c.file;
  if (page == 0 || page > f.page_count) return status_of(ErrorCode::corrupted);
  if (in_window(c, page)) {
    std::memcpy(buffer, window_page(c, page), f.page_size);
  } else {
    const Outcome<uint64_t> got = loader_read_at(f.file, static_cast<uint64_t>(page - 1) * f.page_size, buffer,
                                                 f.page_size);
    if (!got.status.ok() || got.value != f.page_size) return status_of(ErrorCode::io_error);
  }
  return count_page(f);
}

// The next refill's length: doubled while the walk took at least half of
// what the last one read, halved while it did not.
uint32_t next_run(const SqliteCursor& c) {
  const uint32_t most = kSqliteWindowBytes / c.file->page_size > 1 ? kSqliteWindowBytes / c.file->page_size : 1;
  if (c.window_run == 0) return most < 4 ? most : 4;
  if (c.window_taken * 2 >= c.window_pages) return c.window_run * 2 < most ? c.window_run * 2 : most;
  return c.window_run > 1 ? c.window_run / 2 : 1;
}

// A page through the window, which is refilled from that page on when it
// does not hold it: valid until the next call.
Outcome<const uint8_t*> fetch_page(SqliteCursor& c, uint32_t page) {
  SqliteFile& f = *c.file;
  if (page == 0 || page > f.page_count) return {status_of(ErrorCode::corrupted), nullptr};
  if (!in_window(c, page)) {
    c.window_run = next_run(c);
    const uint64_t left = static_cast<uint64_t>(f.page_count) - page + 1;
    const uint32_t want = c.window_run < left ? c.window_run : static_cast<uint32_t>(left);
    if (want > c.window_capacity) {
      mem_free(c.window);
      c.window_capacity = 0;
      c.window = static_cast<uint8_t*>(mem_alloc(static_cast<uint64_t>(want) * f.page_size));
      if (c.window == nullptr) return {status_of(ErrorCode::out_of_memory), nullptr};
      c.window_capacity = want;
    }
    c.window_pages = 0;
    const Outcome<uint64_t> got = loader_read_at(f.file, static_cast<uint64_t>(page - 1) * f.page_size, c.window,
                                                 static_cast<uint64_t>(want) * f.page_size);
    const uint64_t whole = got.status.ok() ? got.value / f.page_size : 0;
    if (whole == 0) return {status_of(ErrorCode::io_error), nullptr};
    c.window_first = page;
    c.window_pages = static_cast<uint32_t>(whole);
    c.window_taken = 0;
  }
  ++c.window_taken;
  const Status s = count_page(f);
  if (!s.ok()) return {s, nullptr};
  return {status_ok(), window_page(c, page)};
}

// Marks a b-tree or overflow page; false when the walk has been there
// before, as no page of a sound file belongs to two places. Pages past the
// file's end are never read, so they need no bit.
bool mark_visited(SqliteCursor& c, uint32_t page) {
  const uint64_t byte = (page - 1) / 8;
  if (byte >= c.visited_bytes) return true;
  const uint8_t bit = static_cast<uint8_t>(1u << ((page - 1) % 8));
  if ((c.visited[byte] & bit) != 0) return false;
  c.visited[byte] |= bit;
  return true;
}

uint8_t* level_buffer(SqliteCursor& c, uint32_t level) {
  if (c.page_buffers[level] == nullptr) c.page_buffers[level] = static_cast<uint8_t*>(mem_alloc(c.file->page_size));
  return c.page_buffers[level];
}

// Most varints of a record are one byte: those skip the loop.
uint32_t varint_at(const uint8_t* bytes, uint64_t available, uint64_t* value) {
  if (available != 0 && bytes[0] < 0x80) {
    *value = bytes[0];
    return 1;
  }
  return sqlite_read_varint(bytes, available, value);
}

// Gathers a spilled payload: the local part, then each overflow page's
// content, into the cursor's reused overflow buffer.
ErrorCode gather_overflow(SqliteCursor& c, const uint8_t* local, uint64_t local_size, uint32_t first, uint64_t total) {
  SqliteFile& f = *c.file;
  if (total > c.overflow_capacity) {
    void* grown = mem_realloc(c.overflow, total);
    if (grown == nullptr) return ErrorCode::out_of_memory;
    c.overflow = static_cast<uint8_t*>(grown);
    c.overflow_capacity = total;
  }
  std::memcpy(c.overflow, local, local_size);
  if (c.scratch == nullptr) c.scratch = static_cast<uint8_t*>(mem_alloc(f.page_size));
  uint8_t* scratch = c.scratch;
  if (scratch == nullptr) return ErrorCode::out_of_memory;
  uint64_t have = local_size;
  uint32_t next = first;
  uint32_t pages = 0;
  ErrorCode result = ErrorCode::none;
  const uint32_t content = f.usable_size - 4;
  while (have < total) {
    if (next == 0 || ++pages > f.page_count || !mark_visited(c, next)) {
      result = ErrorCode::corrupted;
      break;
    }
    // A page the window holds is taken from there, not copied out first.
    const uint8_t* image = scratch;
    Status s;
    if (in_window(c, next)) {
      image = window_page(c, next);
      ++c.window_taken;
      s = count_page(f);
    } else {
      s = read_page(c, next, scratch);
    }
    if (!s.ok()) {
      result = s.code;
      break;
    }
    next = be32(image);
    const uint64_t take = total - have < content ? total - have : content;
    std::memcpy(c.overflow + have, image + 4, take);
    have += take;
  }
  return result;
}

ErrorCode read_payload(SqliteCursor& c, const uint8_t* page, uint32_t start, uint64_t size) {
  const SqliteFile& f = *c.file;
  const uint64_t u = f.usable_size;
  const uint64_t room = f.page_size - start;
  if (size <= u - 35) {
    if (room < size) return ErrorCode::corrupted;
    c.payload = page + start;
    c.payload_length = size;
    return ErrorCode::none;
  }
  // No payload outgrows the file that holds it; refusing here keeps a lying
  // size from asking for a buffer the chain could never fill.
  if (size > static_cast<uint64_t>(f.page_count) * u || size > UINT32_MAX) return ErrorCode::corrupted;
  const uint64_t m = ((u - 12) * 32 / 255) - 23;
  uint64_t k = m + ((size - m) % (u - 4));
  if (k > u - 35) k = m;
  if (room < k + 4) return ErrorCode::corrupted;
  const ErrorCode e = gather_overflow(c, page + start, k, be32(page + start + k), size);
  if (e != ErrorCode::none) return e;
  c.payload = c.overflow;
  c.payload_length = size;
  return ErrorCode::none;
}

ErrorCode decode_record(SqliteCursor& c) {
  SqliteRecord& r = c.record;
  r.column_count = 0;
  uint64_t header_size = 0;
  const uint32_t n = sqlite_read_varint(c.payload, c.payload_length, &header_size);
  if (n == 0 || n > header_size || header_size > c.payload_length) return ErrorCode::corrupted;
  uint64_t at = n;
  uint64_t value_at = header_size;
  while (at < header_size) {
    if (r.column_count == c.decode_columns && c.decode_columns < kSqliteMaxColumns) break;
    uint64_t type = 0;
    const uint32_t used = varint_at(c.payload + at, header_size - at, &type);
    if (used == 0) return ErrorCode::corrupted;
    at += used;
    if (type == 10 || type == 11) return ErrorCode::corrupted;
    if (r.column_count == kSqliteMaxColumns) return ErrorCode::buffer_too_small;
    const uint64_t size = sqlite_serial_size(type);
    if (size > c.payload_length - value_at) return ErrorCode::corrupted;
    r.serial_types[r.column_count] = type;
    r.offsets[r.column_count] = static_cast<uint32_t>(value_at);
    ++r.column_count;
    value_at += size;
  }
  return ErrorCode::none;
}

bool text_reserve(SqliteCursor& c, uint64_t need) {
  if (need <= c.text_capacity) return true;
  uint64_t capacity = c.text_capacity == 0 ? 256 : c.text_capacity;
  while (capacity < need) capacity *= 2;
  void* grown = mem_realloc(c.text, capacity);
  if (grown == nullptr) return false;
  c.text = static_cast<char*>(grown);
  c.text_capacity = capacity;
  return true;
}

ErrorCode decode_text(SqliteCursor& c, const uint8_t* bytes, uint64_t length, SqliteValue* out) {
  uint64_t produced = length;
  if (c.file->text_encoding == 1) {
    if (!text_reserve(c, length + 1)) return ErrorCode::out_of_memory;
    if (length != 0) std::memcpy(c.text, bytes, length);
  } else {
    const bool big = c.file->text_encoding == 3;
    const uint64_t even = length & ~uint64_t{1};
    const Outcome<uint64_t> measured = utf16_to_utf8(even, bytes, big, 0, nullptr);
    if (!measured.status.ok()) return measured.status.code;
    if (!text_reserve(c, measured.value + 1)) return ErrorCode::out_of_memory;
    const Outcome<uint64_t> done = utf16_to_utf8(even, bytes, big, measured.value, c.text);
    if (!done.status.ok()) return done.status.code;
    produced = done.value;
  }
  c.text[produced] = 0;
  out->kind = SqliteKind::text;
  out->bytes = reinterpret_cast<const uint8_t*>(c.text);
  out->length = static_cast<uint32_t>(produced);
  return ErrorCode::none;
}

}  // namespace

uint32_t sqlite_read_varint(const uint8_t* bytes, uint64_t available, uint64_t* value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    if (i >= available) return 0;
    if (i == 8) {
      *value = (v << 8) | bytes[i];
      return 9;
    }
    v = (v << 7) | (bytes[i] & 0x7F);
    if ((bytes[i] & 0x80) == 0) {
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

Status sqlite_open(const char* path, SqliteFile* out) {
  if (out == nullptr || path == nullptr) return status_of(ErrorCode::invalid_argument);
  *out = SqliteFile{};
  Status s = check_wal(path);
  if (!s.ok()) return s;
  s = check_journal(path);
  if (!s.ok()) return s;
  s = loader_file_open(path, &out->file);
  if (!s.ok()) return s;
  out->owns_file = 1;
  const Outcome<int64_t> size = loader_file_size(out->file);
  uint8_t header[100];
  if (!size.status.ok() || size.value < 100) {
    s = status_of(ErrorCode::source_malformed);
  } else {
    out->file_size = static_cast<uint64_t>(size.value);
    const Outcome<uint64_t> got = loader_read_at(out->file, 0, header, sizeof header);
    s = (!got.status.ok() || got.value != sizeof header) ? status_of(ErrorCode::io_error) : parse_header(header, *out);
  }
  if (!s.ok()) sqlite_close(out);
  return s;
}

void sqlite_close(SqliteFile* file) {
  if (file == nullptr || file->owns_file == 0) return;
  loader_file_close(file->file);
  file->file = nullptr;
  file->owns_file = 0;
}

const char* sqlite_open_error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::wrong_state:
      return "sqlite: non-empty -wal sidecar (unmerged commits) - checkpoint the database first";
    case ErrorCode::source_malformed: return "sqlite: not a SQLite 3 database file";
    case ErrorCode::busy:
      return "sqlite: hot -journal sidecar (a writer was interrupted) - open the database with SQLite once to recover "
             "it, then retry";
    default: return "sqlite: cannot open database file";
  }
}

Status sqlite_cursor_open(SqliteCursor* cursor, SqliteFile* file, uint32_t root_page) {
  *cursor = SqliteCursor{};
  cursor->file = file;
  cursor->depth = 0;
  cursor->page_numbers[0] = root_page;
  const uint64_t file_pages = (file->file_size + file->page_size - 1) / file->page_size;
  cursor->visited_bytes = (file_pages + 7) / 8;
  cursor->visited = static_cast<uint8_t*>(mem_alloc(cursor->visited_bytes));
  uint8_t* buffer = level_buffer(*cursor, 0);
  if (cursor->visited == nullptr || buffer == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(cursor->visited, 0, cursor->visited_bytes);
  const Status s = read_page(*cursor, root_page, buffer);
  if (!s.ok()) return s;
  cursor->pages[0] = buffer;
  mark_visited(*cursor, root_page);
  return status_ok();
}

SqliteStep sqlite_cursor_next(SqliteCursor* cursor, ErrorCode* error) {
  SqliteCursor& c = *cursor;
  auto fail = [&](ErrorCode code) {
    *error = code;
    return SqliteStep::error;
  };
  *error = ErrorCode::none;
  const uint32_t page_size = c.file->page_size;
  while (c.depth >= 0) {
    const uint8_t* page = c.pages[c.depth];
    const uint32_t h = c.page_numbers[c.depth] == 1 ? 100 : 0;
    const uint8_t type = page[h];
    const uint32_t count = be16(page + h + 3);
    const uint32_t i = c.cell_indexes[c.depth];
    if (type == kTableInterior) {
      if (h + 12 + 2ull * count > page_size) return fail(ErrorCode::corrupted);
      uint32_t child = 0;
      if (i < count) {
        const uint32_t pointer = be16(page + h + 12 + 2 * i);
        if (pointer + 4 > page_size) return fail(ErrorCode::corrupted);
        child = be32(page + pointer);
      } else if (i == count) {
        child = be32(page + h + 8);
      } else {
        --c.depth;
        continue;
      }
      ++c.cell_indexes[c.depth];
      const uint32_t level = static_cast<uint32_t>(c.depth) + 1;
      if (level >= kSqliteMaxDepth) return fail(ErrorCode::corrupted);
      if (child == 0 || child > c.file->page_count || !mark_visited(c, child)) return fail(ErrorCode::corrupted);
      const Outcome<const uint8_t*> fetched = fetch_page(c, child);
      if (!fetched.status.ok()) return fail(fetched.status.code);
      // Only a leaf may stay in the window: the next refill comes after
      // the walk has left it.
      const uint8_t* image = fetched.value;
      if (image[child == 1 ? 100 : 0] != kTableLeaf) {
        uint8_t* buffer = level_buffer(c, level);
        if (buffer == nullptr) return fail(ErrorCode::out_of_memory);
        std::memcpy(buffer, image, page_size);
        image = buffer;
      }
      c.pages[level] = image;
      c.depth = static_cast<int32_t>(level);
      c.page_numbers[level] = child;
      c.cell_indexes[level] = 0;
      continue;
    }
    if (type == kTableLeaf) {
      if (h + 8 + 2ull * count > page_size) return fail(ErrorCode::corrupted);
      if (i >= count) {
        --c.depth;
        continue;
      }
      ++c.cell_indexes[c.depth];
      const uint32_t pointer = be16(page + h + 8 + 2 * i);
      if (pointer >= page_size) return fail(ErrorCode::corrupted);
      // The next cell is read after the row has gone through the whole
      // import, which pushes the page out of the nearest caches.
      if (i + 1 < count) {
        const uint32_t next = be16(page + h + 8 + 2 * (i + 1));
        if (next < page_size) __builtin_prefetch(page + next);
      }
      uint64_t size = 0, row_id = 0;
      const uint32_t a = varint_at(page + pointer, page_size - pointer, &size);
      if (a == 0) return fail(ErrorCode::corrupted);
      const uint32_t b = varint_at(page + pointer + a, page_size - pointer - a, &row_id);
      if (b == 0) return fail(ErrorCode::corrupted);
      c.row_id = static_cast<int64_t>(row_id);
      ErrorCode e = read_payload(c, page, pointer + a + b, size);
      if (e == ErrorCode::none) e = decode_record(c);
      if (e != ErrorCode::none) return fail(e);
      return SqliteStep::row;
    }
    if (type == kIndexInterior || type == kIndexLeaf) return fail(ErrorCode::unsupported);
    return fail(ErrorCode::corrupted);
  }
  return SqliteStep::end;
}

namespace {

SqliteValue column_at(SqliteCursor& c, uint32_t column, ErrorCode* error, bool in_place) {
  SqliteValue v;
  v.real = __builtin_nan("");
  *error = ErrorCode::none;
  if (column >= c.record.column_count) return v;
  const uint64_t type = c.record.serial_types[column];
  const uint8_t* p = c.payload + c.record.offsets[column];
  if (type >= 1 && type <= 6) {
    v.kind = SqliteKind::integer;
    v.integer = sqlite_serial_integer(type, p);
  } else if (type == 7) {
    v.kind = SqliteKind::real;
    v.real = sqlite_serial_real(p);
  } else if (type == 8 || type == 9) {
    v.kind = SqliteKind::integer;
    v.integer = type == 9 ? 1 : 0;
  } else if (type >= 12 && type % 2 == 0) {
    v.kind = SqliteKind::blob;
    v.bytes = p;
    v.length = static_cast<uint32_t>(sqlite_serial_size(type));
  } else if (type >= 13 && in_place && c.file->text_encoding == 1) {
    v.kind = SqliteKind::text;
    v.bytes = p;
    v.length = static_cast<uint32_t>(sqlite_serial_size(type));
  } else if (type >= 13) {
    *error = decode_text(c, p, sqlite_serial_size(type), &v);
  }
  return v;
}

}  // namespace

SqliteValue sqlite_column_value(SqliteCursor* cursor, uint32_t column, ErrorCode* error) {
  return column_at(*cursor, column, error, false);
}

SqliteValue sqlite_column_in_place(SqliteCursor* cursor, uint32_t column, ErrorCode* error) {
  return column_at(*cursor, column, error, true);
}

uint64_t sqlite_record_text_bound(const SqliteCursor* cursor, const uint8_t* wanted) {
  const SqliteRecord& r = cursor->record;
  const bool utf8 = cursor->file->text_encoding == 1;
  uint64_t bound = 0;
  for (uint32_t i = 0; i < r.column_count; ++i) {
    const uint64_t type = r.serial_types[i];
    if (type < 13 || type % 2 == 0 || (wanted != nullptr && wanted[i] == 0)) continue;
    const uint64_t n = sqlite_serial_size(type);
    // A UTF-16 unit becomes at most three bytes, a pair of them four.
    bound += (utf8 ? n : n + n / 2) + 1;
  }
  return bound;
}

void sqlite_cursor_free(SqliteCursor* cursor) {
  for (uint8_t*& buffer : cursor->page_buffers) {
    mem_free(buffer);
    buffer = nullptr;
  }
  mem_free(cursor->overflow);
  mem_free(cursor->scratch);
  mem_free(cursor->text);
  mem_free(cursor->visited);
  mem_free(cursor->window);
  cursor->overflow = nullptr;
  cursor->scratch = nullptr;
  cursor->text = nullptr;
  cursor->visited = nullptr;
  cursor->window = nullptr;
  cursor->window_pages = cursor->window_capacity = 0;
  for (const uint8_t*& page : cursor->pages) page = nullptr;
  cursor->overflow_capacity = cursor->text_capacity = 0;
  cursor->depth = -1;
}

}  // namespace zeq
