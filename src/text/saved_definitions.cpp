#include "text/saved_definitions.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "storage/page_codec.h"

namespace zeq {

namespace {

void append_text(DumpBuffer* out, const BodyText& text) {
  if (text.data != nullptr) dump_buffer_append(out, reinterpret_cast<const char*>(text.data), text.length);
}

bool names_match(const BodyText& stored, const char* name, uint32_t name_length) {
  return stored.data != nullptr && stored.length == name_length &&
         (name_length == 0 || std::memcmp(stored.data, name, name_length) == 0);
}

}  // namespace

void append_literal_escaped(DumpBuffer* out, const uint8_t* bytes, uint64_t length) {
  static const char kHex[] = "0123456789abcdef";
  char chunk[512];
  size_t n = 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (n + 4 > sizeof chunk) {
      dump_buffer_append(out, chunk, n);
      n = 0;
    }
    const uint8_t b = bytes[i];
    if (b == '\t') {
      chunk[n++] = '\\', chunk[n++] = 't';
    } else if (b == '\n') {
      chunk[n++] = '\\', chunk[n++] = 'n';
    } else if (b == '\r') {
      chunk[n++] = '\\', chunk[n++] = 'r';
    } else if (b == '"' || b == '\\') {
      chunk[n++] = '\\', chunk[n++] = static_cast<char>(b);
    } else if (b < 0x20 || b > 0x7E) {
      chunk[n++] = '\\', chunk[n++] = 'x', chunk[n++] = kHex[b >> 4], chunk[n++] = kHex[b & 0x0F];
    } else {
      chunk[n++] = static_cast<char>(b);
    }
  }
  if (n > 0) dump_buffer_append(out, chunk, n);
}

void write_saved_definition(DumpBuffer* out, const BodyRow& row, bool routine, bool with_id) {
  dump_buffer_append(out, routine ? "routine/create " : "report/create ");
  append_text(out, row.name);
  dump_buffer_append(out, " [");
  if (with_id) {
    char id[32];
    const int n = std::snprintf(id, sizeof id, "id: %lld ", static_cast<long long>(row.id));
    dump_buffer_append(out, id, static_cast<size_t>(n));
  }
  if (row.third.data != nullptr) {
    dump_buffer_append(out, routine ? "kind: \"" : "title: \"");
    append_literal_escaped(out, row.third.data, row.third.length);
    dump_buffer_append(out, "\" ");
  }
  if (row.note.data != nullptr) {
    dump_buffer_append(out, "note: \"");
    append_literal_escaped(out, row.note.data, row.note.length);
    dump_buffer_append(out, "\" ");
  }
  dump_buffer_append(out, "body: \"");
  if (row.body.data != nullptr) append_literal_escaped(out, row.body.data, row.body.length);
  dump_buffer_append(out, "\"]");
}

Status emit_saved_definitions(Database& database, DumpBuffer* out, uint8_t* page_buffer, bool routines, bool dump_form,
                              const char* name, uint32_t name_length, uint32_t* counter) {
  if (counter != nullptr) *counter = 0;
  const TableLookup found = lookup_table_by_name(database.schema, routines ? "_routines" : "_reports");
  if (!found.status.ok() || !found.found) return status_ok();
  const TableRecord table = *found.table;
  const Outcome<TableRowMap*> rowmap = system_rowmap(database, table.id);
  if (!rowmap.status.ok()) {
    return rowmap.status.code == ErrorCode::out_of_memory ? rowmap.status : status_of(rowmap.status.code);
  }
  const SystemTableStore store = system_store(database);
  const uint64_t rows = rowmap_entry_count(*rowmap.value);
  const bool named = name != nullptr && name_length > 0;
  uint32_t written = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const Outcome<BodyRow> read = read_body_row(store, *rowmap.value, table, r, page_buffer);
    if (read.status.code == ErrorCode::not_found) continue;
    if (!read.status.ok()) return read.status;
    const BodyRow& row = read.value;
    if (named && !names_match(row.name, name, name_length)) continue;
    if (dump_form) {
      dump_buffer_append(out, written == 0 ? (routines ? "\n; routines\n" : "\n; reports\n") : "\n");
      write_saved_definition(out, row, routines, true);
      dump_buffer_byte(out, '\n');
    } else if (named) {
      write_saved_definition(out, row, routines, false);
      dump_buffer_byte(out, '\0');
    } else {
      append_text(out, row.name);
      dump_buffer_byte(out, '\0');
      append_text(out, row.third);
      dump_buffer_byte(out, '\0');
      append_text(out, row.note);
      dump_buffer_byte(out, '\0');
    }
    ++written;
    if (counter != nullptr) *counter = written;
    if (named) break;
  }
  return out->failed ? status_of(ErrorCode::out_of_memory) : status_ok();
}

Status saved_definition_text(Database& database, bool routines, const char* name, uint32_t name_length, char** text,
                             uint64_t* length, uint32_t* counter) {
  *text = nullptr;
  if (length != nullptr) *length = 0;
  if (counter != nullptr) *counter = 0;
  uint8_t* page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (page == nullptr) return status_of(ErrorCode::out_of_memory);
  DumpBuffer out;
  uint32_t count = 0;
  const Status status = emit_saved_definitions(database, &out, page, routines, false, name, name_length, &count);
  mem_free(page);
  if (!status.ok()) {
    dump_buffer_free(&out);
    return status;
  }
  const bool named = name != nullptr && name_length > 0;
  if (named && count == 0) {
    dump_buffer_free(&out);
    return status_of(ErrorCode::not_found);
  }
  if (out.length == 0) {
    dump_buffer_byte(&out, '\0');
    if (out.failed) {
      dump_buffer_free(&out);
      return status_of(ErrorCode::out_of_memory);
    }
  }
  *text = dump_buffer_take(&out, length);
  if (counter != nullptr) *counter = count;
  return status_ok();
}

}  // namespace zeq
