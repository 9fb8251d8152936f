#include "dump/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kMessages[] = {
    "the archive run (moving a table's old rows into an archive database) is not built yet",
};
static_assert(std::size(kMessages) == 1 + static_cast<unsigned>(DumpStandin::archive_run));

}  // namespace

const char* dump_standin_message(DumpStandin feature) { return kMessages[static_cast<uint8_t>(feature)]; }

int32_t store_dump_standin(DatabaseHandle* handle, DumpStandin feature) {
  return store_error(handle, ErrorCode::unsupported, "%s", dump_standin_message(feature));
}

}  // namespace zeq
