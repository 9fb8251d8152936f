/*
 * Looks up a feature's fixed message by its enum value and stores it in the handle as an
 * unsupported error.
 */
#include "stats/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kMessages[] = {
    "the statistics dump (page summaries as JSON) is not built yet",
};
// Ties the table's length to stats_dump, the last enumerator.
static_assert(std::size(kMessages) == 1 + static_cast<unsigned>(StatsStandin::stats_dump));

}  // namespace

const char* stats_standin_message(StatsStandin feature) { return kMessages[static_cast<uint8_t>(feature)]; }

int32_t store_stats_standin(DatabaseHandle* handle, StatsStandin feature) {
  return store_error(handle, ErrorCode::unsupported, "%s", stats_standin_message(feature));
}

}  // namespace zeq
