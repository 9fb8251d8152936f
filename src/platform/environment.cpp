/*
 * Passes on the pointer that std::getenv returns, without copying the text.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace zeq::platform {

const char* environment_variable(const char* name) { return std::getenv(name); }

}  // namespace zeq::platform
