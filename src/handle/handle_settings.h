// The handle's settings and its side of sessions and table locks: the
// bodies behind the exports of settings_api.cpp (the host operations are in
// handle/progress.h).
//
// Invariants:
//  1. A writing setting (statistics switch, page compression) passes the
//     write gate and lands through a commit that moves the stamp: at once
//     when no batch is open, else with the batch's commit.
//  2. The handle keeps at most one session (id and slot); a second open
//     forgets the first, which then expires. Its lease owner follows the id.
//  3. locked_tables lists each table this handle locked once, at most 64;
//     the commit tests them and a successful commit empties the list.
//
// Threads: the session, lock and setting bodies run under the handle's lock
// (the export frame takes it).
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "handle/progress.h"
#include "storage/sessions.h"

namespace zeq {

// ---- Sessions and table locks (exclusive lock held, listing shared) ----
int32_t session_open_body(DatabaseHandle& h);
int32_t session_close_body(DatabaseHandle& h);
int32_t session_heartbeat_body(DatabaseHandle& h);
int32_t sessions_list_body(DatabaseHandle& h, SessionListRecord* out, int32_t capacity);
int32_t session_cleanup_body(DatabaseHandle& h);
int32_t table_lock_acquire_body(DatabaseHandle& h, const char* table);
int32_t table_lock_release_body(DatabaseHandle& h, const char* table);
// Adds a table id to the locked list unless listed or full.
void note_locked_table(DatabaseHandle& h, uint16_t table_id);

// ---- Settings ----
int32_t watch_events_body(DatabaseHandle& h, void* events, int32_t capacity);
int32_t on_commit_body(DatabaseHandle& h, OnCommitCallback callback, void* user);
// These two take the lock and the gate themselves.
int32_t set_column_stats_body(DatabaseHandle* h, const char* table, const char* column, int32_t mode);
int32_t set_page_compression_body(DatabaseHandle* h, int32_t on);
int32_t get_column_stats_body(DatabaseHandle& h, const char* table, const char* column);
int32_t get_page_compression_body(DatabaseHandle& h);
inline constexpr int32_t kZoneMinutesLow = -720;
inline constexpr int32_t kZoneMinutesHigh = 840;
int32_t clamp_zone_minutes(int32_t minutes);

}  // namespace zeq
