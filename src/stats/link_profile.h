// Link profiles: how the pairs of one link column spread over the rows of
// the owning table (side 0, forward) and of the target table (side 1, back),
// and how large a share of the junction's pages one row's lookup reads.
//
// A build walks the junction's pair pages once: it counts the pairs, runs a
// HyperLogLog per side for the distinct ids, and feeds every id into a side
// sampler. The sampler keeps at most 4,096 distinct ids with their link
// counts and halves its sampling rate (by the top bits of the id's hash,
// whatever the id's frequency) whenever it overflows, so its counts describe
// a uniform sample of the linked rows.
//
// LinkProfile is a stored record (112 bytes); its fields keep this order.
// pages_frac is NaN until it was measured.
//
// Threads: under the manager's lock.
#pragma once

#include <cstdint>

#include "storage/catalog_version.h"

namespace zeq {

struct Schema;
struct Database;

struct LinkProfile {
  uint16_t table = 0;
  uint16_t column = 0;
  uint16_t junction = 0;
  uint16_t target = 0;
  uint32_t built_day = 0;
  uint64_t links = 0;
  uint32_t junction_pages = 0;
  uint64_t owner_rows = 0;
  uint64_t target_rows = 0;
  uint64_t owners_with_links = 0;
  uint64_t targets_with_links = 0;
  uint32_t sample[2] = {};
  uint32_t p50[2] = {};
  uint32_t p90[2] = {};
  uint32_t p99[2] = {};
  uint32_t max_seen[2] = {};
  float pages_frac[2] = {};  // NaN until measured: see link_profile_new
};
static_assert(sizeof(LinkProfile) == 112);

// All zero but the two page shares, NaN.
LinkProfile link_profile_new();

inline constexpr uint32_t kLinkSampleSlots = 8192;
inline constexpr uint32_t kLinkSampleKeys = 4096;

struct LinkSampler {
  uint64_t* keys = nullptr;  // 0 empty, else a row id plus 1
  uint32_t* counts = nullptr;
  uint32_t key_count = 0;
  uint32_t level = 0;
};

// Both arrays zeroed (accounted); false when refused.
bool link_sample_init(LinkSampler& sampler);
void link_sample_add(LinkSampler& sampler, uint64_t id);
// Fills the side's sample, percentiles and page share; the page share reads
// the recorded id ranges of the profile's junction pages from the catalog.
void link_sample_finish(LinkProfile& profile, uint32_t side, const LinkSampler& sampler, const CatalogHolder& holder);
void link_sample_free(LinkSampler& sampler);

// The profile of (table, link column) from its junction's pages; false when
// the column is no link with a junction or a page cannot be read.
bool link_profile_build(Database& database, uint16_t table, uint16_t column, uint32_t today, LinkProfile* out);

}  // namespace zeq
