// Link fill: sets a link column's pairs from values. Every source row's key
// cell is looked up among the target table's key cells; a row whose key
// finds exactly one target row is linked to it (unless already linked, or
// at the link's cap); the others are counted, and listed on request, by what
// stopped them. Pairs are written straight into junction pages, a page at a
// time, with one row-map save at the end.
//
// A run that writes takes a snapshot first (the catalog version pinned, the
// header, every table's next id and every row map pinned), and a failure or
// a stop after it puts all of it back: the database is as before the run.
// The run is the first work of its transaction, which the caller commits on
// success and rolls back on failure.
//
// Threads: the caller's; the shared lock for a dry run, the write token
// otherwise. Progress calls are where another thread's cancel takes effect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace zeq {

struct Database;

inline constexpr uint32_t kLinkFillModeDry = 1;
inline constexpr uint32_t kLinkFillModeClear = 2;
inline constexpr uint32_t kLinkFillListRows = 10000;
inline constexpr uint32_t kLinkFillKeyTextBytes = 193;
inline constexpr uint32_t kLinkFillKeyChars = 48;
inline constexpr uint32_t kLinkFillCandidateCap = 999;
inline constexpr uint32_t kLinkFillProgressStep = 1024;

struct LinkFillSummary {
  int64_t scanned = 0;
  int64_t matched = 0;
  int64_t unmatched = 0;
  int64_t ambiguous = 0;
  int64_t empty = 0;
  int64_t already = 0;
  int64_t capped = 0;
};
static_assert(sizeof(LinkFillSummary) == 56);
static_assert(offsetof(LinkFillSummary, capped) == 48);

enum class LinkFillOutcome : uint8_t { empty = 0, unmatched = 1, ambiguous = 2, capped = 3 };

struct LinkFillRow {
  int64_t id = -1;  // the source row's id value, -1 for none
  char key_text[kLinkFillKeyTextBytes] = {};
  uint8_t outcome = 0;
  uint32_t candidates = 0;
};

// The caller's list: items and capacity are the caller's; the run fills
// count and overflow.
struct LinkFillRows {
  LinkFillRow* items = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint8_t overflow = 0;
};

// Answers nonzero to go on, 0 to stop (60001).
using LinkFillProgress = int (*)(void* user, const char* operation, uint64_t done, uint64_t total);

// 10001 a missing name, a mode above 3, a source that is no ordinary table,
// a column that is no link, a key column of type link, blob or vector, or a
// computed one; 11301 no source or target table; 11302 no such column; 10002
// no junction; 40002; 60001 stopped; cell and page read failures.
Status link_fill_run(Database& database, const char* source_table, const char* link_column,
                     const char* source_key_column, const char* target_key_column, uint32_t mode,
                     LinkFillSummary* summary, LinkFillProgress progress, void* progress_user, LinkFillRows* rows);

// ---- Pieces the tests check ------------------------------------------------------

// The pair set's hash of (first, second): FNV-style over the 16 little-endian
// bytes with the multiplier 435, in 32 bits.
uint32_t link_pair_hash(uint64_t first, uint64_t second);
// The key text cut to 48 characters: a number-like text ends in "..".
void link_fill_cut_key(char* text);

// ---- Reports ----------------------------------------------------------------------

// Boxed tables into the caller's buffer (NUL-ended; a piece that does not
// fit ends the printing). Answer: true when everything fitted.
bool link_fill_print_summary(const LinkFillSummary& summary, char* buffer, size_t capacity);
bool link_fill_print_rows(const LinkFillRows& rows, const LinkFillSummary& summary, const char* key_column,
                          char* buffer, size_t capacity);

}  // namespace zeq
