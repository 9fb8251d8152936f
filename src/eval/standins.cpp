/*
 * Looks up a feature's message by its enum value and records it with the subject.
 */
#include "eval/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kFormats[] = {
    "%s: not available in this build yet",
};
// Holds while verb is the last enumerator: 1 + 0 entries.
static_assert(std::size(kFormats) == 1 + static_cast<unsigned>(QueryStandin::verb));

}  // namespace

const char* standin_format(QueryStandin feature) { return kFormats[static_cast<uint8_t>(feature)]; }

ErrorCode record_standin(QueryStandin feature, const char* subject) {
  record_thread_error(ErrorCode::unsupported, standin_format(feature), subject);
  return ErrorCode::unsupported;
}

}  // namespace zeq
