// Fuzzes the SQLite file reader: the input is the whole file. It is written
// to a scratch file, listed, and every table found is walked to its end with
// every column decoded, copied and in place, within the record's text bound;
// the schema scanner runs over every CREATE TABLE text. Any outcome but a
// crash, a hang or a leak is fine; a walk that ends without an error must
// have stepped over no more rows than its file holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/memory.h"
#include "loader/sqlite/reader.h"
#include "loader/sqlite/schema.h"

namespace {

struct Tables {
  uint32_t count = 0;
  uint32_t roots[16] = {};
};

int remember(void* user, zeq::SqliteMasterRow* row) {
  Tables& t = *static_cast<Tables*>(user);
  if (row->sql != nullptr) {
    zeq::SqliteColumnDef columns[64];
    uint8_t without_rowid = 0;
    zeq::sqlite_parse_create_table(row->sql, row->sql_length, columns, 64, &without_rowid);
    zeq::sqlite_type_affinity(row->sql, row->sql_length);
  }
  if (t.count < 16) t.roots[t.count++] = row->root_page;
  return 0;
}

void walk(zeq::SqliteFile& file, uint32_t root) {
  zeq::SqliteCursor cursor;
  if (zeq::sqlite_cursor_open(&cursor, &file, root).ok()) {
    uint64_t rows = 0;
    zeq::ErrorCode e = zeq::ErrorCode::none;
    while (zeq::sqlite_cursor_next(&cursor, &e) == zeq::SqliteStep::row) {
      if (++rows > file.file_size) std::abort();  // every row needs at least a byte of the file
      const uint64_t bound = zeq::sqlite_record_text_bound(&cursor, nullptr);
      uint64_t texts = 0;
      for (uint32_t i = 0; i <= cursor.record.column_count; ++i) {
        const zeq::SqliteValue v = zeq::sqlite_column_value(&cursor, i, &e);
        if (v.kind == zeq::SqliteKind::text && v.bytes[v.length] != 0) std::abort();
        if (v.kind == zeq::SqliteKind::text) texts += v.length + 1;
        if (texts > bound) std::abort();
        // The in-place value lies wholly inside the payload, or is the
        // converted text of a UTF-16 file.
        const zeq::SqliteValue p = zeq::sqlite_column_in_place(&cursor, i, &e);
        if (p.kind != v.kind) std::abort();
        if ((p.kind == zeq::SqliteKind::text && file.text_encoding == 1) || p.kind == zeq::SqliteKind::blob) {
          if (p.bytes < cursor.payload || p.bytes + p.length > cursor.payload + cursor.payload_length) std::abort();
        }
      }
    }
  }
  zeq::sqlite_cursor_free(&cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/zeq_fuzz_sqlite_" + std::to_string(getpid()) + ".db";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);

  zeq::SqliteFile file;
  if (zeq::sqlite_open(path.c_str(), &file).ok()) {
    Tables tables;
    zeq::sqlite_master_walk(&file, remember, &tables);
    for (uint32_t i = 0; i < tables.count; ++i) walk(file, tables.roots[i]);
    walk(file, 1);
    zeq::sqlite_close(&file);
  }
  return 0;
}
