// `zeq exec`: a program file run against a database, the watches' events
// printed after each commit, and an entry of the run in _history.
//
// Threads: the main thread; the event printer runs on the committing
// thread inside the handle's lock, as every on-commit callback does.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kWatchEventBytes = 160;
inline constexpr uint32_t kWatchEventTableOffset = 65;
inline constexpr uint32_t kWatchEventRowOffset = 136;
inline constexpr uint32_t kWatchEventKindOffset = 144;

// One line per event of `count` 160-byte records: "watch <name>: <kind> id
// <row>", or the "all - more rows than its limit" line for kind 6.
void print_watch_event_records(std::FILE* out, const uint8_t* events, uint64_t count);

// The on-commit callback: prints the events of the commit that just landed.
void print_watch_events(ZeqDb* db, void* user);

// Appends a finished entry of this run to _history and commits it; false
// after one line on standard error when it could not be written.
bool append_history_entry(ZeqDb* db, const char* kind, const char* target, const char* summary, const char* statement,
                          const char* status, const char* reason);

// "schema" when a line begins with table/ or watch/, else "index" when one
// begins with index/, else "change".
const char* program_history_kind(const char* text);

}  // namespace zeq
