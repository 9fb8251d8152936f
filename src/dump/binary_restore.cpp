/*
 * Turns a checked dump into tables, rows and links in two phases that share one DumpImage.
 * parse_dump fills it with names, attribute pointers and section offsets that point into the
 * dump's own bytes, so those bytes must stay alive and unchanged until the restore ends.
 * restore_into then works through the image in a fixed order: tables, links, unique groups, rows,
 * pairs, next ids. Early steps leave new_id and row_of behind for later ones, and the row and pair
 * walks lean on the bounds that the first phase proved.
 */
#include "dump/binary_restore.h"

#include <cstring>
#include <string_view>

#include "core/checksum.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/utf8.h"
#include "database/database.h"
#include "dump/binary_dump.h"
#include "calls/schema_calls.h"
#include "handle/watch_calls.h"
#include "rows/junction_pairs.h"
#include "mutation/unique_junctions.h"
#include "platform/file.h"
#include "platform/huge_pages.h"
#include "rows/bulk_rows.h"
#include "rows/row_write_core.h"
#include "rows/system_table_setup.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "storage/file_layer.h"

namespace zeq {
namespace {

constexpr uint64_t kNameLimit = 64;  // the widest fixed name field
// Stands in row_of for a dumped row that append_rows left out; add_pairs drops a pair that touches
// one.
constexpr uint64_t kNoRow = ~uint64_t{0};

Status malformed() { return status_of(ErrorCode::source_malformed); }

// A forward cursor over little-endian bytes. A read that does not fit returns false and the
// callers give up at once, so nothing depends on where pos stands after a failure.
struct Reader {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;

  // Compares with what is left instead of adding n to pos, which could wrap for a huge n. This
  // needs pos <= size, which the methods keep by testing before they advance. With size 100 and
  // pos 96, has(4) holds and has(5) does not.
  bool has(uint64_t n) const { return n <= size - pos; }
  bool u8(uint8_t* out) {
    if (!has(1)) return false;
    *out = bytes[pos++];
    return true;
  }
  bool u16(uint16_t* out) {
    if (!has(2)) return false;
    *out = load_u16_le(size, bytes, pos);
    pos += 2;
    return true;
  }
  bool u32(uint32_t* out) {
    if (!has(4)) return false;
    *out = load_u32_le(size, bytes, pos);
    pos += 4;
    return true;
  }
  bool u64(uint64_t* out) {
    if (!has(8)) return false;
    *out = load_u64_le(size, bytes, pos);
    pos += 8;
    return true;
  }
  // Hands out a pointer into the buffer, not a copy, so the result lives no longer than the dump's
  // bytes.
  bool skip(uint64_t n, const uint8_t** at) {
    if (!has(n)) return false;
    *at = bytes + pos;
    pos += n;
    return true;
  }
  // A name of 1 to 64 bytes without NUL: every name the dump carries lands
  // in a fixed field of 64 bytes.
  bool name(std::string_view* out) {
    uint16_t n = 0;
    const uint8_t* at = nullptr;
    // The length is a 16-bit count ahead of the bytes: 02 00 69 64 reads as "id" and moves pos by
    // 4. The limit is tested before skip, so the view always fits a 64-byte field.
    if (!u16(&n) || n == 0 || n > kNameLimit || !skip(n, &at)) return false;
    if (std::memchr(at, 0, n) != nullptr) return false;
    *out = std::string_view(reinterpret_cast<const char*>(at), n);
    return true;
  }
};

// One value column as the dump defines it. prefixed, blob and width are worked out once from type,
// so that the cell walks need not derive them again for every row.
struct DumpColumn {
  uint8_t type = 0;
  bool prefixed = false;  // a length-prefixed value (texts, blob)
  bool blob = false;
  uint8_t flags = 0;
  uint32_t width = 0;  // a fixed value's bytes
  std::string_view name;
  const uint8_t* attrs = nullptr;
};

struct DumpLink {
  std::string_view name;
  std::string_view target;
  uint16_t max_links = 0;
  const uint8_t* attrs = nullptr;
  // Position of the target in DumpImage::tables, not a table id. It is filled after all
  // definitions are read, because a link may name a table that comes later in the dump.
  uint32_t target_index = 0;
};

// One dumped table. The saved offsets let append_rows and add_pairs return straight to their
// sections without walking the dump again.
struct DumpTable {
  std::string_view name;
  uint8_t id_rule = 0;
  bool system = false;
  AccountedVector<DumpColumn> columns;
  AccountedVector<DumpLink> links;
  const uint8_t* attrs = nullptr;
  AccountedVector<std::string_view> unique;
  uint32_t row_count = 0;
  uint64_t rows_at = 0;   // offset of the first row
  uint64_t pairs_at = 0;  // offset of the first link's pair count
  // Filled while restoring.
  uint16_t new_id = 0;
  AccountedVector<uint64_t> row_of;  // ordinal -> new row number, kNoRow when left out
};

struct DumpImage {
  DumpHeader header;
  AccountedVector<DumpTable> tables;
};

// The sizes are compared first, which keeps memcmp inside both names and stops "id" from matching
// a field that holds "id2".
bool same_name(std::string_view a, const char* field) {
  return a.size() == fixed_field_length(field, 64) && std::memcmp(a.data(), field, a.size()) == 0;
}

// The buffer has 65 bytes so that a full 64-byte name still ends in NUL; clearing it first
// supplies that terminator.
void to_field(std::string_view name, char out[65]) {
  std::memset(out, 0, 65);
  std::memcpy(out, name.data(), name.size() < 64 ? name.size() : 64);
}

// Reads one definition in the order of its bytes: name, rule, system mark, value columns, link
// columns, attributes, unique names. Each count is bounded before a vector is sized by it.
bool read_definition(Reader& r, DumpTable* t) {
  uint8_t system = 0;
  uint16_t values = 0;
  uint16_t links = 0;
  if (!r.name(&t->name) || !r.u8(&t->id_rule) || !r.u8(&system) || !r.u16(&values)) return false;
  // The column bound also protects the arrays of kMaxColumns entries that create_ordinary and
  // append_rows keep on the stack and index by column.
  if (t->id_rule > kIdRuleManual || values > kMaxColumns) return false;
  t->system = system != 0;
  t->columns.resize(values);
  for (DumpColumn& c : t->columns) {
    if (!r.u8(&c.type) || !dump_value_type(c.type) || !r.name(&c.name) || !r.skip(kDumpColumnAttrsBytes, &c.attrs)) {
      return false;
    }
    c.prefixed = dump_prefixed_type(c.type);
    c.blob = c.type == code_of(ColumnType::blob);
    c.width = dump_fixed_width(c.type);
    c.flags = c.attrs[kDumpColumnFlags];
  }
  // Value and link columns share one limit because they end up side by side in the same table
  // record.
  if (!r.u16(&links) || uint32_t{values} + links > kMaxColumns) return false;
  t->links.resize(links);
  for (DumpLink& l : t->links) {
    if (!r.name(&l.name) || !r.name(&l.target) || !r.u16(&l.max_links) || !r.skip(kDumpColumnAttrsBytes, &l.attrs)) {
      return false;
    }
  }
  uint8_t unique = 0;
  // The unique group names value columns alone, so it cannot have more names than there are
  // values; the loop below then looks each one up.
  if (!r.skip(kDumpTableAttrsBytes, &t->attrs) || !r.u8(&unique) || unique > values) return false;
  t->unique.resize(unique);
  for (std::string_view& name : t->unique) {
    if (!r.name(&name)) return false;
    bool found = false;
    for (const DumpColumn& c : t->columns) found = found || c.name == name;
    if (!found) return false;
  }
  // apply_table_attrs later uses this length to read the category name inside the attribute block,
  // so it is bounded here.
  const uint8_t category = t->attrs[kDumpTableCategoryLength];
  return category <= kCategoryNameBytes;
}

// Steps over one cell and leaves pos at the next. A cell is a marker byte, followed by data only
// when the marker is kDumpCellValue: the text "abc" takes 6 bytes, one for the marker, two for the
// length and three for the text.
bool read_cell(Reader& r, const DumpColumn& column) {
  uint8_t marker = 0;
  if (!r.u8(&marker) || marker > kDumpCellEmpty) return false;
  // The rules a row append applies to every row, checked here so that a
  // dump that breaks them is refused before anything is made.
  const uint8_t flags = column.flags;
  if ((flags & kColumnFlagComputed) != 0 && marker == kDumpCellValue) return false;
  if ((flags & kColumnFlagRequired) != 0 && marker != kDumpCellValue) return false;
  if (marker != kDumpCellValue) return true;
  if (!column.prefixed) {
    if (!r.has(column.width)) return false;
    r.pos += column.width;
    return true;
  }
  uint16_t n = 0;
  if (!r.u16(&n)) return false;
  // The length must pass has before the scan below touches the bytes, since that scan has no
  // bounds test of its own.
  if (n > (column.blob ? kDumpBlobLimit : kDumpTextLimit) || !r.has(n)) return false;
  const uint8_t* at = r.bytes + r.pos;
  r.pos += n;
  // A blob may hold any bytes; the text types go on to the UTF-8 check.
  if (column.blob) return true;
  // ASCII runs need no decoding.
  uint16_t i = 0;
  while (i < n && at[i] < 0x80) ++i;
  return i == n || utf8_invalid_at(at, n) == kUtf8Valid;
}

// The end record closes the file and checks every byte before it; the
// rest of the dump is read only up to it. *body is the length before it.
Status check_end(const uint8_t* bytes, uint64_t size, uint64_t* body, uint64_t* rows, uint64_t* pairs,
                 const char** why) {
  // Also keeps the subtraction below from wrapping on a tiny file.
  if (size < kDumpLeastBytes) {
    *why = kDumpTooShortMessage;
    return malformed();
  }
  const uint64_t at = size - kDumpEndBytes;
  // The CRC covers the file from its first byte up to the CRC field itself, so whatever part of
  // the end record lies ahead of that field is checked too.
  if (load_u32_le(size, bytes, at) != kDumpEndMagic ||
      load_u64_le(size, bytes, at + kDumpEndCrc) != crc64(bytes, at + kDumpEndCrc)) {
    *why = kDumpEndMessage;
    return malformed();
  }
  *body = at;
  *rows = load_u64_le(size, bytes, at + kDumpEndRows);
  *pairs = load_u64_le(size, bytes, at + kDumpEndPairs);
  return status_ok();
}

// Fills the image and proves what the restore relies on later. *why starts with the general
// message, so the plain returns need not set it; it has meaning only beside a failed status.
Status parse_dump(const uint8_t* bytes, uint64_t file_size, DumpImage* image, const char** why) {
  DumpHeader& h = image->header;
  *why = kDumpMalformedMessage;
  if (!dump_read_header(bytes, file_size, &h)) {
    *why = kDumpTooShortMessage;
    return malformed();
  }
  if (h.magic != kDumpMagic) return malformed();
  // Tested before check_end: a dump of this version has no end record and would otherwise be
  // reported as cut or changed.
  if (h.version == kDumpVersionWithoutEnd) {
    *why = kDumpOldFormMessage;
    return malformed();
  }
  if (h.version != kDumpVersion) return malformed();
  uint64_t size = 0;
  uint64_t end_rows = 0;
  uint64_t end_pairs = 0;
  // From here size is the length before the end record, so the Reader below cannot run into that
  // record.
  Status ended = check_end(bytes, file_size, &size, &end_rows, &end_pairs, why);
  if (!ended.ok()) return ended;
  if (h.flags > kDumpFlagsPadded) return malformed();
  // The remainder test works for offsets on both sides of zero: -210 % 15 is 0 and passes, while
  // -200 % 15 is -5 and is refused.
  if (h.zone_minutes < kDumpZoneLow || h.zone_minutes > kDumpZoneHigh || h.zone_minutes % 15 != 0) return malformed();
  Reader r{bytes, size, kDumpHeaderBytes};
  // Every definition takes at least its table block and a few bytes more:
  // a count that the bytes cannot hold is refused before anything is sized
  // by it.
  constexpr uint64_t kLeastDefinition = 2 + 1 + 1 + 1 + 2 + 2 + kDumpTableAttrsBytes + 1;
  if (h.table_count > (size - kDumpHeaderBytes) / kLeastDefinition) return malformed();
  image->tables.resize(h.table_count);
  for (DumpTable& t : image->tables) {
    if (!read_definition(r, &t)) return malformed();
  }
  // Names are unique and every link names a dumped table.
  for (size_t i = 0; i < image->tables.size(); ++i) {
    DumpTable& t = image->tables[i];
    for (size_t j = 0; j < i; ++j) {
      if (image->tables[j].name == t.name) return malformed();
    }
    for (DumpLink& l : t.links) {
      bool found = false;
      for (size_t j = 0; j < image->tables.size() && !found; ++j) {
        if (image->tables[j].name == l.target) {
          l.target_index = static_cast<uint32_t>(j);
          found = true;
        }
      }
      if (!found) return malformed();
    }
  }
  for (DumpTable& t : image->tables) {
    if (!r.u32(&t.row_count)) return malformed();
    // append_rows starts its walk at this offset.
    t.rows_at = r.pos;
    // Rows without cells take no bytes: their count is held to the dump's
    // size so that a lying count cannot make the work unbounded.
    if (t.columns.empty() && t.row_count > size) return malformed();
    // Every cell is walked here although nothing is kept from it. This is what permits the walk in
    // append_rows to move without bounds tests, so the two must agree on how many bytes a cell
    // takes.
    for (uint32_t row = 0; row < t.row_count; ++row) {
      for (const DumpColumn& c : t.columns) {
        if (!read_cell(r, c)) return malformed();
      }
    }
  }
  uint64_t rows = 0;
  // Summed in 64 bits, since several 32-bit row counts can exceed 32 bits together.
  for (const DumpTable& t : image->tables) rows += t.row_count;
  uint64_t all_pairs = 0;
  for (DumpTable& t : image->tables) {
    t.pairs_at = r.pos;
    for (const DumpLink& l : t.links) {
      uint32_t pairs = 0;
      // One test covers the whole run of pairs at 16 bytes each, so 3 pairs need 48 bytes. The
      // reads in the loop below then cannot fail, which is why their results are dropped. The
      // count is widened first because the product can pass 32 bits.
      if (!r.u32(&pairs) || !r.has(uint64_t{pairs} * 16)) return malformed();
      all_pairs += pairs;
      const uint32_t targets = image->tables[l.target_index].row_count;
      for (uint32_t p = 0; p < pairs; ++p) {
        uint64_t source = 0;
        uint64_t target = 0;
        (void)r.u64(&source);
        (void)r.u64(&target);
        // Ordinals start at 0, so one equal to the row count is already out of range. add_pairs
        // indexes row_of with these values and does not test them again.
        if (source >= t.row_count || target >= targets) return malformed();
      }
    }
  }
  // The pairs section ends where the end record begins, and the record's
  // counts are the dump's.
  if (r.pos != size || rows != end_rows || all_pairs != end_pairs) {
    *why = kDumpEndMessage;
    return malformed();
  }
  return status_ok();
}

// The dump's bytes in one accounted block, read straight into it (not
// cleared first: every byte is read over).
struct DumpBytes {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  DumpBytes() = default;
  // The struct owns its block and frees it in the destructor; a copy would free the same block
  // twice.
  DumpBytes(const DumpBytes&) = delete;
  DumpBytes& operator=(const DumpBytes&) = delete;
  ~DumpBytes() { mem_free(data); }
};

// Loads the file with a single read. The block belongs to *out as soon as it is allocated, so a
// failed read leaks nothing, and the descriptor is closed on each path after the open.
Status read_dump_file(const char* path, DumpBytes* out) {
  int fd = -1;
  int error = platform::file_open(path, platform::OpenMode::read_only, &fd);
  if (error != 0) return status_from_errno(error);
  int64_t size = 0;
  error = platform::file_size(fd, &size);
  if (error == 0 && size < 0) error = EINVAL;
  if (error == 0) {
    out->data = static_cast<uint8_t*>(mem_alloc(static_cast<uint64_t>(size)));
    if (out->data == nullptr) {
      (void)platform::file_close(fd);
      return status_of(ErrorCode::out_of_memory);
    }
    out->size = static_cast<uint64_t>(size);
    // The block is filled whole at once: 2 MiB faults, not 4 KiB ones.
    platform::advise_huge_pages(out->data, out->size);
    uint64_t done = 0;
    if (size > 0) error = platform::file_pread(fd, 0, out->data, out->size, &done);
    // A file that yields fewer bytes than its size said is an error, because the rest of the block
    // was never written and must not be parsed.
    if (error == 0 && done != out->size) error = EIO;
  }
  (void)platform::file_close(fd);
  return error != 0 ? status_from_errno(error) : status_ok();
}

// ---- Restoring ------------------------------------------------------------------

struct Restore {
  // The pointers are borrowed from the locals of restore_binary_dump. The struct exists to carry
  // them through the single context pointer of run_schema_call.
  DumpImage* image;
  const uint8_t* bytes;
  uint64_t size;
  // Place of the _computed table in the image. The default of -1 equals no index, so without such
  // a table no row has its owner remapped.
  int32_t computed_index = -1;
};

// The target holds no user table and no table whose row map covers a row:
// rows appended into it then get the numbers of their ordinals.
Status check_target(Database& db) {
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const TableRecord& t = db.schema.tables[i];
    // Ordinary tables whose name starts with an underscore pass this test, but like the rest they
    // must still have no covered rows.
    if (t.kind == kTableKindOrdinary && t.name[0] != '_') return status_of(ErrorCode::wrong_state);
    Outcome<TableRowMap*> rowmap = database_rowmap(db, t.id);
    if (!rowmap.status.ok()) return rowmap.status;
    // A missing row map, or one without a version, counts as a table without rows.
    const RowMapVersion* version = rowmap.value != nullptr ? rowmap.value->version : nullptr;
    if (version != nullptr && version->covered > 0) return status_of(ErrorCode::wrong_state);
  }
  return status_ok();
}

void apply_column_attrs(ColumnRecord& c, const uint8_t* attrs) {
  c.flags = attrs[kDumpColumnFlags];
  // A stored value of 18 or more falls back to 0: 5 stays 5, 18 becomes 0.
  c.decimals = attrs[kDumpColumnDecimals] < 18 ? attrs[kDumpColumnDecimals] : 0;
  c.runtime_word = 0;
  std::memcpy(c.tag, attrs + kDumpColumnTag, sizeof c.tag);
  std::memcpy(c.comment, attrs + kDumpColumnComment, sizeof c.comment);
}

// The five 64-byte texts of an older dump: a length byte, then the bytes.
void unpack_old_text(char* text) {
  // Turns a length-first text into a zero-padded one in place: 02 'i' 'd' becomes 'i' 'd' followed
  // by 62 zeros. The length is cut to 63 because only that many bytes follow it in the field, and
  // memmove is needed because source and target overlap.
  uint8_t n = static_cast<uint8_t>(text[0]);
  if (n > 63) n = 63;
  std::memmove(text, text + 1, n);
  std::memset(text + n, 0, 64 - n);
}

Status apply_table_attrs(Schema& schema, TableRecord& t, const uint8_t* attrs, uint16_t flags) {
  std::memcpy(t.reserved_names, attrs + kDumpTableReservedNames, sizeof t.reserved_names);
  std::memcpy(t.sort_column, attrs + kDumpTableSortColumn, sizeof t.sort_column);
  // Header flags of 0 mean the texts are in the older length-first form and have to be unpacked
  // after the copy; otherwise they are taken as they are.
  if (flags == 0) {
    for (auto& text : t.reserved_names) unpack_old_text(text);
    unpack_old_text(t.sort_column);
  }
  t.sort_descending = attrs[kDumpTableSortDescending] != 0 ? 1 : 0;
  std::memcpy(t.comment, attrs + kDumpTableComment, sizeof t.comment);
  t.colour = attrs[kDumpTableColour];
  const uint8_t n = attrs[kDumpTableCategoryLength];
  if (n == 0) return status_ok();
  const char* name = reinterpret_cast<const char*>(attrs + kDumpTableCategoryName);
  // Categories are matched by name, so tables that share one end up with the same category id. The
  // sort order is taken from the dump only when the category is made here, which means the first
  // table that brings it decides.
  for (uint8_t i = 0; i < schema.category_count && i < kMaxCategories; ++i) {
    const CategoryRecord& c = schema.categories[i];
    if (c.name_length == n && std::memcmp(c.name, name, n) == 0) t.category = c.id;
  }
  if (t.category != 0) return status_ok();
  // The id is kept because the record is looked up again after the category is added; nothing
  // relies on t keeping its address across that call.
  const uint16_t table_id = t.id;
  Outcome<uint8_t> added = schema_add_category(&schema, name, n);
  // invalid_value concerns the name, which came from the dump, so it is reported as a malformed
  // dump. Other codes pass through unchanged.
  if (!added.status.ok()) return added.status.code == ErrorCode::invalid_value ? malformed() : added.status;
  CategoryRecord* made = schema_find_category(schema, added.value);
  TableRecord* again = schema_table_by_id(schema, table_id);
  if (made == nullptr || again == nullptr) return status_of(ErrorCode::not_found);
  made->sort_order = load_u16_le(kDumpTableAttrsBytes, attrs, kDumpTableCategoryOrder);
  again->category = made->id;
  return status_ok();
}

// Makes the table with its value columns only. Links wait for add_links, since their targets may
// not have an id yet.
Status create_ordinary(Database& db, DumpTable& t, uint16_t flags) {
  char name[65];
  to_field(t.name, name);
  char folded[65] = {};
  uint16_t folded_length = 0;
  // The name must be in its stored form already: links and the unique
  // group find the table by it.
  if (!normalize_table_name_into(name, folded, &folded_length).ok() || !same_name(t.name, folded)) return malformed();
  // The specs hold pointers into these buffers, so the buffers must last until create_table
  // returns.
  char column_names[kMaxColumns][65];
  SystemColumnSpec specs[kMaxColumns] = {};
  for (size_t c = 0; c < t.columns.size(); ++c) {
    to_field(t.columns[c].name, column_names[c]);
    specs[c].name = column_names[c];
    specs[c].type = t.columns[c].type;
    specs[c].flags = t.columns[c].attrs[kDumpColumnFlags];
  }
  Outcome<uint16_t> made = create_table(&db.schema, name, kTableKindOrdinary, t.id_rule, specs,
                                        static_cast<uint16_t>(t.columns.size()));
  if (!made.status.ok()) return made.status;
  TableRecord* table = schema_table_by_id(db.schema, made.value);
  // The counts must agree before the loop below indexes both column lists with the same c.
  if (table == nullptr || table->column_count != t.columns.size()) return status_of(ErrorCode::not_found);
  for (size_t c = 0; c < t.columns.size(); ++c) {
    // A column name that was stored in another form than the dump's is refused, as later steps
    // find columns by the dumped spelling.
    if (!same_name(t.columns[c].name, table->columns[c].name)) return malformed();
    apply_column_attrs(table->columns[c], t.columns[c].attrs);
  }
  t.new_id = made.value;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t.new_id);
  if (!rowmap.status.ok()) return rowmap.status;
  if (rowmap.value == nullptr) return status_of(ErrorCode::out_of_memory);
  return apply_table_attrs(db.schema, *table, t.attrs, flags);
}

// A system table as the target's set-up makes it: its value columns must
// be the dump's, type for type and name for name.
Status find_system(Database& db, DumpTable& t) {
  char name[65];
  to_field(t.name, name);
  Outcome<uint16_t> found = ensure_system_table(db, name);
  if (!found.status.ok()) return found.status.code == ErrorCode::unsupported ? malformed() : found.status;
  const TableRecord* table = schema_table_by_id(db.schema, found.value);
  if (table == nullptr) return status_of(ErrorCode::not_found);
  size_t k = 0;
  for (uint16_t c = 0; c < table->column_count; ++c) {
    const ColumnRecord& column = table->columns[c];
    // Link columns are not among the dumped value columns. A table of number, link, text therefore
    // matches a dump that lists number, text.
    if (column.type == code_of(ColumnType::link)) continue;
    if (k >= t.columns.size() || column.type != t.columns[k].type || !same_name(t.columns[k].name, column.name)) {
      return malformed();
    }
    ++k;
  }
  // Dumped columns left over after the walk mean the target's table is narrower than the dump's.
  if (k != t.columns.size()) return malformed();
  t.new_id = found.value;
  return status_ok();
}

// Needs new_id on every table of the image, so it runs after all tables exist. Links already
// there, as a system table may have, are left alone.
Status add_links(Database& db, DumpImage& image, DumpTable& t) {
  char owner[65];
  for (const DumpLink& l : t.links) {
    const uint16_t target_id = image.tables[l.target_index].new_id;
    // Looked up again for every link, so that no record pointer is carried over the schema change
    // of the previous turn.
    TableRecord* table = schema_table_by_id(db.schema, t.new_id);
    if (table == nullptr) return status_of(ErrorCode::not_found);
    to_field(std::string_view(table->name, fixed_field_length(table->name, 64)), owner);
    bool present = false;
    for (uint16_t c = 0; c < table->column_count && !present; ++c) {
      const ColumnRecord& column = table->columns[c];
      present = column.type == code_of(ColumnType::link) && column.link_target == target_id &&
                same_name(l.name, column.name);
    }
    if (present) continue;
    char link[65];
    to_field(l.name, link);
    Status s = schema_add_link_junction(db.schema, owner, link, target_id, l.max_links);
    if (!s.ok()) return s;
    table = schema_table_by_id(db.schema, t.new_id);
    if (table == nullptr || table->column_count == 0) return status_of(ErrorCode::not_found);
    // The new link is expected as the last column; its name is compared before anything is written
    // to the record.
    ColumnRecord& added = table->columns[table->column_count - 1];
    if (!same_name(l.name, added.name)) return malformed();
    // Links of system tables keep the attributes they were made with.
    if (!t.system) apply_column_attrs(added, l.attrs);
  }
  return status_ok();
}

// Stores the group as a bit mask over column positions. With columns id, a, b and the group a, b,
// bits 1 and 2 are set and the mask is 6; without names it is 0.
Status set_unique_group(Database& db, const DumpTable& t) {
  TableRecord* table = schema_table_by_id(db.schema, t.new_id);
  if (table == nullptr) return status_of(ErrorCode::not_found);
  uint64_t bits = 0;
  for (std::string_view name : t.unique) {
    // The bound of 64 keeps the shift within the width of the mask.
    for (uint16_t c = 0; c < table->column_count && c < 64; ++c) {
      if (same_name(name, table->columns[c].name)) bits |= uint64_t{1} << c;
    }
  }
  table->unique_group = bits;
  return status_ok();
}

// The owner column of a _computed row holds a table id of the dumped
// database: it is given the new id, or the row is left out.
bool remap_owner(const DumpImage& image, const uint8_t* cell, uint8_t* out) {
  Decimal64 value = load_u64_le(8, cell, 0);
  const double old_id = decimal64_to_double(&value);
  for (const DumpTable& other : image.tables) {
    // An owner id that belongs to a system table finds no match either, so its row is left out.
    if (other.system) continue;
    // Every 16-bit id is exact as a double, so plain equality is enough. If the dumped table 12
    // now has id 7, out receives 7 as a decimal.
    if (load_u16_le(kDumpTableAttrsBytes, other.attrs, kDumpTableSourceId) == old_id) {
      store_u64_le(8, out, 0, decimal64_from_double(other.new_id));
      return true;
    }
  }
  return false;
}

// Writes the rows of one table in dump order and records the row number each one received. Pairs
// are left to add_pairs.
Status append_rows(DatabaseHandle& h, Restore& restore, DumpTable& t, bool computed) {
  Database& db = h.database;
  const TableRecord* table = schema_table_by_id(db.schema, t.new_id);
  if (table == nullptr) return status_of(ErrorCode::not_found);
  const uint16_t count = table->column_count;
  uint16_t value_columns[kMaxColumns];
  uint16_t k = 0;
  for (uint16_t c = 0; c < count && k < t.columns.size(); ++c) {
    // Maps dumped columns to table positions past the links: for number, link, text this gives 0
    // and 2.
    if (table->columns[c].type != code_of(ColumnType::link)) value_columns[k++] = c;
  }
  if (k != t.columns.size()) return malformed();
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t.new_id);
  if (!rowmap.status.ok()) return rowmap.status;
  if (rowmap.value == nullptr) return status_of(ErrorCode::out_of_memory);
  // Every ordinal starts as left out; an entry changes only once its row is written.
  t.row_of.assign(t.row_count, kNoRow);
  if (t.row_count == 0) return status_ok();
  // The dump was checked whole before anything was made (ids, texts, the
  // rules of every cell), so its rows take the bulk road into the pages.
  BulkRows bulk;
  // When the bulk road is not available, the rows go one by one through write_row_to_batch with
  // the same values and states.
  const bool bulk_on = bulk_cells_begin(bulk, h, t.new_id, *rowmap.value);
  // The cells were read and bounded by the check: they are walked here
  // without bounds tests.
  const uint8_t* p = restore.bytes + t.rows_at;
  const uint8_t* values[kMaxColumns];
  uint8_t states[kMaxColumns];
  // Link positions keep this empty state for all rows, because the row loop sets the value columns
  // alone.
  for (uint16_t c = 0; c < count; ++c) {
    values[c] = nullptr;
    states[c] = static_cast<uint8_t>(CellState::empty);
  }
  uint8_t owner[8];
  for (uint32_t row = 0; row < t.row_count; ++row) {
    bool keep = true;
    for (uint16_t j = 0; j < k; ++j) {
      const uint16_t c = value_columns[j];
      const DumpColumn& column = t.columns[j];
      const uint8_t marker = *p++;
      values[c] = nullptr;
      if (marker != kDumpCellValue) {
        states[c] = static_cast<uint8_t>(marker == kDumpCellNone ? CellState::none : CellState::empty);
        continue;
      }
      // The value is handed over in its cell encoding, straight from the dump.
      const uint8_t* at = p;
      // Moves p past the value while at stays at its start, length prefix included. For "abc" that
      // is 2 + 3 = 5 bytes.
      p += column.prefixed ? 2 + uint64_t{load_u16_le(2, p, 0)} : column.width;
      // The first value column of _computed is the owner. The new id goes into a local buffer, as
      // the dump's bytes are const, and that buffer is reused for the next row.
      if (computed && j == 0) {
        keep = remap_owner(*restore.image, at, owner);
        at = owner;
      }
      values[c] = at;
      states[c] = static_cast<uint8_t>(CellState::value);
    }
    // Tested after the column loop, not inside it: p must pass all cells of a dropped row, or the
    // next row would be read from the middle of this one.
    if (!keep) continue;
    Outcome<uint64_t> written = bulk_on ? bulk_write_cells(bulk, values, states)
                                        : write_row_to_batch(h.write.txn, *rowmap.value, t.new_id, values, states,
                                                             count, true);
    if (!written.status.ok()) return written.status;
    t.row_of[row] = written.value;
  }
  h.write.schema_changed = 1;
  return status_ok();
}

Status add_pairs(DatabaseHandle& h, Restore& restore, DumpTable& t) {
  Database& db = h.database;
  // The pair sections of a table's links follow one another from this offset, so the links must be
  // walked in the order of the dump.
  Reader r{restore.bytes, restore.size, t.pairs_at};
  for (const DumpLink& l : t.links) {
    uint32_t pairs = 0;
    (void)r.u32(&pairs);
    if (pairs == 0) continue;
    const TableRecord* table = schema_table_by_id(db.schema, t.new_id);
    if (table == nullptr) return status_of(ErrorCode::not_found);
    // column_count serves as the mark for not found, since valid positions are below it.
    uint16_t column = table->column_count;
    for (uint16_t c = 0; c < table->column_count && column == table->column_count; ++c) {
      if (table->columns[c].type == code_of(ColumnType::link) && same_name(l.name, table->columns[c].name)) column = c;
    }
    if (column == table->column_count) return status_of(ErrorCode::not_found);
    const uint16_t junction = schema_find_junction(db.schema, t.new_id, column);
    if (junction == 0) return status_of(ErrorCode::not_found);
    DumpTable& target = restore.image->tables[l.target_index];
    Outcome<TableRowMap*> junction_map = database_rowmap(db, junction);
    if (!junction_map.status.ok()) return junction_map.status;
    Outcome<TableRowMap*> target_map = database_rowmap(db, target.new_id);
    if (!target_map.status.ok()) return target_map.status;
    if (junction_map.value == nullptr || target_map.value == nullptr) return status_of(ErrorCode::out_of_memory);
    for (uint32_t p = 0; p < pairs; ++p) {
      uint64_t source = 0;
      uint64_t to = 0;
      (void)r.u64(&source);
      (void)r.u64(&to);
      const uint64_t source_row = t.row_of[source];
      const uint64_t target_row = target.row_of[to];
      // A pair needs both of its rows; one whose source or target was left out is skipped without
      // an error.
      if (source_row == kNoRow || target_row == kNoRow) continue;
      Outcome<uint64_t> added = junction_batch_add_pairs(h.write.txn, *junction_map.value, junction, source_row,
                                                         target_row, *target_map.value, l.max_links);
      if (!added.status.ok()) return added.status;
    }
  }
  return status_ok();
}

// Runs as the body of the schema call, and any failed step ends it with that status. The order
// matters: links need all table ids, rows need the final columns, and pairs need row_of of both
// tables.
Status restore_into(DatabaseHandle& h, Restore& restore) {
  Database& db = h.database;
  DumpImage& image = *restore.image;
  Status s = check_target(db);
  if (!s.ok()) return s;
  for (size_t i = 0; i < image.tables.size(); ++i) {
    DumpTable& t = image.tables[i];
    s = t.system ? find_system(db, t) : create_ordinary(db, t, image.header.flags);
    if (!s.ok()) return s;
    if (t.system && t.name == "_computed") restore.computed_index = static_cast<int32_t>(i);
  }
  for (DumpTable& t : image.tables) {
    s = add_links(db, image, t);
    if (s.ok() && !t.system) s = set_unique_group(db, t);
    if (!s.ok()) return s;
  }
  // All tables get their rows before any pair is added, because a link may point to a table later
  // in the image.
  for (size_t i = 0; i < image.tables.size(); ++i) {
    s = append_rows(h, restore, image.tables[i], static_cast<int32_t>(i) == restore.computed_index);
    if (!s.ok()) return s;
  }
  for (DumpTable& t : image.tables) {
    s = add_pairs(h, restore, t);
    if (!s.ok()) return s;
  }
  for (DumpTable& t : image.tables) {
    TableRecord* table = schema_table_by_id(db.schema, t.new_id);
    if (table == nullptr) return status_of(ErrorCode::not_found);
    const uint64_t next = load_u64_le(kDumpTableAttrsBytes, t.attrs, kDumpTableNextId);
    // The counter is only raised, and 0 counts as 1. If it stands at 6 after the rows, a dumped 9
    // makes it 9 and a dumped 4 leaves it at 6. A dumped value above kMaxRowId + 1 is ignored.
    if (next <= kMaxRowId + 1 && (table->next_id == 0 ? 1 : table->next_id) < next) table->next_id = next;
  }
  db.header.zone_minutes = image.header.zone_minutes;
  return status_ok();
}

}  // namespace

Status check_binary_dump(const uint8_t* bytes, uint64_t length, const char** why) {
  DumpImage image;
  const char* ignored = nullptr;
  return parse_dump(bytes, length, &image, why != nullptr ? why : &ignored);
}

Status restore_binary_dump(DatabaseHandle& h, const char* path, const char** why) {
  const char* ignored = nullptr;
  // Gives the code below a place to write, so that it need not test why again.
  if (why == nullptr) why = &ignored;
  *why = nullptr;
  if (path == nullptr || path[0] == 0) return status_of(ErrorCode::invalid_argument);
  if (h.write.txn.open != 0) return status_of(ErrorCode::invalid_value);
  if (h.read_only != 0) return status_of(ErrorCode::read_only);
  // The target is looked at before the dump's file is.
  Status s = check_target(h.database);
  if (!s.ok()) return s;
  // Declared before the image, and so destroyed after it, because the image's names point into
  // this block.
  DumpBytes bytes;
  s = read_dump_file(path, &bytes);
  if (!s.ok()) return s;
  DumpImage image;
  s = parse_dump(bytes.data, bytes.size, &image, why);
  if (!s.ok()) return s;
  Restore restore{&image, bytes.data, bytes.size};
  // The lambda captures nothing; the restore's state reaches it through the context pointer.
  s = run_schema_call(
      h, [](DatabaseHandle& handle, void* context) { return restore_into(handle, *static_cast<Restore*>(context)); },
      &restore, true);
  // The restored watches take effect now. The restore is committed either
  // way: a registry that does not load now is loaded again at the next
  // move of the handle's view.
  if (s.ok()) (void)watch_load_registry(h, false);
  return s;
}

}  // namespace zeq
