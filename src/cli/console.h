// The console tool's entry: the version line, the usage, the process-wide
// statistics options and the dispatch to one command's handler. One process
// runs one command; results go to standard output, messages to standard
// error behind "zeq: ", and the exit code is 0 success, 1 execution error,
// 2 argument error.
//
// Threads: the main thread only. The argument vector is the runtime's and
// lives until the process ends.
#pragma once

namespace zeq {

// The handler of the command word and its exit code; a failed write of
// standard output turns any result into "zeq: write error on standard
// output" and exit 1.
int console_main(int argc, char** argv);

// "zeq: <message>" and the usage text on standard error; answers 2.
int usage_error(const char* message);
void write_usage();
extern const char kUsageText[];

}  // namespace zeq
