// Provider access, result construction, the nesting guard and the per-thread
// texts shared by the resolver modules.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/builtin_table.h"
#include "core/expr_builders.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"

namespace zeq {

// --- Provider access -------------------------------------------------------------

bool pv_table_id(const SchemaProvider* p, const char* name, size_t length, uint16_t* table) {
  *table = 0;
  // The output is zeroed before this test, yet 0 can also be a real table id, so callers must go
  // by the returned bool. A missing callback reads as not found.
  if (!p || !p->table_id_by_name || !name) return false;
  uint16_t id = 0;
  if (!p->table_id_by_name(p->user, name, length, &id)) return false;
  *table = id;
  return true;
}

bool pv_column_index(const SchemaProvider* p, uint16_t table, const char* name, size_t length, uint16_t* column) {
  *column = 0;
  if (!p || !p->column_index_by_name || !name) return false;
  int16_t index = -1;
  // A negative index counts as not found even when the provider reports success, which keeps the
  // cast to unsigned from turning -1 into column 65535.
  if (!p->column_index_by_name(p->user, table, name, length, &index) || index < 0) return false;
  *column = static_cast<uint16_t>(index);
  return true;
}

ColumnClass pv_column_class(const SchemaProvider* p, uint16_t table, uint16_t column) {
  if (!p || !p->column_class) return ColumnClass::none;
  return p->column_class(p->user, table, column);
}

uint16_t pv_column_count(const SchemaProvider* p, uint16_t table) {
  if (!p || !p->column_count) return 0;
  return p->column_count(p->user, table);
}

bool pv_link_by_name(const SchemaProvider* p, uint16_t table, const char* name, size_t length, LinkRef* link) {
  *link = LinkRef{};
  if (!p || !p->link_by_name || !name) return false;
  LinkRef found{};
  if (!p->link_by_name(p->user, table, name, length, &found)) return false;
  *link = found;
  return true;
}

bool pv_column_link_target(const SchemaProvider* p, uint16_t table, uint16_t column, uint16_t* target) {
  *target = 0;
  if (!p) return false;
  // A provider with this callback has the last word: its false is returned as it is, and the
  // lookup by column name below is not tried.
  if (p->link_target) {
    uint16_t t = 0;
    if (!p->link_target(p->user, table, column, &t)) return false;
    *target = t;
    return true;
  }
  if (pv_column_class(p, table, column) != ColumnClass::link) return false;
  const char* name = pv_column_name(p, table, column);
  if (!name) return false;
  // The name is copied before the next provider call, since a provider may reuse the buffer behind
  // the pointer it returned. The lookup relies on a link bearing the same name as its column.
  char copy[kNameBytes + 2];
  size_t n = strnlen(name, sizeof(copy) - 1);
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  LinkRef link{};
  if (!pv_link_by_name(p, table, copy, n, &link) || link.target_table < 0) return false;
  *target = static_cast<uint16_t>(link.target_table);
  return true;
}

const char* pv_column_name(const SchemaProvider* p, uint16_t table, uint16_t column) {
  if (!p || !p->column_name) return nullptr;
  return p->column_name(p->user, table, column);
}

const char* pv_table_name(const SchemaProvider* p, uint16_t table) {
  if (!p || !p->table_name) return nullptr;
  return p->table_name(p->user, table);
}

uint16_t pv_table_count(const SchemaProvider* p) {
  if (!p || !p->table_count) return 0;
  return p->table_count(p->user);
}

size_t pv_table_name_at(const SchemaProvider* p, uint16_t position, char* buffer, size_t capacity, bool* junction) {
  *junction = false;
  // With a capacity of zero the buffer is not touched at all; otherwise it holds a terminated
  // string on each return path.
  if (capacity > 0) buffer[0] = '\0';
  if (!p || !p->table_name_at || capacity == 0) return 0;
  bool j = false;
  size_t n = p->table_name_at(p->user, position, buffer, capacity, &j);
  // A provider that answers more than fits is taken as answering nothing.
  if (n == 0 || n >= capacity) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  *junction = j;
  return n;
}

bool pv_has_view_bodies(const SchemaProvider* p) { return p && p->view_body_by_name; }

int32_t pv_view_body(const SchemaProvider* p, const char* name, size_t length, const char** body, size_t* body_length) {
  *body = nullptr;
  *body_length = 0;
  if (!pv_has_view_bodies(p) || length == 0) return 0;
  return p->view_body_by_name(p->host, name, length, body, body_length);
}

// --- Results ---------------------------------------------------------------------

ResolveResult rr_fail(ErrorCode code, const char* subject, uint16_t detail) {
  ResolveResult r{};
  r.code = code;
  // Only the pointer is stored, so the subject text must outlive the result. Text from a temporary
  // buffer goes through keep_subject_name or another lasting store first.
  r.subject = subject;
  r.detail = detail;
  return r;
}

void rr_message(ResolveResult* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Text longer than the message buffer is cut, and the result stays terminated. The code and
  // subject are left as rr_fail set them.
  std::vsnprintf(result->message, sizeof(result->message), format, args);
  va_end(args);
}

ResolveResult rr_out_of_memory() { return rr_fail(ErrorCode::out_of_memory); }

// --- Nesting guard ---------------------------------------------------------------

namespace {
// The depth is counted per thread, so queries resolved at the same time on different threads do
// not use up each other's levels.
thread_local uint32_t t_nesting = 0;
}

// A refused guard does not raise the count, and ok_ keeps its destructor from lowering it. Entry
// and exit stay paired on early returns too, as long as the guard is a local object.
NestingGuard::NestingGuard() : ok_(t_nesting < kMaxResolveNesting) {
  if (ok_) ++t_nesting;
}

NestingGuard::~NestingGuard() {
  if (ok_) --t_nesting;
}

ResolveResult nesting_refusal() {
  ResolveResult r = rr_fail(ErrorCode::too_large);
  rr_message(&r, "the query nests too deeply once its views and show items are expanded: at most %u levels",
             kMaxResolveNesting);
  return r;
}

// --- Per-thread texts ------------------------------------------------------------

namespace {
// These buffers let a result point to text after the resolver's locals are gone. The next text
// kept on the same thread overwrites the former one, so a caller has to use it before resolving
// again.
thread_local char t_subject_name[kViewNameBytes];
thread_local char t_candidates[sizeof(CandidateList::text)];
}  // namespace

const char* keep_subject_name(const char* name) {
  // A null name gives an empty string, and a long one is cut to leave room for the terminator.
  size_t n = name ? strnlen(name, sizeof(t_subject_name) - 1) : 0;
  if (n) std::memcpy(t_subject_name, name, n);
  t_subject_name[n] = '\0';
  return t_subject_name;
}

void candidates_clear(CandidateList* list) {
  list->text[0] = '\0';
  list->full = false;
}

void candidates_add(CandidateList* list, const SchemaProvider* p, uint16_t table, uint16_t column) {
  // Once one candidate did not fit, later ones are dropped as well, even shorter ones, so the list
  // is an unbroken run from the start.
  if (list->full) return;
  // Slots 9 and 10 may share one text in a provider: copy the first before asking the second.
  char table_name[kViewNameBytes];
  const char* t = pv_table_name(p, table);
  std::snprintf(table_name, sizeof(table_name), "%s", t ? t : "?");
  const char* c = pv_column_name(p, table, column);
  const size_t capacity = sizeof(list->text);
  size_t used = strnlen(list->text, capacity);
  const char* format = used ? ", %s.%s" : "%s.%s";
  // The first call only measures, so an entry is written whole or not at all. With a capacity of
  // 100 and 90 bytes used, 9 more fit beside the terminator, while 10 mark the list full.
  int n = std::snprintf(nullptr, 0, format, table_name, c ? c : "?");
  if (n < 0 || used + static_cast<size_t>(n) >= capacity) {
    list->full = true;
    return;
  }
  std::snprintf(list->text + used, capacity - used, format, table_name, c ? c : "?");
}

const char* publish_candidates(const CandidateList& list) {
  // The copy takes the size of the whole buffer, which holds because t_candidates is declared with
  // the size of CandidateList::text.
  std::memcpy(t_candidates, list.text, sizeof(t_candidates));
  t_candidates[sizeof(t_candidates) - 1] = '\0';
  return t_candidates;
}

// --- Nodes -----------------------------------------------------------------------

const ExprNode* skip_named(const ExprNode* node) {
  // Bounded by the tree's depth; a named wrapper only ever wraps a value.
  while (node && node->kind == NodeKind::named) node = node->left;
  return node;
}

const ExprNode* skip_one_named(const ExprNode* node) {
  return node && node->kind == NodeKind::named ? node->left : node;
}

bool name_equals(const char* name, size_t length, const char* text) {
  size_t n = std::strlen(text);
  // The lengths are compared first, so memcmp stays inside the name, which need not be terminated.
  // Case matters here, unlike in ascii_fold_equal.
  return n == length && std::memcmp(name, text, n) == 0;
}

bool is_window_call(const ExprNode* node) {
  if (!node) return false;
  if (node->kind == NodeKind::neighbour) return true;
  if (node->kind != NodeKind::call) return false;
  // A function number without a table row makes the call an ordinary one, not a window call.
  const BuiltinRow* row = builtin_row(node->function);
  return row && row->window != BuiltinWindow::none;
}

bool is_order_call(const ExprNode* node) {
  if (!is_window_call(node)) return false;
  // The table can be indexed directly because is_window_call has already found a row for this
  // function. A neighbour has no row and counts as ordered by its kind alone.
  return node->kind != NodeKind::call || kBuiltinTable[node->function].window == BuiltinWindow::ordered;
}

// Expects a node that is_window_call accepts; a null node is not handled.
const char* window_call_name(const ExprNode* node) {
  if (node->kind == NodeKind::neighbour) return node->flags == 1 ? "next" : "prev";
  // The aggregate sits in the low eight bits of the flags, so flags of 0x0103 name aggregate 3.
  if (node->function == static_cast<uint16_t>(BuiltinFunction::win_agg)) return aggregate_name(node->flags & 0xFF);
  const char* name = builtin_function_name(node->function);
  return name ? name : "?";
}

}  // namespace zeq
