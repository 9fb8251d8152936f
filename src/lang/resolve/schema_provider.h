// SchemaProvider: the record of callbacks through which the resolver and the
// language tools see a schema, and ResolveResult, the outcome of every
// resolver and checker operation.
//
// The resolver depends on no storage: the engine fills a provider from an open
// database, a host from its own model of a schema, a test from a fixture.
// Every slot may be null; the resolver then treats the lookup as "not found"
// (a missing column_class as class 255, a missing name as no name).
//
// Slots 1 to 15 receive `user`, slots 16, 17, 19 and 20 receive `host`. Names
// are passed as a pointer and a byte length, not NUL-ended. The texts that
// column_name and table_name answer are NUL-ended and stay valid until the
// next call of either slot on the same thread; the resolver copies what it
// keeps. A view body stays valid while one statement is resolved.
//
// The record is a host interface: its layout is fixed (see the asserts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"
#include "core/expr_node.h"

namespace zeq {

// The stored type of a column as the language sees it.
enum class ColumnClass : uint8_t {
  link = 0,
  number = 1,  // also the reserved big number
  boolean = 2,
  text_tier1 = 3,
  text_tier2 = 4,
  text_tier3 = 5,
  text_tier4 = 6,
  date = 7,
  time = 8,
  datetime = 9,
  datetime_ms = 10,
  datetime_ns = 11,
  geo_point = 12,
  blob = 13,
  vector = 14,
  none = 255,  // unknown table or column
};

constexpr bool is_text_class(ColumnClass c) { return c >= ColumnClass::text_tier1 && c <= ColumnClass::text_tier4; }
constexpr bool is_datetime_class(ColumnClass c) { return c >= ColumnClass::datetime && c <= ColumnClass::datetime_ns; }

// A link that a table owns, as link_by_name answers it.
struct LinkRef {
  int16_t target_table;
  uint8_t via_junction;
  uint16_t link_column;
  uint16_t junction_table;
};
static_assert(sizeof(LinkRef) == 8);
static_assert(offsetof(LinkRef, via_junction) == 2);
static_assert(offsetof(LinkRef, link_column) == 4);
static_assert(offsetof(LinkRef, junction_table) == 6);

struct SchemaProvider {
  void* user;
  bool (*table_id_by_name)(void* user, const char* name, size_t length, uint16_t* table);
  bool (*column_index_by_name)(void* user, uint16_t table, const char* name, size_t length, int16_t* column);
  ColumnClass (*column_class)(void* user, uint16_t table, uint16_t column);
  uint16_t (*column_count)(void* user, uint16_t table);
  bool (*link_by_name)(void* user, uint16_t table, const char* name, size_t length, LinkRef* link);
  bool (*link_target)(void* user, uint16_t table, uint16_t column, uint16_t* target);
  bool (*column_is_unique)(void* user, uint16_t table, uint16_t column);
  bool (*column_in_unique_group)(void* user, uint16_t table, uint16_t column);
  const char* (*column_name)(void* user, uint16_t table, uint16_t column);
  const char* (*table_name)(void* user, uint16_t table);
  uint64_t (*reserved)(void* user);
  bool (*junction_exists)(void* user, uint16_t table, uint16_t column);
  bool (*is_link_target)(void* user, uint16_t table);
  uint16_t (*table_count)(void* user);
  size_t (*table_name_at)(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction);
  // -1 once the provider's limit of bodies for one statement is reached;
  // 1 with the body of the named view; 0 when no view has the name.
  int32_t (*view_body_by_name)(void* host, const char* name, size_t length, const char** body, size_t* body_length);
  void (*prepare_view_tree)(void* host, ExprNode* pipeline);
  void* host;
  uint16_t (*view_count)(void* host);
  size_t (*view_name_at)(void* host, uint16_t position, char* buffer, size_t capacity);
};
static_assert(sizeof(SchemaProvider) == 21 * sizeof(void*));
static_assert(offsetof(SchemaProvider, table_id_by_name) == 1 * sizeof(void*));
static_assert(offsetof(SchemaProvider, table_name_at) == 15 * sizeof(void*));
static_assert(offsetof(SchemaProvider, view_body_by_name) == 16 * sizeof(void*));
static_assert(offsetof(SchemaProvider, host) == 18 * sizeof(void*));
static_assert(offsetof(SchemaProvider, view_name_at) == 20 * sizeof(void*));

constexpr size_t kResolveMessageBytes = 160;

// Code 0 means resolved. `subject` names what failed (usually pointing into
// the statement, so valid as long as the statement is) or is a whole
// sentence; `detail` is a table id where one is known; `message` is the
// resolver's own wording, empty when the catalogue message applies.
struct ResolveResult {
  ErrorCode code;
  const char* subject;
  uint16_t detail;
  char message[kResolveMessageBytes];
};

inline ResolveResult resolve_ok() { return ResolveResult{}; }
inline bool resolve_failed(const ResolveResult& r) { return r.code != ErrorCode::none; }

}  // namespace zeq
