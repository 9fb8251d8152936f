/*
 * Picks a message form by the feature's enum value and fills in the subject; the static_assert
 * ties the table's length to the last enumerator, link_column_drop.
 */
#include "mutation/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kFormats[] = {
    "%s is not built yet",
    "%s is not built yet",
};
static_assert(std::size(kFormats) == 1 + static_cast<unsigned>(MutationStandin::link_column_drop));

}  // namespace

const char* standin_format(MutationStandin feature) { return kFormats[static_cast<uint8_t>(feature)]; }

Status standin_status(MutationStandin feature, const char* subject) {
  set_thread_last_error(ErrorCode::unsupported, standin_format(feature), subject);
  return status_of(ErrorCode::unsupported);
}

}  // namespace zeq
