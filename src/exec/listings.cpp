/*
 * Answers the listing statements for views, watches, reports and routines as plain text.
 * render_listing_statement yields a block of NUL-ended entries: reports, routines and watches come
 * ready as text from other layers, while for the two view statements it allocates a buffer and has
 * view_list_text or view_info_for_name fill it. Both fillers reach the views through find_views
 * and print to standard output when given no buffer. On failure the fillers answer a negated code,
 * which the renderer turns into null.
 */
#include "exec/listings.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "exec/saved_names.h"
#include "exec/watch_statements_seam.h"
#include "systables/views_queries.h"
#include "table/page_buffer.h"
#include "text/saved_definitions.h"

namespace zeq {
namespace {

constexpr uint32_t kViewListRowBytes = 131;
constexpr uint32_t kViewInfoBytes = 524544;
constexpr uint32_t kMaxListedViews = 999999;

struct ViewsTable {
  uint16_t id = 0;
  TableRowMap* rowmap = nullptr;
};

ViewsTable find_views(Database& db) {
  const TableRecord* t = schema_table_by_name(db.schema, "_views");
  // A table that bears the name but is not of the system kind is passed over. A row map that
  // cannot be had gives the same empty answer, so callers just test rowmap for null.
  if (t == nullptr || t->kind != kTableKindSystem) return {};
  const uint16_t id = t->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, id);
  if (!rowmap.status.ok()) return {};
  return {id, rowmap.value};
}

// Appends what fits of `text`, keeping a NUL at the end.
void append_cut(char* buffer, uint32_t capacity, uint32_t* used, const char* text, size_t length) {
  if (capacity == 0) return;
  // *used starts at 0 and stays at or below capacity - 1, so the subtraction cannot wrap and a
  // byte is left for the NUL. With capacity 8 and 5 bytes used, room is 2: a text of 4 bytes loses
  // its last 2, and the next call copies nothing.
  const uint32_t room = capacity - 1 - *used;
  const uint32_t n = length < room ? static_cast<uint32_t>(length) : room;
  std::memcpy(buffer + *used, text, n);
  *used += n;
  buffer[*used] = '\0';
}

int32_t view_info_for_name(DatabaseHandle* handle, const char* name, char* buffer, uint32_t capacity) {
  Database& db = handle->database;
  char folded[kSavedNameBytes];
  // The lookup needs the mapped form of the name. A missing or unmappable name answers not_found
  // here, where the report and routine statements answer invalid_identifier.
  if (name == nullptr || !map_saved_name(name, std::strlen(name), folded)) {
    return store_error(handle, ErrorCode::not_found, nullptr);
  }
  const ViewsTable views = find_views(db);
  if (views.rowmap == nullptr) return store_error(handle, ErrorCode::not_found, nullptr);
  PageBuffer page;
  if (!page.ok()) return store_error(handle, ErrorCode::out_of_memory, nullptr);
  BodyView body = views_read_body(system_store(db), *views.rowmap, views.id, folded,
                                  static_cast<uint32_t>(std::strlen(folded)), page.data());
  if (!body.status.ok()) return store_error(handle, body.status.code, nullptr);
  if (!body.found) return store_error(handle, ErrorCode::not_found, nullptr);
  if (buffer != nullptr && capacity > 0) {
    // The body comes with its own length, hence %.*s.
    std::snprintf(buffer, capacity, "view/create %s [%.*s]\n", folded, static_cast<int>(body.length),
                  reinterpret_cast<const char*>(body.data));
  } else {
    std::printf("view/create %s [%.*s]\n", folded, static_cast<int>(body.length),
                reinterpret_cast<const char*>(body.data));
  }
  return 1;
}

// Every line feed up to the end of the text becomes a NUL; the number of
// entries so made.
uint32_t split_lines(char* text) {
  uint32_t entries = 0;
  // The loop steps past each NUL it writes, so these do not stop it. A tail after the last line
  // feed is not counted: two lines that both end in a line feed give 2, but 1 if the second has
  // none.
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      *p = '\0';
      ++entries;
    }
  }
  return entries;
}

}  // namespace

int32_t view_list_text(DatabaseHandle* handle, char* buffer, uint32_t capacity) {
  Database& db = handle->database;
  // Done before any early return, so a database without a views table leaves an empty text.
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  const ViewsTable views = find_views(db);
  if (views.rowmap == nullptr) return 0;
  const uint64_t rows = rowmap_entry_count(*views.rowmap);
  // An empty table still gets one slot, so the allocation is not of size zero.
  const uint32_t slots = rows >= 1 && rows <= kMaxListedViews ? static_cast<uint32_t>(rows) : 1;
  auto* names = static_cast<char(*)[kViewNameSlotBytes]>(mem_alloc(uint64_t{slots} * kViewNameSlotBytes));
  PageBuffer page;
  if (names == nullptr || !page.ok()) {
    mem_free(names);
    return store_error(handle, ErrorCode::out_of_memory, nullptr);
  }
  const uint32_t n = views_list_names(system_store(db), *views.rowmap, views.id, names, slots, page.data());
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (buffer != nullptr && capacity > 0) {
      append_cut(buffer, capacity, &used, names[i], std::strlen(names[i]));
      append_cut(buffer, capacity, &used, "\n", 1);
    } else {
      std::printf("%s\n", names[i]);
    }
  }
  mem_free(names);
  return static_cast<int32_t>(n);
}

char* render_listing_statement(DatabaseHandle* handle, uint8_t op, const char* name, const char** header,
                               uint32_t* count) {
  *header = nullptr;
  *count = 0;
  const DdlOp which = static_cast<DdlOp>(op);
  switch (which) {
    case DdlOp::report_list:
    case DdlOp::report_info:
    case DdlOp::routine_list:
    case DdlOp::routine_info: {
      const bool info = which == DdlOp::report_info || which == DdlOp::routine_info;
      char folded[kSavedNameBytes];
      folded[0] = '\0';
      if (info && (name == nullptr || !map_saved_name(name, std::strlen(name), folded))) {
        store_error(handle, ErrorCode::invalid_identifier, nullptr);
        return nullptr;
      }
      const bool routines = which == DdlOp::routine_list || which == DdlOp::routine_info;
      char* text = nullptr;
      uint64_t length = 0;
      uint32_t entries = 0;
      const uint32_t folded_length = static_cast<uint32_t>(std::strlen(folded));
      Status s = saved_definition_text(handle->database, routines, folded, folded_length, &text, &length, &entries);
      if (!s.ok()) {
        mem_free(text);
        // Worded as report/info and routine/info word them on the statement road.
        if (s.code == ErrorCode::not_found) {
          store_error(handle, s.code, "%s: no %s named %.*s", ddl_op_name(op), routines ? "routine" : "report",
                      static_cast<int>(folded_length), folded);
        } else {
          store_error(handle, s.code, "%s: the saved definitions could not be read", ddl_op_name(op));
        }
        return nullptr;
      }
      *header = info ? "statement" : "name";
      *count = entries;
      return text;
    }
    case DdlOp::watch_list: {
      uint32_t watches = 0;
      char* text = watch_list_block(handle, false, &watches);
      if (text == nullptr) return nullptr;
      // A condition written over several lines gives a watch several rows.
      *count = split_lines(text);
      *header = "statement";
      return text;
    }
    case DdlOp::view_list:
    case DdlOp::view_info: break;
    default:
      store_error(handle, ErrorCode::internal_error, "%s is no listing statement", ddl_op_name(op));
      return nullptr;
  }
  // Two bytes hold the empty text when there is no views table. Otherwise the list is sized by row
  // count: 3 entries give 131 * 3 + 2 = 395 bytes.
  uint64_t size = 2;
  if (which == DdlOp::view_info) {
    size = kViewInfoBytes;
  } else {
    const ViewsTable views = find_views(handle->database);
    if (views.rowmap != nullptr) size = uint64_t{kViewListRowBytes} * rowmap_entry_count(*views.rowmap) + 2;
  }
  // The fillers take a 32-bit capacity, so a larger size is refused instead of being cut by the
  // cast below.
  if (size > UINT32_MAX) {
    store_error(handle, ErrorCode::out_of_memory, nullptr);
    return nullptr;
  }
  char* buffer = static_cast<char*>(mem_alloc(size));
  if (buffer == nullptr) {
    store_error(handle, ErrorCode::out_of_memory, nullptr);
    return nullptr;
  }
  const uint32_t capacity = static_cast<uint32_t>(size);
  buffer[0] = '\0';
  const int32_t filled = which == DdlOp::view_list ? view_list_text(handle, buffer, capacity)
                                                   : view_info_for_name(handle, name, buffer, capacity);
  if (filled < 0) {
    mem_free(buffer);
    // view_info_for_name stores its code without wording, so the message is added here, for an
    // unmappable name as well as for an absent view. At most 64 bytes of the name are quoted.
    if (filled == -static_cast<int32_t>(ErrorCode::not_found)) {
      store_error(handle, ErrorCode::not_found, "view/info: no view named '%.64s' (view/list lists them)",
                  name == nullptr ? "" : name);
    }
    return nullptr;
  }
  if (which == DdlOp::view_list) {
    split_lines(buffer);
    *header = "name";
  } else {
    // A view's body may hold line feeds of its own, so this text is not split. Dropping the
    // closing one leaves a single entry, in step with the 1 that the filler answered.
    const size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
    *header = "statement";
  }
  *count = static_cast<uint32_t>(filled);
  return buffer;
}

}  // namespace zeq
