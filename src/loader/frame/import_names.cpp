/*
 * Records which column names an import changed, in a list that stays in the handle's figures
 * between an analysis and the import after it. The field import_names_from says who wrote the list
 * last, 1 for the analysis and 2 for a settled import, and only a list marked 1 survives
 * import_names_target. Settling then joins the analysis's changes with the import's own, so that
 * an entry leads from the first source name to the column in the table.
 */
#include "loader/frame/import_names.h"

#include <cstring>

#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"

namespace zeq {

// Excluded specs are kept as well, so that an index means the same column in kept.names and in
// specs. The specs must not be reordered before the two are compared.
void keep_spec_names(const ZeqColumnSpec* specs, int32_t count, KeptSpecNames& kept) {
  kept.count = 0;
  if (specs == nullptr) return;
  for (int32_t i = 0; i < count && i < 64; ++i) {
    copy_bounded(sizeof kept.names[i], kept.names[i], specs[i].name);
    kept.count = static_cast<uint32_t>(i + 1);
  }
}

void note_analysis_renames(DatabaseHandle* h, const KeptSpecNames& kept, const ZeqColumnSpec* specs, int32_t count) {
  if (h == nullptr) return;
  ZeqImportNames& names = h->figures.import_names;
  names = ZeqImportNames{};
  h->figures.import_names_from = 1;
  if (specs == nullptr) return;
  for (int32_t i = 0; i < count && static_cast<uint32_t>(i) < kept.count && names.count < 64; ++i) {
    // Compared byte by byte, so a change of case alone is listed too.
    if (std::strcmp(kept.names[i], specs[i].name) == 0) continue;
    ZeqImportRename& entry = names.columns[names.count++];
    copy_bounded(sizeof entry.source, entry.source, kept.names[i]);
    copy_bounded(sizeof entry.stored, entry.stored, specs[i].name);
    entry.reason = kRenameLegalised;
    entry.source_column = specs[i].source_column;
  }
}

void import_names_target(DatabaseHandle& h, const char* table, bool existed) {
  ZeqImportNames& names = h.figures.import_names;
  if (h.figures.import_names_from != 1) names = ZeqImportNames{};
  copy_bounded(sizeof names.table, names.table, table != nullptr ? table : "");
  names.existed = existed ? 1 : 0;
}

void import_names_settle(DatabaseHandle& h, const char* table, const KeptSpecNames& given, const ZeqColumnSpec* specs,
                         int32_t count, int32_t moved_id, const char* moved_to) {
  ZeqImportNames& names = h.figures.import_names;
  h.figures.import_names_from = 2;
  // Copied out first, because the new list is written over the same entries.
  ZeqImportRename from_analysis[64];
  const uint32_t analysed = names.count < 64 ? names.count : 64;
  std::memcpy(from_analysis, names.columns, sizeof(ZeqImportRename) * analysed);
  for (ZeqImportRename& entry : names.columns) entry = ZeqImportRename{};
  names.count = 0;
  for (int32_t i = 0; specs != nullptr && i < count && static_cast<uint32_t>(i) < given.count; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    const char* source = given.names[i];
    for (uint32_t e = 0; e < analysed; ++e) {
      const ZeqImportRename& earlier = from_analysis[e];
      // Source column and name must both agree. If the analysis turned "Цена" into "tsena" and the
      // import was given "tsena", the source is "Цена"; if the name was changed in between, the
      // given one counts as the source.
      if (earlier.source_column == spec.source_column && names_equal_folded(earlier.stored, given.names[i])) {
        source = earlier.source;
      }
    }
    char stored[130] = {};
    if (i == moved_id && moved_to != nullptr) {
      copy_bounded(sizeof stored, stored, moved_to);
    } else {
      // A spec whose column cannot be found gets no entry; the import itself does not fail over
      // it.
      const Outcome<int32_t> at = find_column_index(h, table, spec.name);
      if (!at.status.ok()) continue;
      column_name_at(h, table, at.value, sizeof stored, stored);
    }
    if (stored[0] == 0 || std::strcmp(source, stored) == 0 || names.count >= 64) continue;
    ZeqImportRename& entry = names.columns[names.count++];
    copy_bounded(sizeof entry.source, entry.source, source);
    copy_bounded(sizeof entry.stored, entry.stored, stored);
    const bool id_aside = names_equal_folded(source, "id") && !names_equal_folded(stored, "id");
    entry.reason = id_aside ? kRenameIdSetAside : kRenameLegalised;
    entry.source_column = spec.source_column;
  }
}

}  // namespace zeq
