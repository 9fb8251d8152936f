// The rule every stored comment, tag and index-mark note keeps: one line.
// They are rendered into statement texts that the engine runs again (table
// copies, text dumps), where a line break would end the statement early.
//
// Threads: any.
#pragma once

#include <cstddef>

#include "core/status.h"

namespace zeq {

inline constexpr const char kControlNoteMessage[] =
    "comment: a comment, tag or note holds no control characters (line breaks, tabs) - write it on one line";

// Whether a byte below 0x20 or 0x7F stands in the first `length` bytes.
bool note_has_control_bytes(const char* text, size_t length);

// 10004 with the message in the thread's last error.
Status refuse_control_note();

}  // namespace zeq
