/*
 * Gives each thread one last-error record and turns failures declared impossible into an abort.
 * Both setters format into the same fixed buffer, so a stored message replaces the previous one.
 * The session offset shares the record but not its life: storing or clearing an error leaves it
 * alone.
 */
#include "core/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zeq {

void expect_success(Status status) { expect_success(status.code); }

void expect_success(ErrorCode code) {
  if (code != ErrorCode::none) {
    std::fputs("a call that cannot fail here failed\n", stderr);
    std::abort();
  }
}

ThreadLastError& thread_last_error() {
  thread_local ThreadLastError last;
  return last;
}

void set_thread_last_error(ErrorCode code, const char* format, ...) {
  ThreadLastError& last = thread_last_error();
  last.code = static_cast<uint32_t>(code);
  va_list args;
  va_start(args, format);
  std::vsnprintf(last.message, sizeof(last.message), format, args);
  va_end(args);
}

void record_thread_error(ErrorCode code, const char* format, ...) {
  ThreadLastError& last = thread_last_error();
  // Only the code is compared, so a later, unrelated failure with the same code also keeps the old
  // text until the record is cleared or takes another code.
  if (last.code == static_cast<uint32_t>(code) && code != ErrorCode::none) return;
  last.code = static_cast<uint32_t>(code);
  va_list args;
  va_start(args, format);
  std::vsnprintf(last.message, sizeof(last.message), format, args);
  va_end(args);
}

int32_t thread_session_offset() { return thread_last_error().session_minute_offset; }

bool set_thread_session_offset(int32_t minutes) {
  if (minutes < -720 || minutes > 840) return false;
  // Both limits are accepted: 840 is stored, 841 is refused.
  thread_last_error().session_minute_offset = minutes;
  return true;
}

void clear_thread_last_error() {
  ThreadLastError& last = thread_last_error();
  last.code = 0;
  last.message[0] = '\0';
}

}  // namespace zeq
