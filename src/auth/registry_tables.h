// The five registry tables made or checked in the order their links need
// (_groups, _users, _credentials, _grants, _signins), and the registry switch
// of a database: bit 0 of the header's feature word, set once a host enables
// the registry and never cleared by it. The layouts, captions and colour
// sheets live with the other system tables.
//
// Threads: registry_enable under the write token inside the write's unit;
// registry_is_enabled under at least a read of the handle.
#pragma once

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// Each table in turn: an existing one must match its layout column by column
// (name, type, flags, link target and cap), else 80002 with the "older
// build" message naming it, and the tables after it are left alone; a
// missing one is made. 10007 when the database is not open.
Status ensure_registry_tables(Database& database);

// Sets the switch in the database's header; the unit's commit writes it,
// and a rolled-back unit leaves it as it was. Nothing when it is set already.
Status registry_enable(Database& database);
bool registry_is_enabled(const Database& database);

}  // namespace zeq
