// The _colors upkeep of renames and drops: a table's or a view's colour-rule
// row follows it to its new name, or goes with it.
//
// Threads: under the handle's write token, inside its transaction (the
// change lands or is rolled back with it).
#pragma once

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// With a new name: the old target's row (rule body, then the switch) copied
// to the new name, and the old row deleted when one was copied. Without one:
// the old target's row deleted. No _colors, or no row for the target: success.
Status colors_rename_table(Database& database, const char* old_name, const char* new_name);

}  // namespace zeq
