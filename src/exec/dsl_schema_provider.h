// The schema provider over an open database: the resolver's callbacks
// answered from the handle's live Schema and its _views table.
//
// Names compare folded (ASCII and the simple case folding, a space equal to
// an underscore). Column and table names are handed back in a per-thread
// buffer valid until the next such answer on the thread. View bodies are
// copied into accounted blocks that hang on the handle's deferred-free list
// until the outermost call on the handle ends; at most 32 bodies are fetched
// in one call, so that views nested or repeated without end stop.
//
// Threads: used under the handle's lock that its caller holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/resolve/schema_provider.h"

namespace zeq {

struct DatabaseHandle;
struct Schema;

inline constexpr uint32_t kMaxViewBodiesPerCall = 32;
inline constexpr uint32_t kProviderNameBytes = 129;
inline constexpr uint32_t kProviderViewNames = 64;

// The provider of the handle: user is the live Schema, host the handle.
SchemaProvider make_schema_provider(DatabaseHandle& handle);

// The same slots over a Schema alone (no handle: no views), for callers that
// resolve against a database without a handle.
SchemaProvider make_schema_provider(const Schema& schema);

// Whether a stored name (a NUL-padded field of 64 bytes) equals the text.
bool schema_name_matches(const char* stored, const char* text, size_t length);

// The resolver's class of a storage type code (255 for none).
ColumnClass column_class_of_type(uint8_t type);

// Hangs an accounted block on the handle's deferred-free list; false (and the
// block freed) when the list cannot grow.
bool handle_defer_free(DatabaseHandle& handle, void* block);
// Frees every block on the list.
void handle_run_deferred_frees(DatabaseHandle& handle);

// The slots, for callers that build a provider of their own.
bool provider_table_id(void* user, const char* name, size_t length, uint16_t* table);
bool provider_column_index(void* user, uint16_t table, const char* name, size_t length, int16_t* column);
ColumnClass provider_column_type(void* user, uint16_t table, uint16_t column);
uint16_t provider_column_count(void* user, uint16_t table);
bool provider_link_by_name(void* user, uint16_t table, const char* name, size_t length, LinkRef* link);
bool provider_link_target(void* user, uint16_t table, uint16_t column, uint16_t* target);
bool provider_column_unique(void* user, uint16_t table, uint16_t column);
bool provider_column_in_unique_group(void* user, uint16_t table, uint16_t column);
const char* provider_column_name(void* user, uint16_t table, uint16_t column);
const char* provider_table_name(void* user, uint16_t table);
bool provider_junction_exists(void* user, uint16_t table, uint16_t column);
bool provider_has_incoming_links(void* user, uint16_t table);
uint16_t provider_table_count(void* user);
size_t provider_table_name_at(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction);
int32_t provider_view_body(void* host, const char* name, size_t length, const char** body, size_t* body_length);
void provider_view_literals(void* host, ExprNode* pipeline);
uint16_t provider_view_count(void* host);
size_t provider_view_name_at(void* host, uint16_t position, char* buffer, size_t capacity);

}  // namespace zeq
