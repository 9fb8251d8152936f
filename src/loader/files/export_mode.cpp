/*
 * Derives an export file's permission bits from the open database file and an optional replaced
 * file; a database at 0644 replacing a file at 0600 gives 0600.
 */
#include "loader/files/export_mode.h"

#include "platform/file.h"

namespace zeq {

uint32_t export_file_mode(int database_fd, bool replaces, uint32_t replaced_mode) {
  uint32_t mode = 0600;
  uint32_t own = 0;
  if (database_fd >= 0 && platform::file_mode(database_fd, &own) == 0) mode = own & 0666;
  if (replaces) mode &= replaced_mode;
  return mode;
}

int set_export_file_mode(int fd, int database_fd, bool replaces, uint32_t replaced_mode) {
  return platform::file_set_mode(fd, export_file_mode(database_fd, replaces, replaced_mode));
}

}  // namespace zeq
