// Link values of the insert statement: the link entries of one chunk of
// rows (each value checked and its id resolved to a target row before any
// row of the chunk is written), the pairs written once the chunk's rows
// exist, and the self-links that wait for rows later in the statement.
//
// Invariants:
//  1. A chunk's entries are built before its first row is written: a value
//     that is refused leaves nothing of the chunk behind.
//  2. A link whose target is missing waits (deferred) only when the link
//     points at the writing table, that table has an id column, and a later
//     row may still give the id: a row of this chunk gives it, more chunks
//     follow, or a row of the chunk leaves its id to the engine. The wait
//     ends after the last chunk, where a target still missing is refused.
//  3. Pairs are added only from a source row that is live in the table's
//     row map, after the transaction's pending rows are written out.
//
// Threads: the statement's thread, inside the write token and a transaction.
// The chunk's arrays and the deferred list are accounted and owned by the
// caller's records; the *_free functions release them on every way out.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/statement.h"

namespace zeq {

inline constexpr uint64_t kNoLinkSource = UINT64_MAX;

struct LinkEntry {
  uint16_t column = 0;
  bool none = false;      // none or an empty list: nothing to add
  bool deferred = false;  // the target is given by a later row
  int64_t id = 0;
  uint64_t target = 0;  // the resolved target row number
};

struct DeferredLink {
  LinkEntry entry;
  uint64_t source = 0;
};

struct DeferredLinks {
  DeferredLink* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// The entries of one chunk: those of row r lie from offsets[r] up to
// offsets[r + 1] - 1, in item order. sources[r] is the row written for r
// (kNoLinkSource when the row was passed over); replace[r] is set for a row
// that met an existing row through upsert.
struct ChunkLinks {
  LinkEntry* entries = nullptr;
  uint32_t* offsets = nullptr;
  uint64_t* sources = nullptr;
  uint8_t* replace = nullptr;
  uint32_t rows = 0;
  uint32_t count = 0;
};

// Builds the chunk's entries (none at all: `count` stays 0 and nothing is
// allocated but the sources). `verb` names the statement in messages.
// 0, or the negated code with its message in the handle.
int32_t chunk_links_prepare(DatabaseHandle& handle, const TableRecord& table, int32_t id_column,
                            const Statement& statement, const char* verb, ChunkLinks* out);
void chunk_links_free(ChunkLinks* links);

// Writes the pairs of every written row of the chunk, keeping the deferred
// entries in `deferred`. 0 or a negated code.
int32_t chunk_links_apply(DatabaseHandle& handle, const TableRecord& table, const ChunkLinks& links,
                          DeferredLinks* deferred);

// Resolves the waiting links again and writes their pairs, in the order
// kept; a target still missing refuses the statement (11503).
int32_t deferred_links_apply(DatabaseHandle& handle, const TableRecord& table, const DeferredLinks& deferred,
                             const char* verb);
void deferred_links_free(DeferredLinks* deferred);

}  // namespace zeq
