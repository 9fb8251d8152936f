// Making a folder by its UTF-8 path. The answer is 0 or an errno value
// (EEXIST when something of that name is there already); the new folder's
// mode is 0777 less the process's umask.
//
// Threads: any; no state.
#pragma once

namespace zeq::platform {

int make_directory(const char* path);
// The same for a folder of its owner's alone: mode 0700 whatever the
// umask. A folder already there is left as it is (EEXIST).
int make_private_directory(const char* path);

}  // namespace zeq::platform
