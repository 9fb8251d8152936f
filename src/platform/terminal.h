// Reading a secret (a password, a key) from standard input. On a terminal the
// typed characters are not echoed; the terminal's settings come back on every
// way out, a terminating signal or a stop (Ctrl-Z) included.
#pragma once
#include <string>

namespace zeq::platform {

enum class SecretStatus {
  line,          // a line was read (its end of line removed)
  end_of_input,  // standard input ended before any character
  too_long,      // the line passed kSecretLineLimit bytes; the rest of it was not read
  failed,        // reading failed
};

constexpr size_t kSecretLineLimit = 64 * 1024;

struct SecretLine {
  SecretStatus status = SecretStatus::failed;
  bool terminal = false;  // standard input was a terminal (echo was off)
  std::string text;
};

// True when standard input is a terminal.
bool stdin_is_terminal();

// Reads one line from standard input, byte by byte so that nothing past the
// line is consumed. When standard input is a terminal, echo is off while
// reading, `prompt` (may be null) is written to standard error first and a
// line break after, since the user's Enter was not echoed. A last line
// without a line break counts as a line.
SecretLine read_secret_line(const char* prompt);

}  // namespace zeq::platform
