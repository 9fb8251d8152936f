// table/create: a new ordinary table from the statement's column
// definitions, its id rule decided by an `id: number` definition, stored
// and computed columns first and link columns (each with its junction
// table) after them, then the comment, tags, sections, computed formulas
// and the unique group.
//
// The operation undoes nothing: on failure the caller restores the schema
// and rolls the transaction back (formulas and marks are written as rows).
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

inline constexpr uint16_t kMaxCreateDefinitions = 128;

// The storage type code of a column definition's type word; 0xFF for a word
// the parser never gives.
uint8_t storage_type_of_word(uint8_t type_word);

// 10001 for a "tmpq-" name; 11305 past 128 stored and computed definitions;
// the codes of create_table, the row map (40002), a missing link target
// (11301) and the steps after.
Status ddl_table_create(Database& database, const DdlPayload& payload);

}  // namespace zeq
