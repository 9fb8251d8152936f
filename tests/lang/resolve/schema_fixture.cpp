/*
 * Turns the schema text into vectors of tables and views once, in the constructor, then answers
 * the resolver's questions from them through static callbacks. Each callback that needs the
 * fixture gets it back as an untyped pointer, which self casts. A table id is the table's position
 * in tables_ plus one, leaving 0 free for "unknown", so the vector must keep declaration order.
 * Links are stored as names and looked up at each query. After construction the tables stay fixed;
 * only the two counters and, through scramble_view_bodies, the view bodies change.
 */
#include "schema_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text_fold.h"

namespace zeq::test {

namespace {

// Drops '\r' at the back only, so a text with CRLF line ends parses like one with plain newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, const char* b, size_t b_length) {
  return fold_equal(a.data(), a.size(), b, b_length);
}

// The view is not null-terminated, hence the explicit precision. Being [[noreturn]], it lets
// class_of end without a return, and callers may use the parsed values right after their check.
[[noreturn]] void bad_fixture(std::string_view line) {
  std::fprintf(stderr, "schema fixture: cannot read \"%.*s\"\n", static_cast<int>(line.size()), line.data());
  std::abort();
}

// Matches the whole word and its case: "datetime" never stops at "date", and "Number" aborts. The
// line is passed only for the error output.
ColumnClass class_of(std::string_view type, std::string_view line) {
  static const struct {
    const char* word;
    ColumnClass cls;
  } kTypes[] = {
      {"number", ColumnClass::number},
      {"bool", ColumnClass::boolean},
      {"text", ColumnClass::text_tier1},
      {"text2", ColumnClass::text_tier2},
      {"text3", ColumnClass::text_tier3},
      {"text4", ColumnClass::text_tier4},
      {"date", ColumnClass::date},
      {"time", ColumnClass::time},
      {"datetime", ColumnClass::datetime},
      {"datetime-ms", ColumnClass::datetime_ms},
      {"datetime-ns", ColumnClass::datetime_ns},
      {"geo", ColumnClass::geo_point},
      {"blob", ColumnClass::blob},
      {"vector", ColumnClass::vector},
  };
  for (const auto& t : kTypes) {
    if (type == t.word) return t.cls;
  }
  bad_fixture(line);
}

// Copies the name with its terminator or nothing at all: "orders" needs a capacity of 7, and with
// 6 the buffer stays untouched and the result is 0.
size_t copy_name(const std::string& name, char* buffer, size_t capacity) {
  if (capacity == 0 || name.size() + 1 > capacity) return 0;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return name.size();
}

SchemaFixture* self(void* user) { return static_cast<SchemaFixture*>(user); }

}  // namespace

SchemaFixture::SchemaFixture(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes all that remains; the next
    // step then empties text and ends the loop.
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.front() != '#') add_line(line);
  }
  // The initializers are positional, so their order must follow the members of SchemaProvider. The
  // fixture goes in twice: first as the user pointer of the schema callbacks, later as the host
  // pointer of the view callbacks.
  provider_ = SchemaProvider{this,
                             &table_id_by_name,
                             &column_index_by_name,
                             &column_class,
                             &column_count,
                             &link_by_name,
                             &link_target,
                             &column_is_unique,
                             &column_in_unique_group,
                             &column_name,
                             &table_name,
                             &reserved,
                             &junction_exists,
                             &is_link_target,
                             &table_count,
                             &table_name_at,
                             &view_body_by_name,
                             &prepare_view_tree,
                             this,
                             &view_count,
                             &view_name_at};
  // Copied only once provider_ is complete, so both share the same table callbacks and the same
  // fixture; then the view slots and their host are cleared.
  tables_only_ = provider_;
  tables_only_.view_body_by_name = nullptr;
  tables_only_.prepare_view_tree = nullptr;
  tables_only_.host = nullptr;
  tables_only_.view_count = nullptr;
  tables_only_.view_name_at = nullptr;
}

// Lookups for "unique" and "junction" run at once, so the table they name must be declared on an
// earlier line. A link target is kept as a name and may be declared later.
void SchemaFixture::add_line(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) bad_fixture(line);
  std::string_view word = line.substr(0, space);
  std::string_view rest = trim(line.substr(space + 1));
  if (word == "unique") {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) bad_fixture(line);
    uint16_t t = table_id(rest.substr(0, dot));
    int16_t c = column_index(rest.substr(0, dot), rest.substr(dot + 1));
    // Must come before the indexing below: t - 1 would wrap for an unknown table, and a column of
    // -1 would become a huge index.
    if (t == 0 || c < 0) bad_fixture(line);
    tables_[t - 1].columns[static_cast<size_t>(c)].unique = true;
    return;
  }
  // Only the first colon separates name from body, so a view body may hold colons of its own.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) bad_fixture(line);
  std::string name(trim(rest.substr(0, colon)));
  std::string_view body = trim(rest.substr(colon + 1));
  if (word == "view") {
    // "\n" in a body stands for a line break.
    std::string text;
    for (size_t i = 0; i < body.size(); ++i) {
      // The bounds test keeps a lone backslash at the end of the body as it is; the extra ++i
      // skips the 'n' already consumed.
      if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        text += body[i];
      }
    }
    views_.push_back(FixtureView{name, text});
    return;
  }
  FixtureTable table;
  table.name = name;
  if (word == "junction") {
    size_t dot = body.find('.');
    if (dot == std::string_view::npos) bad_fixture(line);
    table.junction = true;
    table.junction_owner = table_id(body.substr(0, dot));
    int16_t c = column_index(body.substr(0, dot), body.substr(dot + 1));
    if (table.junction_owner == 0 || c < 0) bad_fixture(line);
    table.junction_column = static_cast<uint16_t>(c);
    // A junction line lists no columns, so these two are supplied; the junction then takes the
    // next table id like any other table.
    table.columns.push_back(FixtureColumn{"from_id", ColumnClass::number, "", false});
    table.columns.push_back(FixtureColumn{"to_id", ColumnClass::number, "", false});
    tables_.push_back(std::move(table));
    return;
  }
  if (word != "table") bad_fixture(line);
  // For "id number, c -> customers" the first round yields id with class number, the second c with
  // class link and target "customers". An empty body gives a table without columns, and a trailing
  // comma is accepted, but an empty definition between commas aborts.
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view def = trim(body.substr(0, comma));
    body = comma == std::string_view::npos ? std::string_view{} : body.substr(comma + 1);
    size_t gap = def.find(' ');
    if (gap == std::string_view::npos) bad_fixture(line);
    FixtureColumn column;
    column.name = std::string(def.substr(0, gap));
    std::string_view type = trim(def.substr(gap + 1));
    if (type.substr(0, 2) == "->") {
      column.cls = ColumnClass::link;
      column.link_target = std::string(trim(type.substr(2)));
    } else {
      column.cls = class_of(type, line);
    }
    table.columns.push_back(std::move(column));
  }
  tables_.push_back(std::move(table));
}

// Lengths and buffers stay as they were, so a pointer kept into a body still reads valid memory
// and shows '#' where the text used to be.
void SchemaFixture::scramble_view_bodies() {
  for (FixtureView& v : views_) {
    for (char& c : v.body) c = '#';
  }
}

const FixtureTable* SchemaFixture::table(uint16_t id) const {
  return id >= 1 && id <= tables_.size() ? &tables_[id - 1] : nullptr;
}

const FixtureColumn* SchemaFixture::column(uint16_t t, uint16_t c) const {
  const FixtureTable* ft = table(t);
  return ft && c < ft->columns.size() ? &ft->columns[c] : nullptr;
}

// The first match wins, so of two tables with equal folded names only the earlier can be found by
// name.
uint16_t SchemaFixture::table_id(std::string_view name) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (same_name(name, tables_[i].name.data(), tables_[i].name.size())) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

// An unknown table becomes id 0, for which table() returns null, so both kinds of miss end in -1.
int16_t SchemaFixture::column_index(std::string_view table_name, std::string_view column_name) const {
  const FixtureTable* ft = table(table_id(table_name));
  if (!ft) return -1;
  for (size_t i = 0; i < ft->columns.size(); ++i) {
    if (same_name(column_name, ft->columns[i].name.data(), ft->columns[i].name.size())) {
      return static_cast<int16_t>(i);
    }
  }
  return -1;
}

bool SchemaFixture::table_id_by_name(void* user, const char* name, size_t length, uint16_t* out) {
  *out = self(user)->table_id(std::string_view(name, length));
  return *out != 0;
}

bool SchemaFixture::column_index_by_name(void* user, uint16_t t, const char* name, size_t length, int16_t* out) {
  *out = -1;
  const FixtureTable* ft = self(user)->table(t);
  if (!ft) return false;
  for (size_t i = 0; i < ft->columns.size(); ++i) {
    if (same_name(std::string_view(name, length), ft->columns[i].name.data(), ft->columns[i].name.size())) {
      *out = static_cast<int16_t>(i);
      return true;
    }
  }
  return false;
}

ColumnClass SchemaFixture::column_class(void* user, uint16_t t, uint16_t c) {
  const FixtureColumn* fc = self(user)->column(t, c);
  return fc ? fc->cls : ColumnClass::none;
}

uint16_t SchemaFixture::column_count(void* user, uint16_t t) {
  const FixtureTable* ft = self(user)->table(t);
  return ft ? static_cast<uint16_t>(ft->columns.size()) : 0;
}

// Direct link columns are tried before junction tables. With customers as 1 and orders as 2, whose
// third column is customer_link, that name gives {1, 0, 2, 0}. A junction match puts 1 in the
// second place and the junction's own table id in the last.
bool SchemaFixture::link_by_name(void* user, uint16_t t, const char* name, size_t length, LinkRef* out) {
  *out = LinkRef{};
  SchemaFixture* fx = self(user);
  const FixtureTable* ft = fx->table(t);
  if (!ft) return false;
  std::string_view wanted(name, length);
  for (size_t i = 0; i < ft->columns.size(); ++i) {
    const FixtureColumn& c = ft->columns[i];
    // A column of the right name but another class is passed over, which leaves the name open to a
    // junction below.
    if (c.cls == ColumnClass::link && same_name(wanted, c.name.data(), c.name.size())) {
      *out = LinkRef{static_cast<int16_t>(fx->table_id(c.link_target)), 0, static_cast<uint16_t>(i), 0};
      return true;
    }
  }
  for (size_t j = 0; j < fx->tables_.size(); ++j) {
    const FixtureTable& junction = fx->tables_[j];
    if (!junction.junction || junction.junction_owner != t ||
        !same_name(wanted, junction.name.data(), junction.name.size())) {
      continue;
    }
    const FixtureColumn* c = fx->column(t, junction.junction_column);
    int16_t target = c && c->cls == ColumnClass::link ? static_cast<int16_t>(fx->table_id(c->link_target)) : 0;
    *out = LinkRef{target, 1, junction.junction_column, static_cast<uint16_t>(j + 1)};
    return true;
  }
  return false;
}

// Unlike link_by_name, this returns false when the link's target table is not declared.
bool SchemaFixture::link_target(void* user, uint16_t t, uint16_t c, uint16_t* out) {
  *out = 0;
  SchemaFixture* fx = self(user);
  const FixtureColumn* fc = fx->column(t, c);
  if (!fc || fc->cls != ColumnClass::link) return false;
  *out = fx->table_id(fc->link_target);
  return *out != 0;
}

bool SchemaFixture::column_is_unique(void* user, uint16_t t, uint16_t c) {
  const FixtureColumn* fc = self(user)->column(t, c);
  return fc && fc->unique;
}

// The schema text has no way to declare a unique group, so no column is ever in one.
bool SchemaFixture::column_in_unique_group(void*, uint16_t, uint16_t) { return false; }

// The pointer leads into the fixture's own string and stays good as long as the fixture lives,
// since no table changes after construction.
const char* SchemaFixture::column_name(void* user, uint16_t t, uint16_t c) {
  const FixtureColumn* fc = self(user)->column(t, c);
  return fc ? fc->name.c_str() : nullptr;
}

const char* SchemaFixture::table_name(void* user, uint16_t t) {
  const FixtureTable* ft = self(user)->table(t);
  return ft ? ft->name.c_str() : nullptr;
}

uint64_t SchemaFixture::reserved(void*) { return 0; }

bool SchemaFixture::junction_exists(void* user, uint16_t t, uint16_t c) {
  for (const FixtureTable& ft : self(user)->tables_) {
    if (ft.junction && ft.junction_owner == t && ft.junction_column == c) return true;
  }
  return false;
}

bool SchemaFixture::is_link_target(void* user, uint16_t t) {
  SchemaFixture* fx = self(user);
  for (const FixtureTable& ft : fx->tables_) {
    for (const FixtureColumn& c : ft.columns) {
      if (c.cls == ColumnClass::link && fx->table_id(c.link_target) == t) return true;
    }
  }
  return false;
}

uint16_t SchemaFixture::table_count(void* user) { return static_cast<uint16_t>(self(user)->tables_.size()); }

size_t SchemaFixture::table_name_at(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction) {
  *junction = false;
  // Positions count from 0 and ids from 1. Position 65535 wraps to id 0, which table() rejects.
  const FixtureTable* ft = self(user)->table(static_cast<uint16_t>(position + 1));
  if (!ft) return 0;
  size_t n = copy_name(ft->name, buffer, capacity);
  if (n) *junction = ft->junction;
  return n;
}

// Returns 1 with the body, 0 when no view has the name, and -1 once the allowance is spent. The
// body is lent from views_, not copied.
int32_t SchemaFixture::view_body_by_name(void* host, const char* name, size_t length, const char** body,
                                         size_t* body_length) {
  *body = nullptr;
  *body_length = 0;
  SchemaFixture* fx = self(host);
  // Checked before the name, so after 32 bodies even an unknown name gets -1 until begin_statement
  // resets the count. Misses do not use up the allowance.
  if (fx->bodies_handed_out_ >= 32) return -1;
  if (length == 0) return 0;
  for (const FixtureView& v : fx->views_) {
    if (same_name(std::string_view(name, length), v.name.data(), v.name.size())) {
      ++fx->bodies_handed_out_;
      *body = v.body.data();
      *body_length = v.body.size();
      return 1;
    }
  }
  return 0;
}

// Only counts the call, so a test can check how often it happened; the tree is left untouched.
void SchemaFixture::prepare_view_tree(void* host, ExprNode*) { ++self(host)->prepared_trees_; }

uint16_t SchemaFixture::view_count(void* host) { return static_cast<uint16_t>(self(host)->views_.size()); }

size_t SchemaFixture::view_name_at(void* host, uint16_t position, char* buffer, size_t capacity) {
  SchemaFixture* fx = self(host);
  return position < fx->views_.size() ? copy_name(fx->views_[position].name, buffer, capacity) : 0;
}

}  // namespace zeq::test
