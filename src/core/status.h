// Outcome records. Storage and file operations return a Status by value: an
// ErrorCode (none on success) with an optional operating-system detail.
// Success costs nothing: a default Status is success.
//
// ThreadLastError is the per-thread code and message of the last failure where
// no handle is at hand (the page write path, the catalog commit, the schema
// decoder); the host API answers a handle's message request from it.
#pragma once

#include <cstdint>

#include "core/error_code.h"

namespace zeq {

enum class DetailKind : uint32_t { none = 0, errno_value = 5 };

struct Status {
  ErrorCode code = ErrorCode::none;
  DetailKind detail_kind = DetailKind::none;
  int32_t detail = 0;

  constexpr bool ok() const { return code == ErrorCode::none; }
  constexpr explicit operator bool() const { return ok(); }
};

constexpr Status status_ok() { return Status{}; }
constexpr Status status_of(ErrorCode code) { return Status{code, DetailKind::none, 0}; }

// A Status followed by the value an operation yields; the value is meaningful
// only when the status is success.
template <typename T>
struct Outcome {
  Status status;
  T value{};
};

// Where the caller has made sure a call cannot fail: a failure is a defect of
// the engine, and stops the process.
void expect_success(Status status);
void expect_success(ErrorCode code);

struct ThreadLastError {
  uint32_t code = 0;
  char message[256] = {};
  // The thread's time-zone offset in minutes (-720..+840): the caller of a
  // query sets it from the handle's zone; renderers and local-date rules read it.
  int32_t session_minute_offset = 0;
  // Details of a refused delete: the first linking table, its pairs, the others' pairs.
  uint16_t refused_link_table = 0;
  uint32_t refused_link_pairs = 0;
  uint32_t refused_other_pairs = 0;
};

ThreadLastError& thread_last_error();
// Stores the code and a printf-formatted message (cut to 255 bytes).
void set_thread_last_error(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void clear_thread_last_error();

// Like set_thread_last_error, except that a thread which already records the
// same code keeps its text: the first, most specific message of a failure
// stays while callers up the stack report the same code.
void record_thread_error(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's session minute offset; setting refuses (false, offset
// unchanged) a value outside -720..+840. Clearing the last error keeps it.
int32_t thread_session_offset();
bool set_thread_session_offset(int32_t minutes);

}  // namespace zeq
