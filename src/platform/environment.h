// Environment variables of the process, read as UTF-8 text.
#pragma once

namespace zeq::platform {

// The variable's text, or null when it is not set. Valid until the environment changes.
const char* environment_variable(const char* name);

}  // namespace zeq::platform
