/*
 * Turns the column headers of a diff result into a text of colour rules and can save that text for
 * a named target. The builder looks for the status column first, then pairs each diff column with
 * its left and right partners, appending through a bounded sink. The storing function runs the
 * builder on a heap buffer and writes only after the colours table and its row map are at hand.
 */
#include "exec/diff_colors.h"

#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "systables/colors_captions.h"

namespace zeq {
namespace {

// Append-only writer over a caller's buffer. Bytes past the limit are dropped and length stops
// with them, so length is what was really written; a capacity of 0 or 1 takes nothing.
struct SheetSink {
  char* out;
  size_t capacity;
  size_t length = 0;
  void put(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (length + 1 >= capacity) return;
      out[length++] = text[i];
    }
  }
  void put(const char* text) { put(text, std::strlen(text)); }
};

// The position of the header equal to side + separator + name, or -1.
int32_t find_side(const char (*headers)[kDiffHeaderBytes], uint32_t count, const char* side, char separator,
                  const char* name) {
  const size_t side_length = std::strlen(side);
  const size_t name_length = std::strlen(name);
  for (uint32_t i = 0; i < count; ++i) {
    const char* h = headers[i];
    // The total length is compared first, which keeps both memcmp calls inside the header: left, _
    // and price need exactly 4 + 1 + 5 = 10 bytes.
    if (strnlen(h, kDiffHeaderBytes) != side_length + 1 + name_length) continue;
    if (std::memcmp(h, side, side_length) == 0 && h[side_length] == separator &&
        std::memcmp(h + side_length + 1, name, name_length) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace

size_t diff_color_sheet(const char (*headers)[kDiffHeaderBytes], uint32_t count, char* out, size_t capacity,
                        char separator) {
  if (out == nullptr || headers == nullptr) return 0;
  SheetSink sink{out, capacity};
  bool status = false;
  for (uint32_t i = 0; i < count && !status; ++i) status = std::strcmp(headers[i], "diff_status") == 0;
  if (status) {
    sink.put("yellow.3 row: diff_status = \"duplicate\"\n");
    sink.put("green.2 row: diff_status = \"only-left\"\n");
    sink.put("blue.2 row: diff_status = \"only-right\"\n");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* h = headers[i];
    if (std::strncmp(h, "diff", 4) != 0 || h[4] != separator) continue;
    const char* name = h + 5;
    // With _ as separator, diff_status and diff_cols would read as flags of columns named status
    // and cols; diff.status has no such clash and still gets its rule.
    if (separator == '_' && (std::strcmp(name, "status") == 0 || std::strcmp(name, "cols") == 0)) continue;
    const int32_t left = find_side(headers, count, "left", separator, name);
    const int32_t right = find_side(headers, count, "right", separator, name);
    if (left < 0 && right < 0) continue;
    // Both sides present give red.3 col [left_price right_price]: diff_price = true; with one side
    // the brackets hold that header alone.
    sink.put("red.3 col [");
    if (left >= 0) sink.put(headers[left]);
    if (left >= 0 && right >= 0) sink.put(" ");
    if (right >= 0) sink.put(headers[right]);
    sink.put("]: ");
    sink.put(h);
    sink.put(" = true\n");
  }
  return sink.length;
}

int32_t store_diff_colors(DatabaseHandle& handle, const char* target, const char (*headers)[kDiffHeaderBytes],
                          uint32_t count, char separator) {
  char* sheet = static_cast<char*>(mem_alloc(kDiffSheetBytes));
  if (sheet == nullptr) return store_error(&handle, ErrorCode::out_of_memory, nullptr);
  const size_t length = diff_color_sheet(headers, count, sheet, kDiffSheetBytes, separator);
  int32_t result = 0;
  if (length > 0) {
    Database& db = handle.database;
    if (!db.open) {
      result = -static_cast<int32_t>(ErrorCode::wrong_state);
    } else {
      Outcome<uint16_t> table = ensure_colors_table(db);
      if (!table.status.ok()) {
        result = -static_cast<int32_t>(table.status.code);
      } else {
        Outcome<TableRowMap*> rowmap = system_rowmap(db, table.value);
        if (!rowmap.status.ok()) {
          result = store_error(&handle, ErrorCode::out_of_memory, nullptr);
        } else {
          // Set before the write, so the flag stands even when colors_write fails after the table
          // was created.
          handle.write.schema_changed = 1;
          Status s = colors_write(system_store(db), *rowmap.value, table.value, target, false, 0, true,
                                  reinterpret_cast<const uint8_t*>(sheet), static_cast<uint32_t>(length));
          if (!s.ok()) result = store_error(&handle, s.code, nullptr);
        }
      }
    }
  }
  mem_free(sheet);
  return result;
}

}  // namespace zeq
