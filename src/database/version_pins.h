// Row-map pin sets over an open database: the snapshot a transaction or a
// scope begins with, its release, and the rollback of every row map to it.
//
// Threads: the caller holds the handle's lock (exclusive for a restore).
#pragma once

#include <cstdint>

#include "database/database.h"
#include "storage/snapshot.h"

namespace zeq {

// Makes the set active (dropping what it held) and pins every cached table.
void begin_snapshot(Database& database, VersionPinSet& set);
// Unpins everything in the set, makes it inactive and clears the database's
// pointers to it (database may be null).
void release_pin_set(Database* database, VersionPinSet& set);
// The rollback of all row maps to the set, then its release. A table that
// did not exist at the set is forgotten; one dropped since comes back; a
// table remembered as damaged keeps its row-map length.
void restore_pinned_versions(Database& database, Schema& schema, VersionPinSet& set);

}  // namespace zeq
