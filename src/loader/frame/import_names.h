// The handle's list of the names an import stored differently from the
// source's (ZeqImportNames in zeq.h), so that the console can tell the user
// where their table and columns went: legalised, made distinct, folded to
// small letters, or an id column set aside.
//
// An analysis that rewrites header names starts the list afresh with its
// changes; the import then settles it once its target is known: each
// included spec's first source name (the analysis's when it renamed the
// column, else the name the import was given) against the table's own
// spelling of the column it landed in.
//
// Threads: the importer's; the list belongs to the handle.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint8_t kRenameLegalised = 1;
inline constexpr uint8_t kRenameIdSetAside = 2;

// The names of specs as they were before a step that may rewrite them.
struct KeptSpecNames {
  char names[64][65];
  uint32_t count = 0;
};

void keep_spec_names(const ZeqColumnSpec* specs, int32_t count, KeptSpecNames& kept);

// The analysis: the list starts afresh with the changes from `kept` to the
// specs' names.
void note_analysis_renames(DatabaseHandle* handle, const KeptSpecNames& kept, const ZeqColumnSpec* specs,
                           int32_t count);

// The import's target: its stored name and whether it was there before; a
// list left by an earlier import goes.
void import_names_target(DatabaseHandle& handle, const char* table, bool existed);

// After the import: the columns list rebuilt from the specs as they reached
// the table. `given` holds the names the import was given; the column
// at `moved_id` (or -1) had its values moved into the column `moved_to`.
void import_names_settle(DatabaseHandle& handle, const char* table, const KeptSpecNames& given,
                         const ZeqColumnSpec* specs, int32_t count, int32_t moved_id, const char* moved_to);

}  // namespace zeq
