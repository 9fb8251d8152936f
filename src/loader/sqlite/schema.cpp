#include "loader/sqlite/schema.h"

#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "handle/handle.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"

namespace zeq {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool word_is(const char* s, uint64_t n, const char* keyword) {
  const size_t k = std::strlen(keyword);
  if (n != k) return false;
  for (size_t i = 0; i < k; ++i) {
    if (upper(s[i]) != keyword[i]) return false;
  }
  return true;
}

// A position inside s[0, n): where a comment starting at i ends (past its
// close), or i when none starts there. `to_end` is set when it runs to n.
uint64_t skip_comment(const char* s, uint64_t n, uint64_t i, bool* to_end) {
  *to_end = false;
  if (i + 1 < n && s[i] == '-' && s[i + 1] == '-') {
    const void* nl = std::memchr(s + i, '\n', n - i);
    if (nl == nullptr) {
      *to_end = true;
      return n;
    }
    return static_cast<uint64_t>(static_cast<const char*>(nl) - s) + 1;
  }
  if (i + 1 < n && s[i] == '/' && s[i + 1] == '*') {
    for (uint64_t j = i + 2; j + 1 < n; ++j) {
      if (s[j] == '*' && s[j + 1] == '/') return j + 2;
    }
    *to_end = true;
    return n;
  }
  return i;
}

bool opens_quote(char c) { return c == '"' || c == '\'' || c == '`' || c == '['; }

// Past a quoted string or [name] starting at i; a doubled quote character
// stays inside the string. n when it is not closed.
uint64_t skip_quoted(const char* s, uint64_t n, uint64_t i) {
  const char close = s[i] == '[' ? ']' : s[i];
  for (uint64_t j = i + 1; j < n; ++j) {
    if (s[j] != close) continue;
    if (close != ']' && j + 1 < n && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return n;
}

// Skips whitespace and comments; false when a comment runs to the end.
bool skip_blank(const char* s, uint64_t n, uint64_t* i) {
  while (*i < n) {
    if (is_space(s[*i])) {
      ++*i;
      continue;
    }
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, *i, &to_end);
    if (to_end) {
      *i = n;
      return false;
    }
    if (past == *i) return true;
    *i = past;
  }
  return true;
}

// The first ',' or ')' from i outside brackets, quotes and comments; n when
// there is none.
uint64_t next_top_level_delimiter(const char* s, uint64_t n, uint64_t i) {
  uint32_t depth = 0;
  while (i < n) {
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, i, &to_end);
    if (past != i) {
      i = past;
      continue;
    }
    const char c = s[i];
    if (opens_quote(c)) {
      i = skip_quoted(s, n, i);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 0) return i;
      --depth;
    }
    if (c == ',' && depth == 0) return i;
    ++i;
  }
  return n;
}

bool contains(const char* text, const char* pattern) { return std::strstr(text, pattern) != nullptr; }

void copy_cut(char* out, uint32_t capacity, const char* s, uint64_t n) {
  const uint64_t take = n < capacity - 1 ? n : capacity - 1;
  std::memcpy(out, s, take);
  out[take] = 0;
}

// The declared text: the rest of a definition, upper-cased, each comment
// turned into one space.
void build_declared(const char* s, uint64_t n, char (&out)[96]) {
  uint64_t i = 0;
  uint32_t used = 0;
  while (i < n && is_space(s[i])) ++i;
  auto put = [&](char c) {
    if (used < sizeof out - 1) out[used++] = upper(c);
  };
  while (i < n) {
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, i, &to_end);
    if (past != i) {
      if (used != 0 && out[used - 1] != ' ') put(' ');
      i = past;
      continue;
    }
    if (opens_quote(s[i])) {
      const uint64_t end = skip_quoted(s, n, i);
      for (uint64_t j = i; j < end; ++j) put(s[j]);
      i = end;
      continue;
    }
    put(s[i++]);
  }
  out[used] = 0;
}

void generated_words(const char* s, uint64_t n, SqliteColumnDef& def) {
  uint64_t i = 0;
  uint32_t depth = 0;
  while (i < n) {
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, i, &to_end);
    if (past != i) {
      i = past;
      continue;
    }
    const char c = s[i];
    if (opens_quote(c)) {
      i = skip_quoted(s, n, i);
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (depth > 0) --depth;
      ++i;
    } else if (is_word_char(c)) {
      const uint64_t start = i;
      while (i < n && is_word_char(s[i])) ++i;
      if (depth == 0 && !(c >= '0' && c <= '9')) {
        if (word_is(s + start, i - start, "AS")) def.generated = 1;
        if (word_is(s + start, i - start, "STORED")) def.stored = 1;
      }
    } else {
      ++i;
    }
  }
}

// The single column of a table-level PRIMARY KEY (...), into `name`; false
// for other constraints and composite keys.
bool table_primary_key(const char* s, uint64_t n, char (&name)[65]) {
  uint64_t i = 0;
  bool after_primary = false, primary_key = false;
  while (i < n && s[i] != '(') {
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, i, &to_end);
    if (past != i) {
      i = past;
      continue;
    }
    if (opens_quote(s[i])) {
      i = skip_quoted(s, n, i);
      after_primary = false;
      continue;
    }
    if (is_word_char(s[i])) {
      const uint64_t start = i;
      while (i < n && is_word_char(s[i])) ++i;
      if (after_primary && word_is(s + start, i - start, "KEY")) primary_key = true;
      after_primary = word_is(s + start, i - start, "PRIMARY");
      continue;
    }
    ++i;
  }
  if (!primary_key || i >= n) return false;
  ++i;
  if (!skip_blank(s, n, &i) || i >= n) return false;
  uint64_t start = i, end = i;
  if (opens_quote(s[i])) {
    const char close = s[i] == '[' ? ']' : s[i];
    start = i + 1;
    end = start;
    while (end < n && s[end] != close) ++end;
    i = end < n ? end + 1 : n;
  } else {
    while (end < n && !is_space(s[end]) && s[end] != '(' && s[end] != ')' && s[end] != ',') ++end;
    i = end;
  }
  if (end == start) return false;
  i = next_top_level_delimiter(s, n, i);
  if (i >= n || s[i] != ')') return false;
  copy_cut(name, sizeof name, s + start, end - start);
  return true;
}

void record_error(DatabaseHandle* handle, ErrorCode code, const char* message) {
  if (is_known_error_code(code)) store_error(handle, code, "%s", message);
}

int collect(void* user, SqliteMasterRow* row) {
  SqliteTableList& list = *static_cast<SqliteTableList*>(user);
  if (list.table_count < kSqliteListMax) copy_cut(list.names[list.table_count], 65, row->name, std::strlen(row->name));
  ++list.table_count;
  return 0;
}

}  // namespace

Status sqlite_master_walk(SqliteFile* file, SqliteMasterFn fn, void* user) {
  SqliteCursor cursor;
  Status result = sqlite_cursor_open(&cursor, file, 1);
  while (result.ok()) {
    ErrorCode e = ErrorCode::none;
    const SqliteStep step = sqlite_cursor_next(&cursor, &e);
    if (step == SqliteStep::end) break;
    if (step == SqliteStep::error) {
      result = status_of(e);
      break;
    }
    SqliteValue v = sqlite_column_value(&cursor, 0, &e);
    if (e != ErrorCode::none) {
      result = status_of(e);
      break;
    }
    if (v.kind != SqliteKind::text || v.length != 5 || std::memcmp(v.bytes, "table", 5) != 0) continue;
    v = sqlite_column_value(&cursor, 1, &e);
    if (e != ErrorCode::none) {
      result = status_of(e);
      break;
    }
    if (v.kind != SqliteKind::text || v.length == 0 || (v.length >= 7 && std::memcmp(v.bytes, "sqlite_", 7) == 0)) {
      continue;
    }
    SqliteMasterRow row;
    copy_cut(row.name, sizeof row.name, reinterpret_cast<const char*>(v.bytes), v.length);
    v = sqlite_column_value(&cursor, 3, &e);
    if (e != ErrorCode::none) {
      result = status_of(e);
      break;
    }
    if (v.kind != SqliteKind::integer || v.integer <= 0 || v.integer > UINT32_MAX) continue;
    row.root_page = static_cast<uint32_t>(v.integer);
    v = sqlite_column_value(&cursor, 4, &e);
    if (e != ErrorCode::none) {
      result = status_of(e);
      break;
    }
    if (v.kind == SqliteKind::text && v.length != 0) {
      row.sql = alloc_text(v.length);
      if (row.sql == nullptr) {
        result = status_of(ErrorCode::out_of_memory);
        break;
      }
      std::memcpy(row.sql, v.bytes, v.length);
      row.sql[v.length] = 0;
      row.sql_length = v.length;
    }
    const int stop = fn(user, &row);
    mem_free(row.sql);
    if (stop != 0) break;
  }
  sqlite_cursor_free(&cursor);
  return result;
}

int sqlite_master_find(void* user, SqliteMasterRow* row) {
  SqliteFindTable& find = *static_cast<SqliteFindTable*>(user);
  if (!names_equal_folded(row->name, find.wanted != nullptr ? find.wanted : "")) return 0;
  find.found = 1;
  find.root_page = row->root_page;
  find.sql = row->sql;
  find.sql_length = row->sql_length;
  row->sql = nullptr;
  return 1;
}

Status sqlite_list_tables(DatabaseHandle* handle, const char* path, SqliteTableList* out) {
  if (out == nullptr) {
    record_error(handle, ErrorCode::invalid_argument, "sqlite list: out is null");
    return status_of(ErrorCode::invalid_argument);
  }
  std::memset(out, 0, sizeof *out);
  SqliteFile file;
  Status s = sqlite_open(path, &file);
  if (!s.ok()) {
    record_error(handle, s.code, sqlite_open_error_message(s.code));
    return s;
  }
  s = sqlite_master_walk(&file, collect, out);
  sqlite_close(&file);
  if (!s.ok()) {
    record_error(handle, s.code, "sqlite list: cannot read sqlite_master");
    return s;
  }
  if (out->table_count > kSqliteListMax) {
    out->table_count = kSqliteListMax;
    out->more_tables = 1;
  }
  if (handle_valid(handle)) store_error(handle, ErrorCode::none, nullptr);
  return s;
}

uint32_t sqlite_parse_create_table(const char* sql, uint64_t n, SqliteColumnDef* columns, uint32_t capacity,
                                   uint8_t* without_rowid) {
  *without_rowid = 0;
  if (sql == nullptr) return 0;
  const char* s = sql;
  uint64_t i = 0;
  while (i < n && s[i] != '(') {
    bool to_end = false;
    const uint64_t past = skip_comment(s, n, i, &to_end);
    if (to_end) return 0;
    i = past != i ? past : i + 1;
  }
  if (i >= n) return 0;
  ++i;
  uint32_t count = 0;
  char primary[65] = {};
  bool have_primary = false;
  for (;;) {
    if (!skip_blank(s, n, &i) || i >= n) return 0;
    if (s[i] == ')') {
      ++i;
      break;
    }
    const uint64_t start = i;
    i = next_top_level_delimiter(s, n, i);
    if (i >= n) return 0;
    const char terminator = s[i];
    uint64_t end = i;
    while (end > start && is_space(s[end - 1])) --end;
    ++i;

    uint64_t word_start = start, word_end = start, rest = start;
    if (opens_quote(s[start])) {
      const char close = s[start] == '[' ? ']' : s[start];
      word_start = start + 1;
      word_end = word_start;
      while (word_end < end && s[word_end] != close) ++word_end;
      rest = word_end < end ? word_end + 1 : end;
    } else {
      while (word_end < end && !is_space(s[word_end]) && s[word_end] != '(') ++word_end;
      rest = word_end;
    }
    if (word_end == word_start) return 0;
    const char* word = s + word_start;
    const uint64_t word_length = word_end - word_start;
    if (word_is(word, word_length, "PRIMARY") || word_is(word, word_length, "CONSTRAINT")) {
      char name[65] = {};
      if (!have_primary && table_primary_key(s + start, end - start, name)) {
        std::memcpy(primary, name, sizeof name);
        have_primary = true;
      }
    } else if (!word_is(word, word_length, "CHECK") && !word_is(word, word_length, "UNIQUE") &&
               !word_is(word, word_length, "FOREIGN")) {
      if (count < capacity) {
        SqliteColumnDef& def = columns[count];
        std::memset(&def, 0, sizeof def);
        copy_cut(def.name, sizeof def.name, word, word_length);
        build_declared(s + rest, end - rest, def.declared);
        def.row_id = std::strlen(def.declared) > 10 && contains(def.declared, "PRIMARY KEY") &&
                     contains(def.declared, "INT");
        generated_words(s + rest, end - rest, def);
      }
      ++count;
    }
    if (terminator == ')') break;
  }
  while (i < n && is_space(s[i])) ++i;
  if (n - i >= 7) {
    for (uint64_t j = i; j + 7 <= n; ++j) {
      if (word_is(s + j, 7, "WITHOUT")) {
        *without_rowid = 1;
        break;
      }
    }
  }
  if (have_primary && *without_rowid == 0) {
    const uint32_t filled = count < capacity ? count : capacity;
    for (uint32_t k = 0; k < filled; ++k) {
      if (!ascii_fold_equal(columns[k].name, primary)) continue;
      if (sqlite_type_is_integer(columns[k].declared)) columns[k].row_id = 1;
      break;
    }
  }
  return count;
}

SqliteAffinity sqlite_type_affinity(const char* declared, uint64_t length) {
  static constexpr const char* kEnds[] = {"PRIMARY", "NOT ",       "UNIQUE",  "DEFAULT",
                                          "CHECK",   "REFERENCES", "COLLATE", "GENERATED"};
  char type[96];
  copy_cut(type, sizeof type, declared, length);
  size_t cut = std::strlen(type);
  for (const char* end : kEnds) {
    const char* at = std::strstr(type, end);
    if (at != nullptr && static_cast<size_t>(at - type) < cut) cut = static_cast<size_t>(at - type);
  }
  type[cut] = 0;
  if (cut == 0) return SqliteAffinity::blob;
  if (contains(type, "INT")) return SqliteAffinity::integer;
  if (contains(type, "CHAR") || contains(type, "CLOB") || contains(type, "TEXT")) return SqliteAffinity::text;
  if (contains(type, "BLOB")) return SqliteAffinity::blob;
  if (contains(type, "REAL") || contains(type, "FLOA") || contains(type, "DOUB")) return SqliteAffinity::real;
  return SqliteAffinity::numeric;
}

bool sqlite_type_is_integer(const char* declared) {
  static constexpr const char* kFollowers[] = {"NOT",        "NULL",    "PRIMARY",    "UNIQUE", "DEFAULT",  "CHECK",
                                               "REFERENCES", "COLLATE", "CONSTRAINT", "AS",     "GENERATED"};
  if (std::strncmp(declared, "INTEGER", 7) != 0) return false;
  const char* p = declared + 7;
  if (*p == 0) return true;
  if (!is_space(*p)) return false;
  while (is_space(*p)) ++p;
  if (*p == 0) return true;
  const char* end = p;
  while (*end != 0 && !is_space(*end) && *end != '(') ++end;
  for (const char* word : kFollowers) {
    if (static_cast<size_t>(end - p) == std::strlen(word) && std::memcmp(p, word, end - p) == 0) return true;
  }
  return false;
}

}  // namespace zeq
