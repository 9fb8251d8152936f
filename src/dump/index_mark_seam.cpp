#include "dump/index_mark_seam.h"

namespace zeq {

Status column_index_marks_text(Database&, const char*, const char*, char* out, uint32_t capacity) {
  if (out != nullptr && capacity > 0) out[0] = '\0';
  set_thread_last_error(ErrorCode::unsupported, "index marks: reading _indexes is not in this build yet");
  return status_of(ErrorCode::unsupported);
}

}  // namespace zeq
