// The stages that read links: the junction traverse (the rows linked to one
// given row), follow (the rows linked to every input row, in input order,
// one after each source), and the semi-join of with/any and with/none (the
// input rows that have, or have not, a linked row meeting a condition).
// With them the pair readers they share with attach: a traversal of many
// source rows, every live pair of a junction, and the pair sort.
//
// Junction pages come through junction_collect_targets with the run's
// overlay hooks as the page provider, so an open transaction's own pages are
// read. A link is packed as a LinkRef word: bit 0 valid, bits 16-31 the
// junction table, bits 32-47 the table whose rows are yielded, bit 48 the
// direction (1 owner rows to target rows, 0 back).
//
// Threads: the run's thread only. States and lists belong to their stage.
#pragma once

#include <cstdint>

#include "query/query_run.h"
#include "schema/schema.h"
#include "table/junction_readers.h"

namespace zeq {

using LinkRefWord = uint64_t;
inline constexpr uint32_t kLinkTargetsFirstRoom = 16;
inline constexpr uint64_t kFollowMaxRows = 2147483647;  // 2^31 - 1
inline constexpr uint64_t kSemiJoinPageCost = 7708;

inline LinkRefWord pack_link_ref(uint16_t junction, uint16_t yielded, uint8_t direction) {
  return 1 | (uint64_t{junction} << 16) | (uint64_t{yielded} << 32) | (uint64_t{direction != 0 ? 1u : 0u} << 48);
}
inline uint16_t link_ref_junction(LinkRefWord ref) { return static_cast<uint16_t>(ref >> 16); }
inline uint16_t link_ref_table(LinkRefWord ref) { return static_cast<uint16_t>(ref >> 32); }
inline uint8_t link_ref_direction(LinkRefWord ref) { return static_cast<uint8_t>((ref >> 48) & 1); }

// 0 when the owner, the column, its link type or its junction is missing.
LinkRefWord junction_ref_for_link(const Schema& schema, uint16_t owner_table, uint16_t link_column, uint8_t direction);

// The overlay's images offered to the junction readers.
JunctionPageProvider overlay_junction_provider(const RowContext& context);

struct LinkTargets {
  Status status;
  uint64_t* ids = nullptr;  // accounted; null when none
  uint64_t capacity = 0;
  uint32_t count = 0;
  uint16_t table = 0;
};
void link_targets_free(LinkTargets* targets);

// 10002 an invalid ref; 10008 past 2^31 - 1 targets (message in the thread's
// last error); 40002; the junction reader's codes.
LinkTargets navigate_link(FileRecord& file, const CatalogHolder& holder, LinkRefWord ref, uint64_t count,
                          const uint64_t* ids, const JunctionPageProvider* provider);
LinkTargets navigate_link_by_name(FileRecord& file, const CatalogHolder& holder, const Schema& schema, uint16_t table,
                                  uint64_t count, const uint64_t* ids, const char* name,
                                  const JunctionPageProvider* provider);

// Pairs as two words each: (source, target) with direction 1, (target,
// source) with 0, in page order.
struct LinkPairs {
  Status status;
  uint64_t* words = nullptr;  // accounted, 2 x count
  uint64_t capacity = 0;      // pairs
  uint64_t count = 0;
};
void link_pairs_free(LinkPairs* pairs);
LinkPairs read_junction_pairs(FileRecord& file, const CatalogHolder& holder, uint16_t junction, uint8_t direction,
                              const JunctionPageProvider* provider);
// By first word, then second, ascending: a radix sort, or a comparison sort
// when its scratch is refused.
void sort_link_pairs(LinkPairs* pairs);
// The index of the first pair whose first word is the key, or count.
uint64_t link_pairs_lower_bound(const LinkPairs& pairs, uint64_t key);

// ---- Stages ---------------------------------------------------------------------

RowStream open_junction_traverse(uint16_t junction, uint64_t source_row, uint8_t direction, int32_t* error_slot);

struct FollowResolution {
  uint8_t resolved = 0;
  uint16_t owner_table = 0;
  uint16_t link_column = 0;
  uint8_t direction = 1;
};
RowStream open_follow_stage(RowStream input, uint16_t input_table, const char* link_name, int32_t* error_slot);
// The planner's resolution of a follow stream it opened.
void follow_set_resolution(RowStream& stream, const FollowResolution& resolution);

struct SemiJoinSetup {
  FollowResolution link;
  uint8_t joined_rows = 0;  // the input yields an attach's joined rows
};
RowStream open_semi_join_stage(RowStream input, uint16_t source_table, const char* link_name, const ExprNode* condition,
                               uint8_t none_flag, int32_t* error_slot);
void semi_join_set_resolution(RowStream& stream, const SemiJoinSetup& setup);

}  // namespace zeq
