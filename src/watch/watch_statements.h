// The watch statements: watch/create checks, compiles and stores a watch,
// watch/drop removes one, watch/list writes the canonical text of every
// stored watch (the text dump takes it with invalid watches commented out).
//
// Create and drop run inside the statement's write transaction: their rows
// in _watches commit or roll back with it, and the registry follows at once
// (a rollback reloads it). Every failure sets the handle's last code and the
// thread's error text, and answers the negated code.
//
// Threads: under the handle's write token (create, drop) or at least its
// shared lock (list), on the statement's thread.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"
#include "watch/watch_entry.h"

namespace zeq {

inline constexpr uint32_t kWatchListLineBytes = 2432;

// The name rule of watches and watched tables into 65 bytes: 1 to 64 bytes,
// blanks to '_', capitals to small letters, only letters, digits, '_' and
// '-', at least one letter, not beginning with '_' or '-'.
bool normalize_watch_name(const char* text, char out[kWatchNameBytes]);

// On success the entry holds the compiled watch and belongs to the caller.
int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload, WatchEntry& entry);
int32_t watch_create_exec(DatabaseHandle& handle, const DdlPayload& payload);
int32_t watch_drop_exec(DatabaseHandle& handle, const DdlPayload& payload);
// The number of watches listed, or the negated code. Each line ends with a
// line feed; with a buffer the text is cut to its capacity, without one it
// goes to standard output.
int32_t watch_list_text(DatabaseHandle& handle, char* buffer, uint32_t capacity, bool comment);

// Puts the statements into the statement road's seam; idempotent.
}  // namespace zeq
