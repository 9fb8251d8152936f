// The watch registry: every open handle's in-memory copy of _watches, each
// watch compiled against the current schema, kept in the handle's
// CommitHook (database/txn_records.h) with the events of the last commit.
//
// Ownership: the hook owns its entry array and, through each entry, the
// condition and columns texts, the statement text built for compiling, the
// compiled condition and the computed columns' bound formulas. An entry is
// enabled exactly when its last compile succeeded; a disabled entry keeps
// its texts and its message and takes no part in capture or evaluation.
//
// The registry is rebuilt from _watches at open, after another writer's
// commit, at rollback, when the writer lock is taken and when the database
// record is reopened; in between only the watch statements, the schema
// changes' upkeep and the recompile of a commit that changed the schema
// touch it.
//
// Threads: every change runs under the handle's exclusive lock (its write
// token); the event list is read under the shared lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "watch/watch_entry.h"

namespace zeq {

struct DatabaseHandle;

// The handle's hook, created zero-filled on first use; its zone refreshed
// from the handle on every call. Null with 40002 stored on the handle when
// memory is refused.
CommitHook* commit_hook_ensure(DatabaseHandle& handle);

// Rebuilds the registry from _watches and then the tables' captures. 40002
// when the hook, the scratch buffer or a copy is refused; a row reader's code
// (the entries read so far stay). A watch that does not compile is no
// failure: it stays, disabled, with its message.
Status load_watch_registry(DatabaseHandle& handle, int32_t zone_minutes);

// The event kinds as the event_types column holds them: blanks between the
// words "inserted", "entered", "changed", "left" and "deleted" (any case).
// The mask, 0 for an empty or all-blank text, -1 for any other word.
int32_t parse_watch_event_types(const char* text, size_t length);
// The words of the mask's bits, single spaces, NUL-ended; a word is written
// only when it fits with the NUL. The length written (0 for mask 0).
size_t format_watch_event_types(WatchEventMask mask, char* buffer, size_t capacity);

// Appends the entry (the array grows 8, 16, 32, ...); its owned fields move
// into the registry and are cleared in the caller's record. 40002 and no
// change when refused.
Status append_watch_entry(CommitHook& hook, WatchEntry& entry);
// Removes the first entry of exactly that name; false when there is none.
bool remove_watch_entry(CommitHook* hook, const char* name);
// Frees what the entry owns and disables it; names and settings stay.
void free_compiled_condition(WatchEntry& entry);
// Frees the old text of the slot and stores an accounted NUL-ended copy of
// the new one (none for an empty text). 40002 with the slot empty.
Status replace_owned_text(char** slot, uint32_t* length_slot, const char* text, size_t length);
// Compiles every entry again and rebuilds the captures.
void recompile_watches(DatabaseHandle& handle);

}  // namespace zeq
