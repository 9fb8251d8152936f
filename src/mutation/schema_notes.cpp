/*
 * Scans a note's bytes as unsigned values, so UTF-8 bytes from 0x80 up pass, and gives callers a
 * ready refusal status with its message.
 */
#include "mutation/schema_notes.h"

namespace zeq {

bool note_has_control_bytes(const char* text, size_t length) {
  if (text == nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Status refuse_control_note() {
  set_thread_last_error(ErrorCode::invalid_value, "%s", kControlNoteMessage);
  return status_of(ErrorCode::invalid_value);
}

}  // namespace zeq
