/*
 * Looks up a feature's fixed message by its enum value and reports it as unsupported, through the
 * handle or as the thread's last error.
 */
#include "text/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kFormats[] = {
    "table/copy: copying the table's grants needs the rights registry (not in this build yet)",
};
// The enum value is the index, so messages must follow the enum's order; a new last feature must
// be named here too.
static_assert(std::size(kFormats) == 1 + static_cast<unsigned>(TextStandin::copy_grants));

}  // namespace

const char* standin_format(TextStandin feature) { return kFormats[static_cast<uint8_t>(feature)]; }

int32_t store_standin(DatabaseHandle* handle, TextStandin feature, const char* subject) {
  return store_error(handle, ErrorCode::unsupported, standin_format(feature), subject);
}

Status standin_status(TextStandin feature, const char* subject) {
  set_thread_last_error(ErrorCode::unsupported, standin_format(feature), subject);
  return status_of(ErrorCode::unsupported);
}

}  // namespace zeq
