/*
 * Looks up a feature's fixed message by its enum value and reports it as the thread's last error
 * with the unsupported status.
 */
#include "database/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kMessages[] = {
    "the system table _watches lacks its column event_types, and adding a column is not built yet: make the "
    "database again with this build",
};
// The last enumerator fixes the array's length, which keeps the unchecked index below inside it.
static_assert(std::size(kMessages) == 1 + static_cast<unsigned>(DatabaseStandin::watches_event_types));

}  // namespace

const char* standin_message(DatabaseStandin feature) { return kMessages[static_cast<uint8_t>(feature)]; }

Status standin_status(DatabaseStandin feature) {
  set_thread_last_error(ErrorCode::unsupported, "%s", standin_message(feature));
  return status_of(ErrorCode::unsupported);
}

}  // namespace zeq
