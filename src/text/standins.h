// The schema-text and listing stand-ins: the features of subsystems this
// build does not hold, in one table. Each answers 80001 (unsupported) with
// its message, never a success; the message is kept byte for byte, tests
// compare it.
//
//   feature                message (standins.cpp)                          called from
//   copy_grants            table/copy: copying the table's grants needs    copy_table_grants (schema_text.cpp)
//                          the rights registry (not in this build yet)
//
// Threads: the caller's, under the handle's lock where a handle is given.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

enum class TextStandin : uint8_t { copy_grants };

// The message's printf form (a %s takes the subject).
const char* standin_format(TextStandin feature);
// Stores 80001 and the message in the handle; answers -80001.
int32_t store_standin(DatabaseHandle* handle, TextStandin feature, const char* subject = "");
// Sets 80001 and the message as the thread's last error; answers the status.
Status standin_status(TextStandin feature, const char* subject = "");

}  // namespace zeq
