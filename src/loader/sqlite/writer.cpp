/*
 * Builds a SQLite database file page by page, without the SQLite library. Rows are encoded as
 * records and packed into leaf pages, and each closed leaf is listed with its largest row id, from
 * which the interior levels are built up to one root. Each table starts with a reset and ends with
 * sqlite_finish_table, whose root page number the schema needs, so the schema is finished after
 * the tables. Page numbers rise across all of them, and pages from 2 on pass through a
 * write-behind buffer, which needs a last flush. The database header is written after page 1.
 */
#include "loader/sqlite/writer.h"

#include <cstring>

#include "core/memory.h"
#include "loader/frame/column_names.h"
#include "schema/column_types.h"

namespace zeq {
namespace {

constexpr uint32_t kPage = kSqlitePageBytes;
// The largest payload a table leaf cell keeps whole and, below it, the least part it keeps when
// the rest spills, both as the SQLite file format defines them: 4084 * 32 / 255 is 512, and less
// 23 that is 489.
constexpr uint64_t kMaxLocal = kPage - 35;                    // 4061
constexpr uint64_t kMinLocal = (kPage - 12) * 32 / 255 - 23;  // 489
// An overflow page gives its first four bytes to the number of the next one.
constexpr uint64_t kOverflowBytes = kPage - 4;
constexpr uint32_t kInitialPageRefs = 64;
constexpr uint64_t kInitialRecordBytes = 4096;

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint64_t file_offset_of(uint32_t page) { return static_cast<uint64_t>(page - 1) * kPage; }

// Pages 2 and up arrive in page-number order; page 1 is written directly.
bool put_page(SqliteWriter* w, uint32_t page, const uint8_t* bytes) {
  if (page == 1) return file_write_at(*w->file, 0, bytes, kPage).status.ok();
  // A full buffer is written out first, and the page then starts a new run. behind_first fixes
  // where that run belongs in the file, so the pages in the buffer must be consecutive.
  if (w->behind_pages == kSqliteWriteBehindPages && !sqlite_writer_flush(w)) return false;
  if (w->behind_pages == 0) w->behind_first = page;
  if (page != w->behind_first + w->behind_pages) return false;  // out of order: a writer bug, never a torn file
  std::memcpy(w->behind + static_cast<uint64_t>(w->behind_pages) * kPage, bytes, kPage);
  ++w->behind_pages;
  return true;
}

// The key is the largest row id under the page, which the level above stores in its cell. When the
// list cannot grow, the old block stays in w->pages, so sqlite_writer_free still releases it.
bool record_page(SqliteWriter* w, uint32_t page, uint64_t key) {
  if (w->page_count == w->page_capacity) {
    const uint64_t grown = w->page_capacity == 0 ? kInitialPageRefs : w->page_capacity * 2;
    void* block = mem_realloc(w->pages, grown * sizeof(SqlitePageRef));
    if (block == nullptr) {
      w->out_of_memory = 1;
      return false;
    }
    w->pages = static_cast<SqlitePageRef*>(block);
    w->page_capacity = grown;
  }
  w->pages[w->page_count++] = SqlitePageRef{page, key};
  return true;
}

// Cells are filled from the end of the page downwards, so an empty page has its content start at
// 4096.
void clear_image(SqliteWriter* w) {
  std::memset(w->page, 0, kPage);
  w->cell_count = 0;
  w->content_start = kPage;
}

// The overflow part of a payload into consecutive pages from the next page on.
bool write_overflow(SqliteWriter* w, const uint8_t* rest, uint64_t length, uint32_t* first) {
  uint8_t page[kPage];
  *first = w->next_page;
  // Each page can name its successor before that exists, because no other page takes a number
  // while the chain is written. A rest of 5000 bytes takes two pages: 4092 bytes with a pointer to
  // the next, then 908 bytes with a pointer of 0.
  while (length > 0) {
    const uint64_t take = length < kOverflowBytes ? length : kOverflowBytes;
    std::memset(page, 0, kPage);
    const uint32_t number = w->next_page++;
    put_be32(page, take < length ? number + 1 : 0);
    std::memcpy(page + 4, rest, take);
    if (!put_page(w, number, page)) return false;
    rest += take;
    length -= take;
  }
  return true;
}

// One interior page over children [first, end): cells for all but the
// last, whose page becomes the right-most pointer.
void compose_interior(uint8_t* page, const SqlitePageRef* children, uint64_t first, uint64_t end,
                      uint32_t header_offset) {
  std::memset(page, 0, kPage);
  uint8_t* header = page + header_offset;
  uint32_t content = kPage;
  uint32_t cells = 0;
  // Each cell pairs a child's page number with the largest row id under it. The offsets count from
  // the start of the page, also when the page header sits behind the database header.
  for (uint64_t i = first; i + 1 < end; ++i) {
    // Four bytes of page number and at most nine of varint.
    uint8_t cell[13];
    put_be32(cell, children[i].page);
    const uint32_t size = 4 + sqlite_put_varint(cell + 4, children[i].key);
    content -= size;
    std::memcpy(page + content, cell, size);
    put_be16(header + 12 + 2 * cells, content);
    ++cells;
  }
  header[0] = 0x05;
  put_be16(header + 3, cells);
  put_be16(header + 5, content);
  put_be32(header + 8, children[end - 1].page);
}

// How many children the page starting at `first` takes: up to 250 cells
// and the right-most child, as many as fit.
uint64_t children_fitting(const SqlitePageRef* children, uint64_t first, uint64_t count, uint32_t header_offset) {
  uint64_t used = header_offset + 12;
  uint64_t taken = 1;  // the right-most child needs no cell
  while (first + taken < count && taken - 1 < kSqliteInteriorCellMax) {
    // One more child turns the one before it from the right-most into a cell, so it is that
    // earlier child's key that is measured, with 2 bytes for the cell's offset and 4 for its page
    // number.
    const uint64_t cell = 2 + 4 + sqlite_varint_length(children[first + taken - 1].key);
    if (used + cell > kPage) break;
    used += cell;
    ++taken;
  }
  return taken;
}

}  // namespace

bool sqlite_writer_init(SqliteWriter* w, FileRecord* file) {
  w->file = file;
  // Page 1 is kept for the root of the schema, so tables start at page 2.
  w->next_page = 2;
  w->behind = static_cast<uint8_t*>(mem_alloc(static_cast<uint64_t>(kSqliteWriteBehindPages) * kPage));
  w->record.bytes = static_cast<uint8_t*>(mem_alloc(kInitialRecordBytes));
  w->record.capacity = w->record.bytes != nullptr ? kInitialRecordBytes : 0;
  // Whichever buffer was allocated stays in the writer for sqlite_writer_free.
  if (w->behind == nullptr || w->record.bytes == nullptr) {
    w->out_of_memory = 1;
    return false;
  }
  sqlite_writer_reset(w, 0);
  return true;
}

void sqlite_writer_free(SqliteWriter* w) {
  mem_free(w->pages);
  mem_free(w->record.bytes);
  mem_free(w->behind);
  w->pages = nullptr;
  w->record = SqliteRecordBuffer{};
  w->behind = nullptr;
  w->page_count = w->page_capacity = 0;
}

// Starts another tree in the same file: next_page and the write-behind buffer carry on, and the
// page list keeps its memory. A tree that was not finished before this loses its rows.
void sqlite_writer_reset(SqliteWriter* w, uint32_t header_offset) {
  w->page_count = 0;
  w->header_offset = header_offset;
  w->schema_on_leaves = 0;
  w->last_row_id = 0;
  clear_image(w);
}

// Seven bits go into each byte, so 127 takes one byte and 128 takes two. From 2^56 on the length
// is nine, as the ninth byte carries eight bits.
uint32_t sqlite_varint_length(uint64_t v) {
  if (v >= (1ull << 56)) return 9;
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint32_t sqlite_put_varint(uint8_t* out, uint64_t v) {
  if (v >= (1ull << 56)) {
    // The last byte takes eight whole bits and the eight before it seven each, 64 together. Those
    // eight all carry the continuation bit.
    out[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  const uint32_t n = sqlite_varint_length(v);
  // Filled from the last byte back, with the high bit on all but the last: 300 becomes 0x82 0x2C.
  for (uint32_t i = n; i-- > 0;) {
    out[i] = static_cast<uint8_t>((v & 0x7F) | (i + 1 < n ? 0x80 : 0));
    v >>= 7;
  }
  return n;
}

// Picks the local part so that the overflow pages come out full where possible. A payload of 5000
// keeps 489 + 4511 % 4092 = 908 bytes, and the other 4092 fill one page. For 4100 the same sum
// gives 4100, above 4061, so it keeps 489 and spills 3611.
uint64_t sqlite_local_payload(uint64_t p) {
  if (p <= kMaxLocal) return p;
  const uint64_t k = kMinLocal + (p - kMinLocal) % kOverflowBytes;
  return k <= kMaxLocal ? k : kMinLocal;
}

namespace {

struct SerialType {
  uint64_t type;
  uint32_t body;  // bytes of the body
};

SerialType serial_of(const SqliteWriteValue& v) {
  switch (v.kind) {
    case SqliteWriteKind::null: return {0, 0};
    case SqliteWriteKind::real: return {7, 8};
    // The type holds the length, odd for text and even for a blob: three bytes give 19 as text and
    // 18 as a blob. The body is 0 here because sqlite_encode_record takes the size from the value.
    case SqliteWriteKind::text: return {2 * v.length + 13, 0};
    case SqliteWriteKind::blob: return {2 * v.length + 12, 0};
    case SqliteWriteKind::integer: break;
  }
  const int64_t i = v.integer;
  if (i == 0) return {8, 0};
  if (i == 1) return {9, 0};
  // The narrowest width that holds the number is chosen: 200 is past 127 and takes two bytes. Type
  // and width part ways at the end, where type 5 has six bytes and type 6 has eight.
  if (i >= -128 && i <= 127) return {1, 1};
  if (i >= -32768 && i <= 32767) return {2, 2};
  if (i >= -8388608 && i <= 8388607) return {3, 3};
  if (i >= -2147483648ll && i <= 2147483647ll) return {4, 4};
  if (i >= -140737488355328ll && i <= 140737488355327ll) return {5, 6};
  return {6, 8};
}

// Keeps the low bytes only, which is enough for a negative number within the range serial_of
// chose: -2 in one byte is 0xFE.
void put_be_bytes(uint8_t* out, uint64_t bits, uint32_t width) {
  for (uint32_t i = width; i-- > 0;) {
    out[i] = static_cast<uint8_t>(bits);
    bits >>= 8;
  }
}

}  // namespace

// A first pass adds up the sizes, so the buffer is grown before anything is written. 0 means too
// many values or no memory; a record without values still has its one header byte. The result
// stays in the buffer until the next record overwrites it.
uint64_t sqlite_encode_record(const SqliteWriteValue* values, uint32_t count, SqliteRecordBuffer* record) {
  if (count > kSqliteRecordValuesMax) return 0;
  SerialType types[kSqliteRecordValuesMax];
  uint64_t serial_bytes = 0;
  uint64_t body_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    types[i] = serial_of(values[i]);
    serial_bytes += sqlite_varint_length(types[i].type);
    const bool bytes = values[i].kind == SqliteWriteKind::text || values[i].kind == SqliteWriteKind::blob;
    body_bytes += bytes ? values[i].length : types[i].body;
  }
  // The header length counts its own varint.
  const uint64_t header = serial_bytes + 1 < 128 ? serial_bytes + 1
                                                 : serial_bytes + sqlite_varint_length(serial_bytes + 2);
  // With 126 bytes of serial types the header is 127 bytes long. With 127 it is 129, because its
  // own length then takes two bytes.
  const uint64_t total = header + body_bytes;
  if (total > record->capacity) {
    uint64_t grown = record->capacity == 0 ? kInitialRecordBytes : record->capacity;
    while (grown < total) grown *= 2;
    void* block = mem_realloc(record->bytes, grown);
    if (block == nullptr) return 0;
    record->bytes = static_cast<uint8_t*>(block);
    record->capacity = grown;
  }
  uint8_t* out = record->bytes;
  uint64_t at = sqlite_put_varint(out, header);
  for (uint32_t i = 0; i < count; ++i) at += sqlite_put_varint(out + at, types[i].type);
  for (uint32_t i = 0; i < count; ++i) {
    const SqliteWriteValue& v = values[i];
    if (v.kind == SqliteWriteKind::text || v.kind == SqliteWriteKind::blob) {
      if (v.length > 0) std::memcpy(out + at, v.text, v.length);
      at += v.length;
    } else if (v.kind == SqliteWriteKind::real) {
      uint64_t bits = 0;
      std::memcpy(&bits, &v.real, 8);
      put_be_bytes(out + at, bits, 8);
      at += 8;
    } else if (v.kind == SqliteWriteKind::integer && types[i].body > 0) {
      put_be_bytes(out + at, static_cast<uint64_t>(v.integer), types[i].body);
      at += types[i].body;
    }
  }
  return at;
}

// Row ids have to arrive in rising order, since cells are stored as they come and SQLite searches
// them by key. previous_row_id becomes the key of the leaf closed here, so it must be the id of
// the row added before this one.
bool sqlite_add_row_cell(SqliteWriter* w, uint64_t row_id, const uint8_t* record, uint64_t length,
                         uint64_t previous_row_id) {
  const uint64_t local = sqlite_local_payload(length);
  const bool spills = local < length;
  const uint64_t cell_size = local + sqlite_varint_length(length) + sqlite_varint_length(row_id) + (spills ? 4 : 0);
  auto free_space = [&]() -> uint64_t {
    // The extra one is the offset entry of the cell about to be added.
    const uint64_t used = w->header_offset + 8 + 2 * (static_cast<uint64_t>(w->cell_count) + 1);
    return w->content_start > used ? w->content_start - used : 0;
  };
  if (cell_size > free_space() && w->cell_count == 0) {
    // Only the first schema record can meet a page that is empty yet too
    // small: it goes on an ordinary leaf, and page 1 becomes an interior root.
    if (w->header_offset == 0) return false;
    w->header_offset = 0;
    w->schema_on_leaves = 1;
    if (cell_size > free_space()) return false;
  }
  if (cell_size > free_space() || w->cell_count == kSqliteLeafCellMax) {
    // A filled schema page is written this way too, as an ordinary leaf with its header at 0.
    // sqlite_finish_schema then finds it in the page list and puts an interior root on page 1.
    if (!sqlite_write_leaf_page(w, previous_row_id, 0, 0)) return false;
    clear_image(w);
  }
  uint8_t overflow_page[4] = {};
  if (spills) {
    // The overflow pages get their numbers before the leaf that points to them, as a leaf takes
    // its number only when it is closed.
    uint32_t first = 0;
    if (!write_overflow(w, record + local, length - local, &first)) return false;
    put_be32(overflow_page, first);
  }
  const uint32_t at = w->content_start - static_cast<uint32_t>(cell_size);
  uint8_t* cell = w->page + at;
  uint32_t n = sqlite_put_varint(cell, length);
  n += sqlite_put_varint(cell + n, row_id);
  std::memcpy(cell + n, record, local);
  if (spills) std::memcpy(cell + n + local, overflow_page, 4);
  w->content_start = at;
  w->cell_offsets[w->cell_count++] = static_cast<uint16_t>(at);
  w->last_row_id = row_id;
  return true;
}

// With page 0 the leaf takes the next number and joins the list for the level above. With a given
// page it is itself the root, so it is written there and not listed.
bool sqlite_write_leaf_page(SqliteWriter* w, uint64_t key, uint32_t page, uint32_t header_offset) {
  uint8_t* header = w->page + header_offset;
  std::memset(header, 0, 8 + 2 * static_cast<size_t>(w->cell_count));
  header[0] = 0x0D;
  put_be16(header + 3, w->cell_count);
  // A content start of 65536 would read as 0; with 4096-byte pages the
  // empty page's 4096 is written as it is.
  put_be16(header + 5, w->content_start);
  for (uint32_t i = 0; i < w->cell_count; ++i) put_be16(header + 8 + 2 * i, w->cell_offsets[i]);
  if (page != 0) return put_page(w, page, w->page);
  const uint32_t number = w->next_page;
  if (!put_page(w, number, w->page)) return false;
  ++w->next_page;
  return record_page(w, number, key);
}

// Each round replaces the list by the list of its parents until one page is left, and returns that
// page's number. 0 stands for an empty list or a failure, as no tree here has a page 0.
uint32_t sqlite_build_interior(SqliteWriter* w, uint32_t root_page, uint32_t header_offset) {
  if (w->page_count == 0) return 0;
  uint8_t page[kPage];
  if (w->page_count == 1) {
    if (root_page == 0 || root_page == w->pages[0].page) return w->pages[0].page;
    // A lone child under a requested root: page 1 without cells.
    compose_interior(page, w->pages, 0, 1, header_offset);
    return put_page(w, root_page, page) ? root_page : 0;
  }
  while (w->page_count >= 2) {
    SqlitePageRef* children = w->pages;
    const uint64_t count = w->page_count;
    // The children are detached so that record_page builds the parents' list in fresh memory. From
    // here on the old block belongs to this function, which frees it after the round, failed or
    // not.
    w->pages = nullptr;
    w->page_count = 0;
    w->page_capacity = 0;
    uint64_t first = 0;
    bool failed = false;
    while (first < count) {
      // Measuring without the header offset still leaves room on page 1: 250 cells of at most 15
      // bytes and the 12-byte header come to 3762 of 4096. With 252 children the first page could
      // take 251, but it hands one on, and the pages get 250 and 2.
      uint64_t end = first + children_fitting(children, first, count, 0);
      // The next page would get a single child: it takes this page's last one.
      if (end + 1 == count && end - first > 2) --end;
      // The requested root is used only when one page covers all the children. On lower levels the
      // pages take ordinary numbers.
      const bool root_here = first == 0 && end == count && root_page != 0;
      compose_interior(page, children, first, end, root_here ? header_offset : 0);
      const uint32_t number = root_here ? root_page : w->next_page;
      if (!put_page(w, number, page)) {
        failed = true;
        break;
      }
      if (!root_here) ++w->next_page;
      if (!record_page(w, number, children[end - 1].key)) {
        failed = true;
        break;
      }
      first = end;
    }
    mem_free(children);
    if (failed) return 0;
  }
  return w->pages[0].page;
}

// The last leaf is still in memory when the rows end, so it is written here before the levels
// above are built. 0 means failure.
uint32_t sqlite_finish_table(SqliteWriter* w) {
  // A table without rows keeps its one empty leaf as its root.
  if ((w->cell_count > 0 || w->page_count == 0) && !sqlite_write_leaf_page(w, w->last_row_id, 0, 0)) return 0;
  return sqlite_build_interior(w, 0, 0);
}

// A schema that fits beside the database header stays a single leaf on page 1. Otherwise its
// leaves go to ordinary pages and page 1 becomes their interior root, even over a single leaf.
bool sqlite_finish_schema(SqliteWriter* w) {
  if (w->page_count == 0 && w->schema_on_leaves == 0)
    return sqlite_write_leaf_page(w, w->last_row_id, 1, kSqliteHeaderBytes);
  if (w->cell_count > 0 && !sqlite_write_leaf_page(w, w->last_row_id, 0, 0)) return false;
  return sqlite_build_interior(w, 1, kSqliteHeaderBytes) == 1;
}

// The buffer fills before put_page calls this, so the last pages reach the file only through one
// more call at the end. The count is cleared even when the write fails, and those pages are then
// gone.
bool sqlite_writer_flush(SqliteWriter* w) {
  if (w->behind_pages == 0) return true;
  const uint64_t bytes = static_cast<uint64_t>(w->behind_pages) * kPage;
  const bool ok = file_write_at(*w->file, file_offset_of(w->behind_first), w->behind, bytes).status.ok();
  w->behind_pages = 0;
  return ok;
}

// Has to follow sqlite_finish_schema: writing page 1 puts zeros over these bytes, and next_page
// gives the final page count only then.
bool sqlite_write_database_header(SqliteWriter* w) {
  uint8_t h[kSqliteHeaderBytes] = {};
  // Fifteen characters and the NUL, which belongs to the signature.
  std::memcpy(h, "SQLite format 3", 16);
  put_be16(h + 16, kPage);
  h[18] = 1;
  h[19] = 1;
  h[20] = 0;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  // SQLite relies on the page count at offset 28 only if the change counter here equals the number
  // at offset 92, so both are 1.
  put_be32(h + 24, 1);
  put_be32(h + 28, w->next_page - 1);
  put_be32(h + 40, 1);
  put_be32(h + 44, 1);
  put_be32(h + 56, 1);
  put_be32(h + 92, 1);
  put_be32(h + 96, 3039000);
  return file_write_at(*w->file, 0, h, sizeof h).status.ok();
}

// The name goes before the type, so a column named id is INTEGER even when its type is below zero.
// Any other column of such a type gives null, which a caller has to test before writing it.
const char* sqlite_declared_type(const RowSourceColumn& c) {
  if (names_equal_folded(c.name, "id")) return "INTEGER";
  if (c.type < 0) return nullptr;
  if (c.type == code_of(ColumnType::number)) return "NUMERIC";
  // The conventional names of the kinds SQLite has no storage class for,
  // so that an import reads the columns back as they were.
  if (c.type == code_of(ColumnType::boolean)) return "BOOLEAN";
  if (c.type == code_of(ColumnType::date)) return "DATE";
  if (c.type == code_of(ColumnType::time)) return "TIME";
  // This range takes in whatever column types have their codes between these two, so a type added
  // there would be declared DATETIME as well.
  if (c.type >= code_of(ColumnType::datetime) && c.type <= code_of(ColumnType::datetime_ns)) return "DATETIME";
  if (c.type == code_of(ColumnType::blob)) return "BLOB";
  return "TEXT";
}

namespace {

struct TextOut {
  char* buffer;
  uint32_t capacity;
  uint32_t length = 0;
  bool overflow = false;
  void put(const char* text) {
    for (; *text != 0; ++text) put_char(*text);
  }
  void put_char(char c) {
    // One byte is kept for the terminator: a capacity of 8 takes seven characters, and the eighth
    // sets overflow. Later text is dropped, so the flag has to be checked before the buffer is
    // used.
    if (length + 1 >= capacity) {
      overflow = true;
      return;
    }
    buffer[length++] = c;
  }
  void put_quoted(const char* name) {
    put_char('"');
    for (; *name != 0; ++name) {
      if (*name == '"') put_char('"');
      put_char(*name);
    }
    put_char('"');
  }
};

}  // namespace

// Gives the length without the terminator, or 0 for bad arguments or a buffer that is too small.
// In the latter case the buffer holds a cut text without a NUL and must not be read as a string.
uint32_t sqlite_create_table_text(const RowSourceColumn* columns, int32_t count, const char* name, char* buffer,
                                  uint32_t capacity) {
  if (buffer == nullptr || capacity == 0 || count < 0 || count > kRowSourceMaxColumns) return 0;
  TextOut out{buffer, capacity};
  out.put("CREATE TABLE ");
  out.put_quoted(name);
  out.put(" (");
  for (int32_t c = 0; c < count; ++c) {
    if (c > 0) out.put(", ");
    out.put_quoted(columns[c].name);
    if (const char* type = sqlite_declared_type(columns[c]); type != nullptr) {
      out.put_char(' ');
      out.put(type);
    }
  }
  out.put(")");
  if (out.overflow) return 0;
  buffer[out.length] = 0;
  return out.length;
}

}  // namespace zeq
