// Making a folder by its UTF-8 path. The answer is 0 or an errno value
// (EEXIST when something of that name is there already); the new folder's
// mode is 0777 less the process's umask.
//
// Threads: any; no state.
#pragma once

namespace zeq::platform {

int make_directory(const char* path);

}  // namespace zeq::platform
