// The command handlers of the console tool. Each takes the arguments from
// its command word on (args[0] is the word), with the global statistics
// options already taken out except for tokens, fmt and auth, checks their
// form (argument errors through usage_error, exit 2), runs the command and
// answers its exit code. Every handler closes the handles it opened.
//
// Threads: the main thread only.
#pragma once

namespace zeq {

int cmd_auth_args(int count, char** args);
int cmd_create_args(int count, char** args);
int cmd_compression_args(int count, char** args);
int cmd_query_args(int count, char** args);
int cmd_validate_args(int count, char** args);
int cmd_explain_args(int count, char** args);
int cmd_describe_args(int count, char** args);
int cmd_schema_args(int count, char** args);
int cmd_exec_args(int count, char** args);
int cmd_tokens_args(int count, char** args);
int cmd_fmt_args(int count, char** args);
int cmd_dump_args(int count, char** args);
int cmd_restore_args(int count, char** args);
int cmd_repack_args(int count, char** args);
int cmd_stats_args(int count, char** args);
int cmd_export_args(int count, char** args);
int cmd_import_args(int count, char** args);

}  // namespace zeq
