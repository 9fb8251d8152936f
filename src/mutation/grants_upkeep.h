// The _grants upkeep of table renames, drops and copies: the grant rows that
// name a table follow it to its new name, go with it, are copied to a copy
// of it, or are suspended.
//
// A row matches when its database and table name equal the ones given after
// the engine's case folding, the one rule every registry name follows, so
// that a table the catalogue finds under a name has all its grants found
// under it too. A copy keeps each grant's suspension and reason: copying a
// table never revives access that was taken away. A schema statement passes the empty database name, so
// grants of a registry kept for another database are never touched by it.
//
// Threads: under the handle's write token, inside its transaction; a failure
// leaves the rows changed before it for the caller's rollback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

inline constexpr size_t kGrantReasonBytes = 128;

// The bytes of a suspension reason kept: at most 128, the cut moved back to
// the start of a UTF-8 sequence it would split.
uint32_t grant_reason_length(const char* text, size_t length);

// Called once before a routine below first writes, when given: the rights
// registry counts its changes so.
using GrantWriteHook = void (*)();

// One grant as written. `read` is stored set whenever any right is given;
// the reason is kept only on a suspended grant (cut as above).
struct GrantValues {
  const char* database = "";  // null counts as "": at most 64 bytes
  const char* table = "";     // 1 to 64 bytes
  bool read = false;
  bool write = false;
  bool schema = false;
  bool suspended = false;
  const char* reason = nullptr;
};

// Whether the group holds a grant on the database and table, suspended or
// not (one grant a group per key). No _grants: false.
Outcome<bool> group_holds_grant(Database& database, uint64_t group_row, const char* database_name,
                                const char* table_name);

// Appends a grant row and pairs it with its group, the row's time of making
// given in Unix seconds. 11301 without _grants; 10002 when the group row is
// missing (nothing written); 10003 when the group holds a grant on the key
// already; the row writes' codes. The new row id.
Outcome<uint64_t> grant_add(Database& database, uint64_t group_row, const GrantValues& values, int64_t created_at,
                            GrantWriteHook before_write = nullptr);

// Removes the grant's group pair, then the row. 11301, 10002 for a row id
// without a row, 40002, the writes' codes.
Status grant_remove(Database& database, uint64_t grant_row, bool defer_save = false,
                    GrantWriteHook before_write = nullptr);

// Suspends (with the reason, cut as above; none or "" leaves no reason) or
// resumes (the reason cleared) a grant. 11301, 10002, 40002, the writes'.
Status grant_set_suspended(Database& database, uint64_t grant_row, bool suspended, const char* reason,
                           GrantWriteHook before_write = nullptr);

enum class GrantsMode : uint8_t { rename = 0, drop = 1, copy = 2, suspend = 3 };

// `text` is the new table name (rename, copy) or the reason (suspend; may be
// null). No table name, or no _grants: success with 0. 10001 for rename or
// copy without a new name of 1 to 64 bytes; 40002; the row writes' codes
// (10003 of a copy to a group that has a grant there already is passed
// over). The value is the number of matching rows.
Outcome<uint64_t> grants_rename_table(Database& database, const char* database_name, const char* table_name,
                                      GrantsMode mode, const char* text, GrantWriteHook before_write = nullptr);

}  // namespace zeq
