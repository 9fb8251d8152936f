// Parses arbitrary text as a program and resolves every statement against a
// fixed schema (tables with every column class, links both ways, views that
// nest, read themselves or hold no read statement, system tables): no crash,
// no leak, a catalogued code, a bounded message, and the same answer when the
// statement is parsed and resolved a second time. The text is also resolved
// behind the opening words of a query picked by its last byte, so that the
// verbs are reached without the fuzzer first having to find them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"
#include "lang/resolve/resolver.h"
#include "lang/parse/statement.h"

namespace {

using zeq::ColumnClass;

// A column's index is its position in its table's array. The target is read for link columns only
// and is a table id, so 0 can mean that there is none.
struct Column {
  const char* name;
  ColumnClass cls;
  uint16_t target;  // link target table id
};

// The count travels with the pointer because the column arrays differ in length; lookups use it as
// their bound.
struct Table {
  const char* name;
  const Column* columns;
  uint16_t count;
  bool junction;
};

// Order matters: u_link must stay at index 13, which link_by_name returns as a literal. Its target
// 2 is table u, and self_link leads back to t itself.
constexpr Column kT[] = {
    {"id", ColumnClass::number, 0},      {"a", ColumnClass::number, 0},     {"b", ColumnClass::number, 0},
    {"s", ColumnClass::text_tier1, 0},   {"w", ColumnClass::text_tier3, 0}, {"f", ColumnClass::boolean, 0},
    {"d", ColumnClass::date, 0},         {"tm", ColumnClass::time, 0},      {"ts", ColumnClass::datetime, 0},
    {"tn", ColumnClass::datetime_ns, 0}, {"p", ColumnClass::geo_point, 0},  {"blob", ColumnClass::blob, 0},
    {"v", ColumnClass::vector, 0},       {"u_link", ColumnClass::link, 2},  {"self_link", ColumnClass::link, 1},
};
// Its t_link answers u_link in t, so a query can follow links round in a circle.
constexpr Column kU[] = {
    {"id", ColumnClass::number, 0}, {"k", ColumnClass::text_tier2, 0}, {"n", ColumnClass::number, 0},
    {"d", ColumnClass::date, 0},    {"t_link", ColumnClass::link, 1},
};
constexpr Column kO[] = {
    {"id", ColumnClass::number, 0},
    {"x", ColumnClass::number, 0},
    {"t_link", ColumnClass::link, 1},
    {"u_link", ColumnClass::link, 2},
};
constexpr Column kJunction[] = {{"from_id", ColumnClass::number, 0}, {"to_id", ColumnClass::number, 0}};
// Serves both system tables, which therefore look alike to the resolver apart from their names.
constexpr Column kHistory[] = {{"id", ColumnClass::number, 0}, {"statement", ColumnClass::text_tier4, 0}};

// Ids are positions + 1.
constexpr Table kTables[] = {
    {"t", kT, sizeof(kT) / sizeof(kT[0]), false},
    {"u", kU, sizeof(kU) / sizeof(kU[0]), false},
    {"o", kO, sizeof(kO) / sizeof(kO[0]), false},
    {"t_u_link", kJunction, 2, true},
    {"_history", kHistory, 2, false},
    {"_views", kHistory, 2, false},
};
constexpr uint16_t kTableCount = sizeof(kTables) / sizeof(kTables[0]);

// The body is source text, handed out as it stands by view_body_by_name.
struct View {
  const char* name;
  const char* body;
};

// vself reads itself directly and vloop does so from inside a condition, vv builds on v, vbad
// changes rows instead of reading, and vtwo holds two statements. Names must differ, since the
// first match wins.
constexpr View kViews[] = {
    {"v", "from t where [a > 1]"},
    {"vv", "from v show [a s x: a + b]"},
    {"vg", "from t group [s] reduce [n: count() m: max(d)]"},
    {"vself", "from vself"},
    {"vloop", "from t where [a in [from vloop show [a]]]"},
    {"vbad", "change t [a: 1] where [id = 1]"},
    {"vtwo", "from t\nfrom u"},
    {"vtext", "from t where [s = \"open\" and w != \"x\"]"},
};
constexpr uint16_t kViewCount = sizeof(kViews) / sizeof(kViews[0]);

// Counts the view bodies handed out. resolve_one sets it back to zero, so each answer starts with
// the full allowance and does not depend on earlier statements.
int g_bodies = 0;

// The first name is a counted slice of the query text and need not end in a NUL; the second is one
// of the constants here.
bool same(const char* a, size_t a_length, const char* b) { return zeq::fold_equal(a, a_length, b, std::strlen(b)); }

// Ids start at 1, so 1 gives kTables[0], while 0 and anything above kTableCount give null. The
// other lookups rely on that null instead of checking the id themselves.
const Table* table_of(uint16_t id) { return id >= 1 && id <= kTableCount ? &kTables[id - 1] : nullptr; }

// Null for an unknown table as well as for an index past its last column, so callers need one test
// for both.
const Column* column_of(uint16_t table, uint16_t column) {
  const Table* t = table_of(table);
  return t && column < t->count ? &t->columns[column] : nullptr;
}

// The result is set to 0, which is no table's id, before the search, so it is defined on failure
// too.
bool table_id_by_name(void*, const char* name, size_t length, uint16_t* out) {
  *out = 0;
  for (uint16_t i = 0; i < kTableCount; ++i) {
    if (same(name, length, kTables[i].name)) {
      *out = static_cast<uint16_t>(i + 1);
      return true;
    }
  }
  return false;
}

// Failure leaves -1, because 0 is a real column index.
bool column_index_by_name(void*, uint16_t table, const char* name, size_t length, int16_t* out) {
  *out = -1;
  const Table* t = table_of(table);
  for (uint16_t i = 0; t && i < t->count; ++i) {
    if (same(name, length, t->columns[i].name)) {
      *out = static_cast<int16_t>(i);
      return true;
    }
  }
  return false;
}

ColumnClass column_class(void*, uint16_t table, uint16_t column) {
  const Column* c = column_of(table, column);
  return c ? c->cls : ColumnClass::none;
}

uint16_t column_count(void*, uint16_t table) {
  const Table* t = table_of(table);
  return t ? t->count : 0;
}

// The table's own link columns are tried first. A column with the right name but another class is
// passed over, so a plain column is never reported as a link.
bool link_by_name(void*, uint16_t table, const char* name, size_t length, zeq::LinkRef* out) {
  *out = zeq::LinkRef{};
  const Table* t = table_of(table);
  for (uint16_t i = 0; t && i < t->count; ++i) {
    if (t->columns[i].cls == ColumnClass::link && same(name, length, t->columns[i].name)) {
      *out = zeq::LinkRef{static_cast<int16_t>(t->columns[i].target), 0, i, 0};
      return true;
    }
  }
  // Table t also reaches u by the name of the junction table. The 2 and 13 sit where the loop
  // above puts target and column index, and 4 is the id of t_u_link. All are written by hand and
  // must follow any reordering of kT or kTables.
  if (table == 1 && same(name, length, "t_u_link")) {
    *out = zeq::LinkRef{2, 1, 13, 4};
    return true;
  }
  return false;
}

// Target 0 doubles as the sign of failure, so columns that are not links and unknown columns both
// return false.
bool link_target(void*, uint16_t table, uint16_t column, uint16_t* out) {
  const Column* c = column_of(table, column);
  *out = c && c->cls == ColumnClass::link ? c->target : 0;
  return *out != 0;
}

// Fills three slots of kProvider that ask a yes or no question about a table and a second number.
bool no(void*, uint16_t, uint16_t) { return false; }

const char* column_name(void*, uint16_t table, uint16_t column) {
  const Column* c = column_of(table, column);
  return c ? c->name : nullptr;
}

const char* table_name(void*, uint16_t table) {
  const Table* t = table_of(table);
  return t ? t->name : nullptr;
}

uint64_t reserved(void*) { return 0; }

// Tables 1 and 2 are the only targets named in the column arrays; a link to another table has to
// be added here too.
bool is_link_target(void*, uint16_t table) { return table == 1 || table == 2; }

uint16_t table_count(void*) { return kTableCount; }

// Copies the whole name with its NUL or nothing at all, so a cut-off name is never seen. "_views"
// needs a capacity of 7 and returns 6; with less room the result is 0.
size_t copy_name(const char* name, char* buffer, size_t capacity) {
  size_t n = std::strlen(name);
  if (capacity == 0 || n + 1 > capacity) return 0;
  std::memcpy(buffer, name, n + 1);
  return n;
}

// Positions count from 0, unlike table ids. The junction flag is set only when the name was
// copied, so a refused call reports nothing.
size_t table_name_at(void*, uint16_t position, char* buffer, size_t capacity, bool* junction) {
  *junction = false;
  if (position >= kTableCount) return 0;
  size_t n = copy_name(kTables[position].name, buffer, capacity);
  if (n) *junction = kTables[position].junction;
  return n;
}

// Returns 1 with a body, 0 for an unknown name and -1 once the allowance is spent. The body points
// at a constant string, so the caller has nothing to free.
int32_t view_body_by_name(void*, const char* name, size_t length, const char** body, size_t* body_length) {
  *body = nullptr;
  *body_length = 0;
  // A view that reads itself could otherwise be asked for without end. After 32 bodies even an
  // unknown name gets -1, because this test comes before the search.
  if (g_bodies >= 32) return -1;
  for (const View& v : kViews) {
    if (length > 0 && same(name, length, v.name)) {
      ++g_bodies;
      *body = v.body;
      *body_length = std::strlen(v.body);
      return 1;
    }
  }
  return 0;
}

void prepare_view_tree(void*, zeq::ExprNode*) {}

uint16_t view_count(void*) { return kViewCount; }

size_t view_name_at(void*, uint16_t position, char* buffer, size_t capacity) {
  return position < kViewCount ? copy_name(kViews[position].name, buffer, capacity) : 0;
}

// Filled by position, so the order must follow the members of SchemaProvider. table_count and
// view_count have the same signature, and swapping them would still compile.
const zeq::SchemaProvider kProvider = {
    nullptr,
    &table_id_by_name,
    &column_index_by_name,
    &column_class,
    &column_count,
    &link_by_name,
    &link_target,
    &no,
    &no,
    &column_name,
    &table_name,
    &reserved,
    &no,
    &is_link_target,
    &table_count,
    &table_name_at,
    &view_body_by_name,
    &prepare_view_tree,
    nullptr,
    &view_count,
    &view_name_at,
};

// Holds copies of the texts, because the same statement is resolved once more before two answers
// are compared. It has no source position, as the second parse counts its offsets from the start
// of the statement.
struct Answer {
  zeq::ErrorCode code;
  char subject[260];
  char message[zeq::kResolveMessageBytes];
};

// Resolves once with a fresh view allowance and checks the shape of the result before copying it.
Answer resolve_one(zeq::Statement* st) {
  g_bodies = 0;
  zeq::ResolveResult r = zeq::resolve_and_check(st, &kProvider);
  if (r.code != zeq::ErrorCode::none && !zeq::is_known_error_code(r.code)) std::abort();
  // The NUL must lie inside the array, since the messages are later compared with strcmp.
  if (std::memchr(r.message, '\0', sizeof(r.message)) == nullptr) std::abort();
  Answer a{};
  a.code = r.code;
  if (r.subject) {
    // A result of 260 means no NUL was found in that many bytes. At most 259 are copied, and the
    // zeroed Answer supplies the ending NUL.
    size_t n = strnlen(r.subject, sizeof(a.subject));
    if (n == sizeof(a.subject)) std::abort();  // subjects are names or sentences, never longer
    std::memcpy(a.subject, r.subject, n);
  }
  std::memcpy(a.message, r.message, sizeof(a.message));
  return a;
}

// Parses and resolves each statement; the answer of each is compared with a
// second parse and resolution of the same statement text.
void resolve_program(const char* text, size_t size) {
  zeq::Parser parser;
  zeq::parser_init(&parser, text, size);
  // The cap bounds the work, since each statement is resolved up to three times.
  for (uint32_t statements = 0; statements < 64; ++statements) {
    // Stops on a lexing or parsing error, so the loop does not depend on a failed parser still
    // moving forward.
    while (!parser.error_set &&
           (parser.current.kind == zeq::LexTokenKind::newline || parser.current.kind == zeq::LexTokenKind::separator)) {
      zeq::parser_advance(&parser);
    }
    if (parser.current.kind == zeq::LexTokenKind::end) break;
    // Taken before parsing moves the parser on; the second parse starts from this offset.
    const uint32_t start = parser.current.start_offset;
    zeq::Statement st;
    bool ok = zeq::parse_statement(&parser, &st);
    if (ok) {
      // Resolved before the line end is checked, so a statement followed by stray text is still
      // resolved.
      Answer first = resolve_one(&st);
      // Resolving again a statement already resolved must not crash either.
      zeq::ResolveResult again = zeq::resolve_and_check(&st, &kProvider);
      (void)again;
      zeq::Parser other;
      // Sees the rest of the program too, but only its first statement is parsed, which is the one
      // just resolved.
      zeq::parser_init(&other, text + start, size - start);
      zeq::Statement copy;
      if (zeq::parse_statement(&other, &copy)) {
        Answer second = resolve_one(&copy);
        if (first.code != second.code || std::strcmp(first.subject, second.subject) != 0 ||
            std::strcmp(first.message, second.message) != 0) {
          std::abort();
        }
      }
      zeq::free_statement(&copy);
      // Decides whether the loop goes on: text left over after the statement ends the program
      // here.
      ok = zeq::check_statement_line_end(&parser, &st);
    }
    zeq::free_statement(&st);
    if (!ok) break;
  }
}

// Many of these stop inside an open bracket, so the input carries on in the middle of a construct.
// Some already define names, such as x or n, that the input can refer to, and three start from a
// view.
constexpr const char* kHeads[] = {
    "from t ",
    "from t where [",
    "from t show [",
    "from t show [x: a + 1 y: x * 2] where [",
    "from t sort [",
    "from t sort [id asc] show [",
    "from t follow ",
    "from t with/any ",
    "from t attach ",
    "from t attach u [t.id = u.",
    "from t group [",
    "from t group/ranges [start: ",
    "from t group [s] reduce [",
    "from t group [s d] reduce [n: count()] pivot [by: ",
    "from v ",
    "from vv where [",
    "from vg where [",
    "from t where [a in [from ",
    "into x from t ",
    "delete t from ",
    "change t [a: 1] from ",
};
constexpr size_t kHeadCount = sizeof(kHeads) / sizeof(kHeads[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger inputs are skipped before anything is allocated.
  if (size > (1u << 16)) return 0;
  // A copy of exactly the input, so that reads past its end are caught.
  char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  // The guard matters for an empty input, whose data pointer may be null.
  if (size > 0) std::memcpy(text, data, size);
  resolve_program(text, size);
  std::free(text);
  // The byte that picks the opening stays part of the text. With 21 openings, a final ']' (93)
  // gives 93 % 21 = 9, the attach with a half-written condition.
  const char* head = kHeads[size == 0 ? 0 : data[size - 1] % kHeadCount];
  size_t head_size = std::strlen(head);
  char* joined = static_cast<char*>(std::malloc(head_size + size + 1));
  std::memcpy(joined, head, head_size);
  if (size > 0) std::memcpy(joined + head_size, data, size);
  // No NUL is written after the joined text; the length passed here is what ends it.
  resolve_program(joined, head_size + size);
  std::free(joined);
  return 0;
}
