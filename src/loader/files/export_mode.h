// The permission bits of an export file. An export can hold any table of
// the database, so it is readable by exactly those who may read the
// database file: it gets the file's read and write bits, whatever the
// process's umask, and never more than a file it replaces had.
//
// Threads: any; no state.
#pragma once

#include <cstdint>

namespace zeq {

// 0600 when there is no database file or its bits cannot be read.
uint32_t export_file_mode(int database_fd, bool replaces, uint32_t replaced_mode);

// Gives the open export file those bits; 0 or an errno value.
int set_export_file_mode(int fd, int database_fd, bool replaces, uint32_t replaced_mode);

}  // namespace zeq
