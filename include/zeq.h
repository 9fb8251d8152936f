/* zeq: the exported C interface of the zeq database engine.
 *
 * Every function returns 0 or a non-negative count on success and a negated
 * error code on failure, unless its comment says otherwise. Functions that
 * return an object return null on failure. Callable from any thread.
 *
 * Stack: calls that parse a statement need 768 KiB of stack on the calling
 * thread (a statement nested to the language's limits, parsed and resolved).
 */
#ifndef ZEQ_H
#define ZEQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(ZEQ_BUILDING)
#define ZEQ_API __attribute__((visibility("default")))
#else
#define ZEQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory budget ------------------------------------------------------ */

/* Counters of the process-wide memory budget, as zeq_memory_info fills them. */
typedef struct ZeqMemoryInfo {
  uint64_t in_use;
  uint64_t peak;
  uint64_t limit;
  uint64_t refusals;
  uint64_t live_blocks;
  uint64_t limit_source;
  uint64_t soft_threshold;
  uint64_t reliefs;
} ZeqMemoryInfo;

/* Called on the refused thread, at most once per clock second process-wide. */
typedef void (*ZeqMemoryCallback)(void* user, const ZeqMemoryInfo* info, uint64_t requested);

/* limit_source: 0 no limit, 1 half the physical memory, 2 ZEQ_MEMORY_LIMIT,
 * 3 zeq_set_memory_limit, 4 ZEQ_MEMORY_LIMIT was not a size (no limit). */

/* Accounted blocks: null when the budget or the heap refuses (size 0 gives a
 * valid block). Free them only with zeq_mem_free; zeq_scan_free frees the
 * lists the scan calls return. zeq_mem_realloc of null allocates; on failure
 * the old block stays valid. */
ZEQ_API void* zeq_mem_alloc(uint64_t size);
ZEQ_API void zeq_mem_free(void* block);
ZEQ_API void zeq_scan_free(void* block);
ZEQ_API void* zeq_mem_realloc(void* block, uint64_t size);
/* A null callback stops the notifications. */
ZEQ_API void zeq_set_memory_callback(ZeqMemoryCallback callback, void* user);
/* Percent of the limit at which memory is given back (at most 100, 0 = never);
 * returns the previous percent. */
ZEQ_API uint32_t zeq_set_memory_soft_threshold(uint32_t percent);
ZEQ_API uint32_t zeq_memory_soft_threshold(void);
/* 0 = no limit. Overrides ZEQ_MEMORY_LIMIT and the default. Decoded pages
 * shared by the handles of one file take at most an eighth of the limit
 * (256 MiB without one) and are given back before any allocation is
 * refused. */
ZEQ_API void zeq_set_memory_limit(uint64_t bytes);
ZEQ_API uint64_t zeq_memory_limit(void);
/* Sets the peak to the bytes in use now; returns the previous peak. */
ZEQ_API uint64_t zeq_memory_peak_reset(void);
ZEQ_API int32_t zeq_memory_info(ZeqMemoryInfo* info);
/* Appends the allocation census ("name count bytes" lines) to the file. */
ZEQ_API int32_t zeq_census_write(const char* path);

/* ---- Numbers ------------------------------------------------------------ */

/* Decimal64 words, the stored form of number cells: at most 16 digits, exponents
 * -398 to +369. The small form is IEEE decimal64's binary-integer one; the large
 * form (coefficients from 2^53) keeps its exponent in bits 59-50 behind the bits
 * 110, and the specials are +inf 0x7000000000000000, -inf 0xF000000000000000 and
 * NaN 0x7800000000000000, so the words are not IEEE BID words.
 *
 * zeq_decimal_from_parts: -coefficient x 10^exponent for a non-zero sign,
 * else +coefficient x 10^exponent, rounded half to even; too large gives
 * infinity, too small zero (a zero coefficient the signed zero, whatever the
 * exponent). zeq_decimal64_to_double: the nearest double (every zero is
 * +0.0). zeq_decimal_from_double: the shortest decimal of at most 16 digits
 * that reads back as the double, else the double rounded to 16 digits; -0.0
 * gives +0. */
ZEQ_API uint64_t zeq_decimal_from_parts(int sign, uint64_t coefficient, int32_t exponent);
ZEQ_API double zeq_decimal64_to_double(uint64_t number);
ZEQ_API uint64_t zeq_decimal_from_double(double value);

/* ---- Files and date texts -------------------------------------------------
 *
 * No handle, and no last error: each call answers with its result alone.
 *
 * A ZeqFile is one read-only open of a file by its UTF-8 path, the same
 * object the importers read their sources through. The host owns it from
 * zeq_file_open to zeq_file_close (which frees it; null is nothing). Reads
 * are positioned, so several threads may read one object at once.
 * zeq_file_open: 0, or -10001 (no path or out, a path that does not
 * convert), -40002, or the open's system error; *file is null on failure.
 * zeq_file_size: the size in bytes, or a negated code (-10001 null object,
 * -10007 a closed stream). zeq_file_read_at: the bytes read (fewer at the
 * end of the file, 0 past it or for a count of 0), or a negated code
 * (-10001 null object or buffer, -10007 a closed stream). */
typedef struct ZeqFile ZeqFile;
ZEQ_API int32_t zeq_file_open(const char* path, ZeqFile** file);
ZEQ_API int64_t zeq_file_size(ZeqFile* file);
ZEQ_API int64_t zeq_file_read_at(ZeqFile* file, uint64_t offset, void* buffer, uint64_t count);
ZEQ_API void zeq_file_close(ZeqFile* file);

/* The language's date and datetime literal texts, without the quotes: 1 with
 * the parts in each non-null out, 0 (outs untouched) for any other text or a
 * null one. A date is YYYY-MM-DD of a day of the Gregorian calendar, years 1
 * to 9999; a negative length means NUL-terminated. A datetime is the date,
 * "T" and HH:MM:SS, optionally "." and 1 to 9 digits, with no zone: the
 * fraction out gets the digits as an integer and digits their count (0
 * without a fraction), so 12:00:00.5 gives 5 with 1 digit. */
ZEQ_API int32_t zeq_dsl_parse_date(const char* text, int32_t length, int32_t* year, int32_t* month, int32_t* day);
ZEQ_API int32_t zeq_dsl_parse_datetime(const char* text, uint64_t length, int32_t* year, int32_t* month, int32_t* day,
                                       int32_t* hour, int32_t* minute, int32_t* second, int32_t* fraction,
                                       int32_t* digits);

/* The text as one JSON string, quotation marks included, escaped as every
 * JSON document of the engine escapes its strings: bytes that are not
 * well-formed UTF-8 come out as U+FFFD, one per ill-formed piece. The length
 * written (NUL-ended; 6 * length + 3 bytes always do), or -10001 for a null
 * text of a length above 0 or a null buffer, -10009 (an empty text left) when
 * it and its NUL do not fit. */
ZEQ_API int64_t zeq_json_quote(const char* text, uint64_t length, char* buffer, uint64_t capacity);

/* ---- end of files and date texts ----------------------------------------- */

/* ---- Language tools -------------------------------------------------------
 *
 * Completion, the expected-text line, the first syntax error, the token
 * listing and the canonical form of ZEQ text, without a database. Texts are a
 * pointer and a length: a negative length means NUL-terminated; a null text
 * is the empty text with length 0 or -1 and invalid (-10001) otherwise. A
 * negative capacity, or a null buffer with a capacity above 0, gives -10001;
 * capacity 0 with a null buffer answers without writing. Parameters named
 * `ignored` are not read (pass 0 or null). Nothing is kept after a call and
 * no error is stored anywhere: the answer is the only report. All of them may
 * run on any threads at once. A syntax error is not a failure: completion,
 * the expected text and the token listing still answer. */

/* A link a table owns, as link_by_name answers it. */
typedef struct ZeqLinkRef {
  int16_t target_table;
  uint8_t via_junction;
  uint8_t reserved;
  uint16_t link_column;
  uint16_t junction_table;
} ZeqLinkRef;

/* How a host shows its schema to completion: 21 slots, any of them null.
 * Slots up to table_name_at receive `user`, the view slots receive `host`.
 * Names come as a pointer and a byte length, not NUL-ended. table_name_at and
 * view_name_at write a NUL-ended name into the buffer and answer its length
 * (0, or a length that does not fit, when there is none). column_class
 * answers 0 link, 1 number, 2 bool, 3-6 text, 7 date, 8 time, 9-11 datetime,
 * 12 geo-point, 13 blob, 14 vector, 255 none. Completion itself uses
 * table_count, table_name_at, view_count and view_name_at. */
typedef struct ZeqSchemaProvider {
  void* user;
  bool (*table_id_by_name)(void* user, const char* name, size_t length, uint16_t* table);
  bool (*column_index_by_name)(void* user, uint16_t table, const char* name, size_t length, int16_t* column);
  uint8_t (*column_class)(void* user, uint16_t table, uint16_t column);
  uint16_t (*column_count)(void* user, uint16_t table);
  bool (*link_by_name)(void* user, uint16_t table, const char* name, size_t length, ZeqLinkRef* link);
  bool (*link_target)(void* user, uint16_t table, uint16_t column, uint16_t* target);
  bool (*column_is_unique)(void* user, uint16_t table, uint16_t column);
  bool (*column_in_unique_group)(void* user, uint16_t table, uint16_t column);
  const char* (*column_name)(void* user, uint16_t table, uint16_t column);
  const char* (*table_name)(void* user, uint16_t table);
  uint64_t (*reserved)(void* user);
  bool (*junction_exists)(void* user, uint16_t table, uint16_t column);
  bool (*is_link_target)(void* user, uint16_t table);
  uint16_t (*table_count)(void* user);
  size_t (*table_name_at)(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction);
  int32_t (*view_body_by_name)(void* host, const char* name, size_t length, const char** body, size_t* body_length);
  void (*prepare_view_tree)(void* host, void* pipeline);
  void* host;
  uint16_t (*view_count)(void* host);
  size_t (*view_name_at)(void* host, uint16_t position, char* buffer, size_t capacity);
} ZeqSchemaProvider;

/* One completion candidate (416 bytes). kind: 0 keyword, 1 function, 3 table
 * or view name; glued: 1 when nothing (no blank) is meant to follow. */
typedef struct ZeqCompletionItem {
  char label[128];
  char insert_text[128];
  char detail[128]; /* empty when none */
  int32_t kind;
  int32_t reserved_number; /* -1 */
  int32_t glued;
  uint8_t reserved[16];
  uint32_t reserved_tail;
} ZeqCompletionItem;

/* The first syntax error of a text (296 bytes). class: 0 none, 1 incomplete,
 * 2 malformed, 3 not found, 4 request, 5 invalid value, 6 unsupported, 7 other.
 * Offsets are bytes; line and column are 1-based, the column in bytes. */
typedef struct ZeqDiagnosticItem {
  int32_t code;
  int32_t diagnostic_class;
  uint32_t start;
  uint32_t end;
  uint32_t line;
  uint32_t column;
  char message[256];
  uint8_t reserved[16];
} ZeqDiagnosticItem;

/* One listed token (32 bytes): the lexer's kind, the word role (1 word,
 * 2 keyword, 3 function, 4 value; 0 for other tokens) and its span. */
typedef struct ZeqTokenItem {
  uint32_t kind;
  uint32_t role;
  uint32_t start;
  uint32_t end;
  uint8_t reserved[16];
} ZeqTokenItem;

/* Candidates at the cursor (a byte offset, cut to the text): at most 128 items;
 * table and view names through the provider (null: keywords only). The
 * replace outputs receive the span of the word at the cursor, which a chosen
 * item replaces whole. Answers the number written. */
ZEQ_API int32_t zeq_dsl_completions(const ZeqSchemaProvider* provider, const char* text, int32_t length, int32_t cursor,
                                    int32_t ignored, void* ignored2, ZeqCompletionItem* items, int32_t capacity,
                                    int32_t* replace_start, int32_t* replace_length);
/* The status-line text of what may stand at the cursor, cut to capacity - 1
 * bytes and a NUL; answers the bytes written. */
ZEQ_API int32_t zeq_dsl_expected(void* ignored, const char* text, int32_t length, int32_t cursor, int32_t ignored2,
                                 char* buffer, int32_t capacity);
/* 1 with the first syntax error written into items[0], 0 for a text that
 * parses (items untouched). At most one diagnostic, whatever the capacity; a
 * capacity of 0 answers 0 without parsing. A leading `preview` is passed over. */
ZEQ_API int32_t zeq_dsl_check(void* ignored, const char* text, int32_t length, int32_t ignored2,
                              ZeqDiagnosticItem* items, int32_t capacity);
/* The number of tokens of the text (newlines not counted), also when it
 * exceeds the capacity: capacity 0 sizes the array. -40002 when memory runs out. */
ZEQ_API int32_t zeq_dsl_tokens(void* ignored, const char* text, int32_t length, int32_t ignored2, ZeqTokenItem* items,
                               int32_t capacity);
/* The canonical form within `width` columns (0: never break for width); bit 0
 * of keep_breaks keeps the source's line breaks. Answers the full length, also
 * when the buffer is too small (call again with length + 1 bytes); the NUL is
 * written only when there is room. -10005/-10006 for a text that does not parse. */
ZEQ_API int32_t zeq_dsl_format(void* ignored, const char* text, int32_t length, int32_t width, int32_t keep_breaks,
                               char* buffer, int32_t capacity);
/* The layout of a program's canonical form as one JSON object for an editor
 * that re-flows it to its own width: per statement its span, the range of
 * styles it may take, the width of its widest line in each and its
 * structure. Answers as zeq_dsl_format: the full length, the NUL only when
 * there is room; -10005/-10006 for a text that does not parse. */
ZEQ_API int32_t zeq_dsl_layout_json(const char* text, int32_t length, char* buffer, int32_t capacity);
/* The style hints of a text, one "LINE:COLUMN: MESSAGE" line each (LF-ended)
 * in text order: conditions joined by `and` that could be items of their
 * block, or-chains of equality tests on one column. Answers as
 * zeq_dsl_format (0 when there are none); nothing is changed. */
ZEQ_API int32_t zeq_dsl_style_hints(const char* text, int32_t length, char* buffer, int32_t capacity);
/* As zeq_dsl_check for the text of a program file: a leading `preview` is not
 * passed over but diagnosed where it stands. */
ZEQ_API int32_t zeq_dsl_check_program(const char* text, int32_t length, ZeqDiagnosticItem* items, int32_t capacity);
/* The name of a token kind of zeq_dsl_tokens ("word", "int", "string",
 * "bracket", "operator", ...); "?" for a number that is no kind. Constant
 * texts. */
ZEQ_API const char* zeq_dsl_token_kind_name(uint32_t kind);
/* The catalogue name and message of a code: "unknown" and "unknown error" for
 * other numbers. Constant texts. */
ZEQ_API const char* zeq_dsl_error_name(int32_t code);
ZEQ_API const char* zeq_dsl_error_message(int32_t code);

/* ---- Handles: create, open, close, errors, batches, info ------------------ */

/* An open database. Reads may run from several threads at once; writes of
 * one handle, of handles on one file and of processes on one file are kept
 * apart (the write gate). zeq_close must not race any other call on it.
 * A write through a second handle on the thread whose other handle holds
 * the gate (an open batch, or a run of zeq_insert_row) answers -31701 at
 * once, whatever the gate timeout: that wait could never end. */
typedef struct ZeqDb ZeqDb;

/* Null on failure, with the code in zeq_last_open_error. */
ZEQ_API ZeqDb* zeq_create(const char* path);
ZEQ_API ZeqDb* zeq_open(const char* path);
ZEQ_API ZeqDb* zeq_open_readonly(const char* path);
/* Commits settled work, rolls back an open batch and frees the handle;
 * nothing for null. */
ZEQ_API void zeq_close(ZeqDb* db);
/* 1 when commits by others were taken in, 0 when nothing changed. */
ZEQ_API int32_t zeq_refresh(ZeqDb* db);
ZEQ_API int32_t zeq_reload(ZeqDb* db, const char* path);

ZEQ_API int32_t zeq_batch_begin(ZeqDb* db);
ZEQ_API int32_t zeq_commit(ZeqDb* db);
ZEQ_API int32_t zeq_rollback(ZeqDb* db);

/* The last error of the handle, positive; 10001 for an invalid handle. */
ZEQ_API int32_t zeq_last_error(ZeqDb* db);
/* Valid until the next call on the handle or thread. */
ZEQ_API const char* zeq_last_error_message(ZeqDb* db);
/* 1 when the handle holds a text of its own for the last error, 0 when
 * zeq_last_error_message answers another one (the thread's or the
 * catalogue's for the code) or for an invalid handle. */
ZEQ_API int32_t zeq_last_error_has_message(ZeqDb* db);
ZEQ_API int32_t zeq_set_last_error(ZeqDb* db, uint32_t code, const char* message);
ZEQ_API int32_t zeq_last_open_error(void);
ZEQ_API const char* zeq_last_open_error_name(void);
ZEQ_API const char* zeq_last_open_error_message(void);
ZEQ_API const char* zeq_error_name(int32_t code);
ZEQ_API int32_t zeq_error_group(int32_t code);
ZEQ_API int32_t zeq_error_parent(int32_t code);
ZEQ_API int32_t zeq_error_retry(int32_t code);

typedef struct ZeqDatabaseInfo {
  uint32_t format_major;
  uint32_t format_minor;
  uint32_t page_size;
  uint32_t catalog_entries;
  uint32_t archive;
  uint32_t header_byte_61;
  uint32_t commit_in_progress;
  uint32_t reserved;
  uint64_t file_id;
  uint64_t origin_file_id;
  uint64_t created;
  uint64_t last_commit;
  uint64_t commit_stamp;
} ZeqDatabaseInfo;

typedef struct ZeqVersionsInfo {
  uint32_t reader_references;
  uint32_t older_versions;
  uint32_t marked_versions;
  uint32_t deferred_frames;
  uint64_t deferred_bytes;
  uint64_t version_bytes;
  uint64_t snapshot_budget;
} ZeqVersionsInfo;

typedef struct ZeqFragmentationInfo {
  uint32_t catalog_entries;
  uint32_t data_pages;
  uint32_t free_entries;
  uint32_t half_empty_pages;
  uint32_t empty_pages;
  uint32_t reserved;
  uint64_t live_rows;
  uint64_t dead_rows;
  uint64_t capacity;
  uint64_t last_defragment;
  uint64_t defragment_stamp;
  uint64_t commits_since;
  float fill;
  uint32_t advised;
} ZeqFragmentationInfo;

/* Process-wide; bounds every wait for a lock of the file (the write gate,
 * the sessions' and table locks' area, an open's version lock): past it the
 * call answers -31701. 0 (the start value) waits without end, except on a
 * gate held on the calling thread (-31701 at once, see ZeqDb). */
ZEQ_API void zeq_set_write_gate_timeout_ms(int32_t ms);
ZEQ_API int32_t zeq_database_info(ZeqDb* db, ZeqDatabaseInfo* info);
ZEQ_API int32_t zeq_versions_info(ZeqDb* db, ZeqVersionsInfo* info);
ZEQ_API int32_t zeq_set_snapshot_budget(ZeqDb* db, uint64_t bytes);
/* 0 follows newer commits after an idle time, 1 keeps the view. */
ZEQ_API int32_t zeq_set_snapshot_mode(ZeqDb* db, int32_t mode);
ZEQ_API int32_t zeq_get_snapshot_mode(ZeqDb* db);
ZEQ_API int32_t zeq_set_snapshot_idle_ms(ZeqDb* db, int32_t ms);
ZEQ_API int32_t zeq_get_snapshot_idle_ms(ZeqDb* db);
ZEQ_API int32_t zeq_fragmentation(ZeqDb* db, ZeqFragmentationInfo* info);

/* ---- end of handles ------------------------------------------------------ */

/* ---- Settings, host operations, sessions and table locks ---------------- */

/* Called on the committing thread, inside the handle's lock, after a commit
 * that produced watch events; the handle reads only inside it. */
typedef void (*ZeqOnCommit)(ZeqDb* db, void* user_data);

/* Events of the last commit, 160-byte records: the count (more than the
 * capacity: ask again with more room). 0 while no watch exists. */
ZEQ_API int32_t zeq_watch_events(ZeqDb* db, void* events, int32_t capacity);
/* A null callback removes it; allowed on read-only handles. */
ZEQ_API int32_t zeq_on_commit(ZeqDb* db, ZeqOnCommit callback, void* user_data);
/* Mode 1 keeps statistics for the column, 0 not; stored in the database and
 * committed at once unless a batch is open (then with its commit). */
ZEQ_API int32_t zeq_set_column_stats(ZeqDb* db, const char* table, const char* column, int32_t mode);
ZEQ_API int32_t zeq_get_column_stats(ZeqDb* db, const char* table, const char* column);
/* Nonzero compresses the pages written from now on; stored in the file's
 * header through a commit (at once unless a batch is open). */
ZEQ_API int32_t zeq_set_page_compression(ZeqDb* db, int32_t on);
ZEQ_API int32_t zeq_get_page_compression(ZeqDb* db);
ZEQ_API int32_t zeq_set_unique_enforcement(ZeqDb* db, int32_t on);
ZEQ_API int32_t zeq_get_unique_enforcement(ZeqDb* db);
/* Rows a statement's scans may visit (41001 beyond); 0 none. */
ZEQ_API int32_t zeq_set_query_budget(ZeqDb* db, uint64_t budget);
/* 1 (the default): reduce and group read plain columns a batch at a time,
 * and a one-key sort under a show of plain columns copies only those cells
 * of its rows; 0: every row through the row path. The answers are the same
 * either way. */
ZEQ_API int32_t zeq_set_column_path(ZeqDb* db, int32_t on);
ZEQ_API int32_t zeq_get_column_path(ZeqDb* db);
/* Minutes east of UTC, clamped to -720..840, not rounded. */
ZEQ_API int32_t zeq_set_timezone_offset(ZeqDb* db, int32_t minutes);
ZEQ_API int32_t zeq_clear_timezone_offset(ZeqDb* db);
/* No frame, no lock: 0 for an invalid handle. */
ZEQ_API int32_t zeq_get_db_time_zone(ZeqDb* db);
ZEQ_API int32_t zeq_get_timezone_offset(ZeqDb* db);

/* Host operations: any thread may call these while another runs a long call
 * on the handle. Op ids are unique in the process and never 0. */
ZEQ_API int32_t zeq_cancel(ZeqDb* db);
ZEQ_API int32_t zeq_cancel_op(ZeqDb* db, uint64_t op_id);
ZEQ_API uint64_t zeq_current_op(ZeqDb* db);
/* Nested begins return the running op id; the outermost end stops it. */
ZEQ_API uint64_t zeq_op_begin(ZeqDb* db);
ZEQ_API void zeq_op_end(ZeqDb* db);
ZEQ_API int32_t zeq_op_cancelled(ZeqDb* db);
/* Publishes the progress (counts kept to 32 bits); 1 when the operation must
 * stop (the progress callback answered 0, or it was cancelled). */
ZEQ_API int32_t zeq_op_should_stop(ZeqDb* db, const char* stage, uint64_t done, uint64_t total);
/* 1 while an operation runs, 0 when none (outputs zeroed); each out pointer
 * may be null. The stage text is the running operation's own. */
ZEQ_API int32_t zeq_progress(ZeqDb* db, uint64_t* op_id, uint64_t* done, uint64_t* total, const char** stage);

/* ---- Progress callback, callback scans and typed scans ----
 *
 * The progress callback is asked by every long operation of the handle
 * (scans, commits, structure changes) once per page or step, with the stage
 * name and the done and total counts: it answers 0 to stop the operation,
 * anything else to let it go on. The row callback of the table scans is the
 * other way round: 0 continues, anything else stops the scan.
 *
 * The scans hold a read of the handle for the whole call: other threads may
 * read meanwhile, writers wait. A write to the same handle from inside a
 * callback fails with -10007. Inside an open transaction the scans see its
 * own rows. Another thread may follow a scan with zeq_progress and stop it
 * with zeq_cancel or zeq_cancel_op at its next page.
 *
 * Pages are counted in the table's catalog order, from 0. */

/* Answers 0 to stop, anything else to continue. */
typedef int32_t (*ZeqProgressCallback)(void* user_data, const char* stage, uint64_t done, uint64_t total);
/* row: the row's number, from 0 (not its id). image and length: the row as
 * stored, its live marker first; valid only during the call. Answers 0 to
 * continue, anything else to stop. */
typedef int32_t (*ZeqRowCallback)(void* user_data, uint64_t row, const uint8_t* image, uint64_t length);

/* A null callback removes it; it stays until replaced or the handle closes.
 * -10007 when called from inside a read of the same handle. */
ZEQ_API int32_t zeq_set_progress_callback(ZeqDb* db, ZeqProgressCallback callback, void* user_data);
/* Every live row of the table, in page and slot order, to the callback
 * with its row number from 0 (stage "scan_table"). A stop by the row callback, the progress callback or
 * a cancel still answers 0. -10001 no table name or no callback, -11301,
 * -10002 the table's rows are not loaded, -70001 a damaged page. */
ZEQ_API int32_t zeq_scan_table(ZeqDb* db, const char* table, ZeqRowCallback callback, void* user_data);
/* The rows of at most page_count pages (0 or less: all the rest) from
 * first_page (a negative one is 0). next_page receives the page to resume
 * from (first_page + pages visited, the page of a stop included; the page
 * count when first_page is past the end), total_pages the table's page
 * count; either may be null. */
ZEQ_API int32_t zeq_scan_table_paged(ZeqDb* db, const char* table, ZeqRowCallback callback, void* user_data,
                                     int32_t first_page, int32_t page_count, uint32_t* next_page,
                                     uint32_t* total_pages);

/* Typed scans: the rows whose cell of the column compares with the operand,
 * the cell on the left. op: 0 =, 1 !=, 2 >, 3 >=, 4 <, 5 <= (else -10001).
 * Cells that are none or empty never match, not even !=. Texts compare
 * case-folded; datetimes chronologically. *ids receives the matching rows'
 * numbers, from 0 (not their ids), in page and slot order, *count their
 * number; free the array with zeq_scan_free. With no match, or on any
 * failure, *ids is null and *count 0. limit 0 or less: every match, else
 * the scan stops at that many. Both outputs must be given (-10001).
 * Failures: -10001 (null names or outputs, the operator, a link column),
 * -11301 no such table, -11302 no such column, -10002 the table's rows are
 * not loaded, -11401 an operand kind the column's type does not compare
 * with (a text against a number column, say), -40002, -60001 the progress
 * callback answered 0 or the scan was cancelled (stage "scan_raw"). */
/* A number column; on the column named id the value is truncated toward
 * zero and compared with the id column's values (the rows' ids, not their
 * numbers): NaN, infinities and values of 2^63 or more in size match
 * nothing there. Elsewhere a NaN or infinity on either side matches only !=.
 * *ids: row numbers from 0, on the id column too. */
ZEQ_API int32_t zeq_scan_number(ZeqDb* db, const char* table, const char* column, int32_t op, double value,
                                int32_t limit, uint64_t** ids, int32_t* count);
/* A text column; at most 1,024 bytes of UTF-8 (-10001 beyond, or for null).
 * *ids: row numbers from 0. */
ZEQ_API int32_t zeq_scan_text(ZeqDb* db, const char* table, const char* column, int32_t op, const char* text,
                              int32_t limit, uint64_t** ids, int32_t* count);
/* A bool column; value non-zero is true, and false orders before true.
 * *ids: row numbers from 0. */
ZEQ_API int32_t zeq_scan_bool(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t value,
                              int32_t limit, uint64_t** ids, int32_t* count);
/* A date column; day: the day count. *ids: row numbers from 0. */
ZEQ_API int32_t zeq_scan_date(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day, int32_t limit,
                              uint64_t** ids, int32_t* count);
/* A time column; the parts are compared as given (no zone). *ids: row
 * numbers from 0. */
ZEQ_API int32_t zeq_scan_time(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t hour,
                              int32_t minute, int32_t second, int32_t limit, uint64_t** ids, int32_t* count);
/* Any datetime column. The parts are taken in the handle's zone (its
 * override when set) and moved to UTC when hour, minute and second are in
 * range; out-of-range parts are used unchanged. Without a fraction only
 * whole seconds compare (10:00:00 equals a cell of 10:00:00.250); with one,
 * both sides' fractions compare, whatever precision the column has. *ids:
 * row numbers from 0. */
ZEQ_API int32_t zeq_scan_datetime(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                  int32_t hour, int32_t minute, int32_t second, int32_t limit, uint64_t** ids,
                                  int32_t* count);
/* milliseconds: its low 16 bits, used as given; nanoseconds as given. *ids:
 * row numbers from 0. */
ZEQ_API int32_t zeq_scan_datetime_ms(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                     int32_t hour, int32_t minute, int32_t second, int32_t milliseconds, int32_t limit,
                                     uint64_t** ids, int32_t* count);
ZEQ_API int32_t zeq_scan_datetime_ns(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                     int32_t hour, int32_t minute, int32_t second, uint32_t nanoseconds, int32_t limit,
                                     uint64_t** ids, int32_t* count);
/* The operand in the column's stored cell form (a text: 2-byte little-endian
 * length, then the bytes), over a window of pages as zeq_scan_table_paged
 * takes it. An operand shorter than the column's cell is refused with
 * -10001 and never read past (a text: shorter than 2 + its stated length; a
 * datetime column takes 7 bytes for whole seconds, 9 with milliseconds, 11
 * with nanoseconds). next_page and total_pages (either may be null) are set
 * to 0 first, then as zeq_scan_table_paged sets them. *ids: row numbers
 * from 0. */
ZEQ_API int32_t zeq_scan_raw(ZeqDb* db, const char* table, const char* column, int32_t op, const void* operand,
                             int32_t operand_length, int32_t first_page, int32_t page_count, int32_t limit,
                             uint64_t** ids, int32_t* count, int32_t* next_page, int32_t* total_pages);
/* A geo-point column: points inside the box, bounds included; -10001 for
 * latitudes outside -90..90, longitudes outside -180..180, or a lowest
 * bound above the highest (the box never wraps). Stage "scan_geo_box".
 * *ids: row numbers from 0. */
ZEQ_API int32_t zeq_scan_geo_box(ZeqDb* db, const char* table, const char* column, double min_latitude,
                                 double max_latitude, double min_longitude, double max_longitude, int32_t limit,
                                 uint64_t** ids, int32_t* count);
/* A geo-point column: points within radius_km (great-circle, a sphere of
 * 12,742 km diameter) of the point; -10001 for a radius not above 0 or a
 * point off the globe. Stage "scan_geo_radius". *ids: row numbers from 0. */
ZEQ_API int32_t zeq_scan_geo_radius(ZeqDb* db, const char* table, const char* column, double latitude, double longitude,
                                    double radius_km, int32_t limit, uint64_t** ids, int32_t* count);

/* A live session slot as listed. */
typedef struct ZeqSessionRecord {
  uint64_t session_id;
  uint64_t process_id;
  int64_t start;  /* seconds since 1970 */
  int64_t expiry; /* 0: never */
} ZeqSessionRecord;

/* A session announces the handle to every process of the file and names it
 * as the owner of the writer lease. It lives 10 s from its start or its last
 * heartbeat; the heartbeat writes the slot's expiry alone, without the
 * page-0 lock byte. Read-only handles get 20004 from every call but the
 * listing. */
ZEQ_API int32_t zeq_session_open(ZeqDb* db);
ZEQ_API int32_t zeq_session_close(ZeqDb* db);
ZEQ_API int32_t zeq_session_heartbeat(ZeqDb* db);
/* Live slots in slot order, at most 64: the count copied. */
ZEQ_API int32_t zeq_sessions_list(ZeqDb* db, ZeqSessionRecord* records, int32_t capacity);
/* Frees every expired slot and its table locks. */
ZEQ_API int32_t zeq_session_cleanup(ZeqDb* db);
/* An exclusive advisory lock of the session on a table (30002 when another
 * session holds it). A lock expires 10 s after it was taken: heartbeats do
 * not renew it. The next commit fails with 30005 when another writer changed
 * a locked table after this handle loaded its view; a commit that lands
 * forgets the locked tables. */
ZEQ_API int32_t zeq_table_lock_acquire(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_table_lock_release(ZeqDb* db, const char* table);

/* ---- end of settings ----------------------------------------------------- */

/* ---- Statement text: statements, programs, keyed runs, views, validation --
 * Texts are UTF-8 with a length; a negative length means NUL-terminated.
 * Outside a batch (zeq_batch_begin) each writing statement commits before
 * the call returns; inside one it joins the batch.
 *
 * table/rename and table/drop carry the table's new name (or its drop) into
 * the grants of this database (the _grants rows whose database is empty),
 * its captions, colour rule, formulas, index marks and watches (a dropped
 * table's watches go with it); grants that a rights
 * registry keeps for another database name are left as they are. A table
 * keeps its id, pages and junction tables through a rename; the drop frees
 * its pages at the commit, and table/drop-cascade first drops the link
 * columns of other tables that point at it. */

/* Column changes: table/remove t [a b] drops stored and computed columns
 * (every data page is rewritten; rows keep their row numbers) with their
 * captions and formula rows, and is refused with -10007 while a computed
 * column that stays reads one of them; a link column is dropped with its
 * junction table.
 * table/rename t.old t.new renames a column in place (no page is rewritten)
 * and carries the name into its captions, the table's formulas, its
 * index marks and the conditions and columns of its watches; the id column keeps its name and no column becomes id
 * (-10001), link columns keep the _link suffix and others never take it
 * (-11308). Saved views, reports, routines and colour sheets are not
 * rewritten. Both land with the statement's commit, or not at all. */

/* Rows affected (0 or more). One statement: a second one is refused with
 * -10001 (programs go to zeq_dsl_exec_all). */
ZEQ_API int64_t zeq_dsl_exec(ZeqDb* db, const char* text, int32_t length);
/* As zeq_dsl_exec; the statement is checked first (nothing runs when it does
 * not resolve) and a failure's text goes into the buffer ("" on success). */
ZEQ_API int64_t zeq_dsl_exec_err(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity);
/* Runs the statement and rolls it back; what it would do into the buffer. */
ZEQ_API int32_t zeq_dsl_preview(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity);
/* A program of ;;-separated transactions: statements run, or the negated
 * code; the failing statement's 0-based index (-1 none) and its text. */
ZEQ_API int32_t zeq_dsl_exec_all(ZeqDb* db, const char* text, int32_t length);
ZEQ_API int32_t zeq_dsl_exec_all_err(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity,
                                     int32_t* statement_index);
/* The last program's committed transactions, statements and rows. */
ZEQ_API int32_t zeq_dsl_last_program(ZeqDb* db, int32_t* transactions, int32_t* statements, int64_t* rows);
/* Runs the statement once per key (1 to 128 bytes): a later call with the
 * same key answers the first result with *replayed 1. The key commits with
 * the statement's effects. -10007 inside an open batch. */
ZEQ_API int64_t zeq_dsl_exec_keyed(ZeqDb* db, const char* text, int32_t length, const char* key, int32_t* replayed);
/* 1 found (value written), 0 not found. */
ZEQ_API int32_t zeq_dsl_exec_key_lookup(ZeqDb* db, const char* key, int64_t* value);
/* One schema statement; 0 or the negated code. */
ZEQ_API int32_t zeq_ddl_exec(ZeqDb* db, const char* text, int32_t length);
/* Names are one word each (no blank, bracket or control byte: -10001). */
ZEQ_API int32_t zeq_view_create(ZeqDb* db, const char* name, const char* body);
ZEQ_API int32_t zeq_view_rename(ZeqDb* db, const char* old_name, const char* new_name);
ZEQ_API int32_t zeq_view_drop(ZeqDb* db, const char* name);

/* ---- Table and column changes by call ----
 * Each does what its schema statement does, without statement text, and
 * answers 0 (zeq_create_table: the new table id) or the negated code.
 * Outside a batch the change commits before the call returns; inside one it
 * belongs to the batch. Creating a table, adding a column, the flags and the
 * decimals make the handle's open results stale (-31601). Junction and
 * system tables are refused with -12606. */
ZEQ_API int32_t zeq_create_table(ZeqDb* db, const char* name);
/* type: a storage type code, 0 to 17 (0 link, 1 number, 3 bool, 4-7 text,
 * 8 date, 9 time, 10-12 datetime, 13 geo-point, 14 blob, 15-17 vectors);
 * 18 or more -10001, 2 (big_number) -80001. Number column "id" on an empty
 * table gives it the rule ZEQ_ID_MANUAL; on a table with rows -11312. The
 * page rewrite reports progress and stops (-60001) when asked to. */
ZEQ_API int32_t zeq_add_column(ZeqDb* db, const char* table, const char* column, uint32_t type);
ZEQ_API int32_t zeq_add_blob_column(ZeqDb* db, const char* table, const char* column);
/* The low 16 bits of max_links are kept (0: no limit). */
ZEQ_API int32_t zeq_add_link_column(ZeqDb* db, const char* table, const char* link_column, const char* target_table,
                                    uint32_t max_links);
ZEQ_API int32_t zeq_drop_column(ZeqDb* db, const char* table, const char* column);
ZEQ_API int32_t zeq_rename_column(ZeqDb* db, const char* table, const char* old_name, const char* new_name);
ZEQ_API int32_t zeq_rename_table(ZeqDb* db, const char* old_name, const char* new_name);
/* Column flag bits: 2 required, 4 unique (the stored values must be unique
 * already: -10003 and no change), 0x10 number columns only (-10001
 * elsewhere), 0x20 computed, 0x40 no statistics. */
ZEQ_API int32_t zeq_set_column_flag(ZeqDb* db, const char* table, const char* column, uint32_t flags);
ZEQ_API int32_t zeq_clear_column_flag(ZeqDb* db, const char* table, const char* column, uint32_t flags);
/* cascade nonzero: table/drop-cascade. "_" names, junction and system
 * tables: -10001. */
ZEQ_API int32_t zeq_drop_table(ZeqDb* db, const char* table, int32_t cascade);
/* 0 to 16 places, or -1 to clear them; number columns other than id. */
ZEQ_API int32_t zeq_set_column_decimals(ZeqDb* db, const char* table, const char* column, int32_t decimals);
/* The column's position from 0. */
ZEQ_API int32_t zeq_column_index(ZeqDb* db, const char* table, const char* column);
/* zeq_column_has_data and zeq_validate_existing_unique: the column data
 * checks below. */
/* Writes 0 to 16, or -1 when none are set or the column is not a number. */
ZEQ_API int32_t zeq_get_column_decimals(ZeqDb* db, const char* table, const char* column, int32_t* decimals);

/* ---- Table, column and file properties ----
 * 0 (zeq_add_category: the new id) or the negated code. The table and
 * column properties follow the frame of the schema calls above but leave
 * open results valid. */
/* 1 to 16 of A-Z, a-z, 0-9, "_" and ":"; null or "" removes it. Junction
 * and system tables too. */
ZEQ_API int32_t zeq_set_column_tag(ZeqDb* db, const char* table, const char* column, const char* tag);
/* At most 256 bytes; null removes it. */
ZEQ_API int32_t zeq_set_table_comment(ZeqDb* db, const char* table, const char* comment);
ZEQ_API int32_t zeq_set_column_comment(ZeqDb* db, const char* table, const char* column, const char* comment);
/* 0 none, 1 red, 2 green, 3 blue, 4 yellow. */
ZEQ_API int32_t zeq_set_table_color(ZeqDb* db, const char* table, uint32_t color);
/* At most 32 categories (-10008), each 1 to 48 bytes of UTF-8 (-10004) and
 * its own name (-10003); ids 1 to 32, the smallest free one given. */
ZEQ_API int32_t zeq_add_category(ZeqDb* db, const char* name);
ZEQ_API int32_t zeq_rename_category(ZeqDb* db, int32_t id, const char* name);
/* The category's tables fall back to no category. */
ZEQ_API int32_t zeq_delete_category(ZeqDb* db, int32_t id);
ZEQ_API int32_t zeq_set_category_sort_order(ZeqDb* db, int32_t id, uint32_t sort_order);
/* 0 clears it; ordinary tables only. */
ZEQ_API int32_t zeq_set_table_category(ZeqDb* db, const char* table, uint32_t category);
/* The file comment (at most 64 bytes; null removes it) and the application
 * id pair are written into the file header at once: no batch holds them
 * and a rollback does not undo them. */
ZEQ_API int32_t zeq_set_file_comment(ZeqDb* db, const char* comment);
ZEQ_API int32_t zeq_set_application_id(ZeqDb* db, uint32_t id, uint32_t value);
/* rule: 0 none (only for a table without an id column), 1 ZEQ_ID_AUTO
 * (rows without an id are numbered), 2 ZEQ_ID_MANUAL (every row must hold
 * its own id). */
ZEQ_API int32_t zeq_set_id_mode(ZeqDb* db, const char* table, uint32_t rule);
/* zeq_dsl_completions against the database's schema (none for a null db). */
ZEQ_API int32_t zeq_dsl_completions_db(ZeqDb* db, const char* text, int32_t length, int32_t cursor, int32_t reserved,
                                       void* reserved_pointer, ZeqCompletionItem* items, int32_t capacity,
                                       int32_t* replace_start, int32_t* replace_length);
/* 0 when the statement would run (parsed, resolved, checked, planned); the
 * diagnosis into the message buffer, the name at fault into the hint. */
ZEQ_API int32_t zeq_dsl_validate(ZeqDb* db, const char* text, int32_t length, char* message, int32_t capacity);
ZEQ_API int32_t zeq_dsl_validate_ex(ZeqDb* db, const char* text, int32_t length, char* message, int32_t capacity,
                                    char* hint, int32_t hint_capacity);
/* The result as a boxed table: rows shown, or the negated code with the
 * diagnosis in the buffer. Standard output without a buffer. A table the
 * buffer would cut: -10009 and an empty buffer. */
ZEQ_API int32_t zeq_dsl_query_ascii(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity);

/* ---- end of statement text ----------------------------------------------- */

/* ---- Result cursors and the query result as JSON -------------------------
 * A cursor reads a result row by row through the snapshot it pinned when it
 * opened: later commits of the handle do not disturb it. Once the handle
 * closed, replaced its view or changed its schema, zeq_result_next answers
 * -31601; once its snapshot was given back or two threads advanced it at
 * once, -31602 for good. A listing cursor (table/list ...) keeps its rows,
 * also after zeq_close. One thread at a time per cursor; close it with
 * zeq_result_close. Getters: state 0 a value, 1 none, 2 empty; -10001 before
 * the first row or for a column out of range, -11401 for a kind the getter
 * does not take. Texts are cut to capacity - 1 bytes. */

typedef struct ZeqResult ZeqResult;

/* Null on failure, with the code in the handle. */
ZEQ_API ZeqResult* zeq_dsl_open(ZeqDb* db, const char* text, int32_t length);

/* ---- Query spill tables ----
 * Runs the read query as an into statement into a fresh table "tmpq-N" and
 * writes its name (capacity 16 or more) into table_name; answers the rows
 * written or the negated code. max_rows 0 or less: no cap; *truncated (may
 * be null) becomes 1 when rows were left past the cap. The table is an
 * ordinary table that belongs to this handle: other handles and processes
 * see it once committed and never drop it while this handle is open; this
 * handle drops it at zeq_close (not inside an open batch, and not past its
 * sixteenth spill), or zeq_query_spill_drop drops it earlier. */
ZEQ_API int64_t zeq_query_spill(ZeqDb* db, const char* text, int32_t length, int64_t max_rows, char* table_name,
                                int32_t capacity, int32_t* truncated);
/* Only names beginning with "tmpq-" (-10001 otherwise); outside a batch the
 * drop commits. */
ZEQ_API int32_t zeq_query_spill_drop(ZeqDb* db, const char* table_name);
/* limit above 0: that many rows after offset; else every row. */
ZEQ_API ZeqResult* zeq_result_open_table(ZeqDb* db, const char* table, int64_t limit, int64_t offset);
/* The live rows with ids first .. first + count - 1; count 0: to the end. */
ZEQ_API ZeqResult* zeq_result_open_table_at(ZeqDb* db, const char* table, int64_t first, int64_t count);
/* The row ids kept at open (cap 0: 2^29), to count and seek. */
ZEQ_API ZeqResult* zeq_result_open_spool(ZeqDb* db, const char* text, int32_t length);
ZEQ_API ZeqResult* zeq_result_open_spool_capped(ZeqDb* db, const char* text, int32_t length, int64_t cap);
/* 1 when the query has a sort or distinct stage and no reduce, semi-join,
 * attach or pivot; else 0. */
ZEQ_API int32_t zeq_dsl_is_blocking(ZeqDb* db, const char* text, int32_t length);

/* 1 a row is current, 0 no more rows. */
ZEQ_API int32_t zeq_result_next(ZeqResult* result);
ZEQ_API int32_t zeq_result_column_count(const ZeqResult* result);
ZEQ_API int32_t zeq_result_column_name(const ZeqResult* result, int32_t column, char* buffer, int32_t capacity);
/* The stored column's type code; 100 for a computed column. */
ZEQ_API int32_t zeq_result_column_type(const ZeqResult* result, int32_t column);
/* decimals: 0 to 16, -1 none. */
ZEQ_API int32_t zeq_result_column_decimals(const ZeqResult* result, int32_t column, int32_t* decimals);
/* The value kind (0 for none and empty); -10007 without a current row. */
ZEQ_API int32_t zeq_result_value_kind(const ZeqResult* result, int32_t column, int32_t* state);
ZEQ_API int32_t zeq_result_get_number(const ZeqResult* result, int32_t column, double* value, int32_t* state);
ZEQ_API int32_t zeq_result_get_bool(const ZeqResult* result, int32_t column, int32_t* value, int32_t* state);
/* Row ids, and numbers truncated toward zero (-11401 beyond 64 bits). */
ZEQ_API int32_t zeq_result_get_id(const ZeqResult* result, int32_t column, uint64_t* value, int32_t* state);
/* The length written. */
ZEQ_API int32_t zeq_result_get_text(const ZeqResult* result, int32_t column, char* buffer, int32_t capacity,
                                    int32_t* state);
/* Dates and times of datetimes in the zone fixed when the cursor opened. */
ZEQ_API int32_t zeq_result_get_date(const ZeqResult* result, int32_t column, int32_t* day, int32_t* state);
ZEQ_API int32_t zeq_result_get_date_ymd(const ZeqResult* result, int32_t column, int32_t* year, int32_t* month,
                                        int32_t* day, int32_t* state);
ZEQ_API int32_t zeq_result_get_time(const ZeqResult* result, int32_t column, int32_t* hour, int32_t* minute,
                                    int32_t* second, int32_t* state);
ZEQ_API int32_t zeq_result_get_datetime(const ZeqResult* result, int32_t column, int32_t* year, int32_t* month,
                                        int32_t* day, int32_t* hour, int32_t* minute, int32_t* second,
                                        int32_t* nanosecond, int32_t* state);
ZEQ_API int32_t zeq_result_get_geo(const ZeqResult* result, int32_t column, double* latitude, double* longitude,
                                   int32_t* state);
/* Spools only (-10001 otherwise). */
ZEQ_API int64_t zeq_result_spool_count(const ZeqResult* result);
ZEQ_API int32_t zeq_result_spool_truncated(const ZeqResult* result);
ZEQ_API int32_t zeq_result_spool_seek(ZeqResult* result, int64_t position);
/* The host-operation id the cursor was opened under; 0 for null. */
ZEQ_API uint64_t zeq_result_op(const ZeqResult* result);
ZEQ_API void zeq_result_close(ZeqResult* result);

/* The result as one JSON document (columns, rows, observed, conventions,
 * stats, returned, total, truncated, texts_truncated): its length, or the
 * negated code; -10009 and an empty buffer when it does not fit. max_rows
 * and max_text above 0 cap the rows and each text cell. */
ZEQ_API int64_t zeq_dsl_query_json(ZeqDb* db, const char* text, int32_t length, int64_t max_rows, int32_t max_text,
                                   char* buffer, uint32_t capacity);
/* zeq_dsl_query_json that also gives the document's "returned" and "total"
 * as numbers, so a caller need not read them back out of the text (either
 * pointer may be null; both 0 on failure). */
ZEQ_API int64_t zeq_dsl_query_json_counts(ZeqDb* db, const char* text, int32_t length, int64_t max_rows,
                                          int32_t max_text, char* buffer, uint32_t capacity, int64_t* returned,
                                          int64_t* total);
/* The same document a piece at a time, for a result streamed row by row:
 * the "columns" array of the cursor, and the current row as the array the
 * document's "rows" would hold for it (max_text as above; *cut_count, which
 * may be null, grows by the cells it cut). decimals and types, one per
 * column, are the columns' zeq_result_column_decimals and
 * zeq_result_column_type answers, read once by the caller; null reads them
 * again for every row. The length written (NUL-ended), or the negated code:
 * -10001 for a null cursor or buffer, a capacity below 2 or no current row;
 * -10009 and an empty buffer when it does not fit (the row stays current:
 * call again with more room). */
ZEQ_API int64_t zeq_result_columns_json(const ZeqResult* result, char* buffer, uint32_t capacity);
ZEQ_API int64_t zeq_result_row_json(const ZeqResult* result, int32_t max_text, const int32_t* decimals,
                                    const int32_t* types, char* buffer, uint32_t capacity, uint64_t* cut_count);
/* The current row's cells as zeq_result_row_json would write them, without
 * the JSON around them: for each column, the kind of JSON value the row's
 * array would hold and its text, packed into the buffer. A string's text is
 * its unescaped bytes; a number, a bool, an object or an array its JSON text
 * as written; a null no bytes. Texts are not NUL-ended. max_text, decimals,
 * types and cut_count as for zeq_result_row_json. cells needs room for one
 * entry a column. The bytes used, or the negated code: -10001 as for
 * zeq_result_row_json or with fewer cell entries than columns; -10009 when
 * the texts do not fit (the row stays current: call again with more room). */
typedef struct ZeqCellText {
  uint32_t offset; /* of the text in the buffer */
  uint32_t length;
  int32_t kind; /* 1 null, 2 bool, 3 number, 4 string, 5 object, 6 array */
  int32_t reserved;
} ZeqCellText;
ZEQ_API int64_t zeq_result_row_texts(const ZeqResult* result, int32_t max_text, const int32_t* decimals,
                                     const int32_t* types, char* buffer, uint32_t capacity, ZeqCellText* cells,
                                     int32_t cell_capacity, uint64_t* cut_count);

/* ---- end of result cursors ------------------------------------------------ */

/* ---- Explain and describe -------------------------------------------------
 *
 * What a statement would do, told before anything runs; nothing is read or
 * written. A negative length means a NUL-terminated text. */

/* The plan in plain text: the stages in execution order with their cost
 * character, the base table and its rows, and advice for a filter that
 * cannot skip pages. Cut silently at the capacity. 0, or the negated code
 * with the diagnosis of a statement that does not parse or resolve in the
 * buffer; -10001 for a capacity below 2 or an empty text. */
ZEQ_API int32_t zeq_dsl_explain(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity);
/* Per statement of a program its operation, class, transaction, target,
 * cascade, reads, columns and resolution, as one JSON object: the document's
 * length, or the negated code (-10009 with an empty buffer when it does not
 * fit; a parse failure with its message in the buffer). */
ZEQ_API int64_t zeq_dsl_describe_json(ZeqDb* db, const char* text, int64_t length, char* buffer, int64_t capacity);

/* ---- end of explain and describe ----------------------------------------- */

/* ---- Schema text and table listings ---------------------------------------
 *
 * Read-only descriptions of an open database's schema. Tables are found by
 * name case-insensitively, the first in catalog order. Failures store their
 * code in the handle without a message: 10001 (null buffer, capacity of 0
 * or less, null table or column), 11301 (no such table), 10009 (the text
 * does not fit; the buffer's first byte is then 0), 40002. */

/* One table or view (140 bytes). kind: 0 ordinary, 1 junction, 2 system,
 * 3 view; column_count is 0 for a view. Text fields are NUL-padded. */
typedef struct ZeqDdlTableEntry {
  char name[130];
  uint8_t reserved[2];
  int32_t kind;
  int32_t column_count;
} ZeqDdlTableEntry;

/* One column (616 bytes). type: the storage type code (0 link, 1 number,
 * 2 big number, 3 bool, 4-7 text, 8 date, 9 time, 10-12 datetime, 13
 * geo-point, 14 blob, 15-17 vectors); link_target: the linked table's name,
 * empty when none or gone; index: the search-mode words of its index mark. */
typedef struct ZeqDdlColumnEntry {
  char name[130];
  uint8_t reserved[2];
  int32_t type;
  int32_t required;
  int32_t unique;
  int32_t computed;
  char link_target[130];
  char tag[17];
  char comment[257];
  char index[64];
} ZeqDdlColumnEntry;

/* The table/create text of an ordinary table: its length; 0 and an empty
 * text for a junction or system table. */
ZEQ_API int32_t zeq_table_ddl(ZeqDb* db, const char* table, char* out, int32_t capacity);
/* as_name (when not null) is written as the table's name; bit 0 of flags
 * leaves the link columns out. */
ZEQ_API int32_t zeq_table_ddl_ex(ZeqDb* db, const char* table, const char* as_name, int32_t flags, char* out,
                                 int32_t capacity);
/* Ordinary tables in catalog order, then the views: the number written. */
ZEQ_API int32_t zeq_ddl_table_list(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity);
/* With `all` nonzero every table (junction and system tables too), then the views. */
ZEQ_API int32_t zeq_ddl_table_list_ex(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity, int32_t all);
/* The columns in column order, at most capacity: the number written. */
ZEQ_API int32_t zeq_ddl_table_info(ZeqDb* db, const char* table, ZeqDdlColumnEntry* entries, int32_t capacity);
/* The stored formula of a computed column: its length; 0 and an empty text
 * when the column has none. */
ZEQ_API int32_t zeq_computed_formula(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity);

/* ---- end of schema text -------------------------------------------------- */

/* ---- Catalog getters -------------------------------------------------------
 *
 * One fact of the open catalog a call, under a shared read of the handle
 * (safe inside a scan callback). Tables and columns are found by name
 * case-insensitively, the first in catalog order; positions count from 0 in
 * catalog (or column) order. Failures answer the negated code: 10001 (null
 * name or buffer, capacity 0, position out of range, negative row), 11301
 * (no such table), 11302 (null or unknown column), 10002 (no such category;
 * a column that is not a link), 10009 (the text is not shorter than the
 * capacity: nothing is copied). Text getters answer the text's length and
 * end it with a NUL; an empty text answers 0. The text, category, colour,
 * link-count and application-id getters set the handle's last code to 0 on
 * success; the others leave it. */

/* Every table: system and junction tables too. */
ZEQ_API int32_t zeq_table_count(ZeqDb* db);
ZEQ_API int32_t zeq_get_table_name(ZeqDb* db, int32_t position, char* out, uint32_t capacity);
ZEQ_API int32_t zeq_get_table_id(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_column_count(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_get_column_name(ZeqDb* db, const char* table, int32_t position, char* out, int32_t capacity);
/* The storage type code (as ZeqDdlColumnEntry.type). */
ZEQ_API int32_t zeq_get_column_type(ZeqDb* db, const char* table, uint32_t position);
/* The flag byte: 0x02 required, 0x04 unique, 0x20 computed, 0x40 no
 * statistics, 0x80 exact texts. */
ZEQ_API int32_t zeq_get_column_flags(ZeqDb* db, const char* table, const char* column);
ZEQ_API int32_t zeq_get_column_tag(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity);
ZEQ_API int32_t zeq_get_column_comment(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity);
/* The table's id rule: 0 none, 1 ZEQ_ID_AUTO, 2 ZEQ_ID_MANUAL. */
ZEQ_API int32_t zeq_get_id_mode(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_get_table_comment(ZeqDb* db, const char* table, char* out, int32_t capacity);
/* 0 none, 1 red, 2 green, 3 blue, 4 yellow. */
ZEQ_API int32_t zeq_get_table_color(ZeqDb* db, const char* table);
/* The table's category id, 0 for none. */
ZEQ_API int32_t zeq_get_table_category(ZeqDb* db, const char* table);
/* The row map's length: the row numbers the table has handed out, deleted
 * rows' slots included (three inserts and one delete answer 3). It is not
 * a count of live rows and not an id-column value. 0 for a table that never
 * held a row. */
ZEQ_API int64_t zeq_row_count(ZeqDb* db, const char* table);
/* A junction table's owner table, link column and target table; answers the
 * sum of the three lengths. Every buffer is required; when any of the three
 * does not fit, none is copied (10009). 10001 for a table that is not a
 * junction. */
ZEQ_API int32_t zeq_get_junction_info(ZeqDb* db, const char* junction, char* owner_out, int32_t owner_capacity,
                                      char* column_out, int32_t column_capacity, char* target_out,
                                      int32_t target_capacity);
/* How many rows the row links to through the link column. `row` is a row
 * number (from 0, as zeq_insert_row answers), not an id-column value; inside
 * a batch its pending links count. */
ZEQ_API int64_t zeq_link_count(ZeqDb* db, const char* table, const char* link_column, int64_t row);
/* 0 to 32. */
ZEQ_API int32_t zeq_category_count(ZeqDb* db);
/* The id (1 to 32) of the category at a position. */
ZEQ_API int32_t zeq_get_category_id(ZeqDb* db, int32_t position);
/* By category id, not position: 10002 for an id outside 1 to 32 or unused. */
ZEQ_API int32_t zeq_get_category_name(ZeqDb* db, int32_t id, char* out, uint32_t capacity);
ZEQ_API int32_t zeq_get_category_sort_order(ZeqDb* db, int32_t id);
/* The file's comment (at most 64 bytes). */
ZEQ_API int32_t zeq_get_file_comment(ZeqDb* db, char* out, int32_t capacity);
/* The file's application id pair; either pointer may be null. Answers 0. */
ZEQ_API int32_t zeq_get_application_id(ZeqDb* db, int32_t* out_id, int32_t* out_value);

/* ---- end of catalog getters ---------------------------------------------- */

/* ---- Index manager ------------------------------------------------------
 *
 * A where directly over a read of a table may take its candidate rows from
 * an index behind these hooks instead of reading every row. The where still
 * tests every candidate, so a hook may deliver more rows than match, never
 * fewer. Each handle holds one table, copied in by zeq_set_index_manager;
 * create and open install the engine's default table, which narrows a read
 * to the pages whose statistics (page summaries and value filters, built on
 * first use and renewed for pages written since) admit a matching row, and
 * offers nothing while statistics are switched off.
 *
 * Hooks run on the querying thread while a query is being opened (the
 * stream's next and close later, while it runs); change the table only while
 * no query of the handle runs. Every slot but user may be null: a null seek
 * slot means that kind of lookup is never asked for.
 *
 * A value is the engine's 24-byte record: kind 0 none, 1 row id (payload),
 * 2 number (payload: a Decimal64 word), 3 bool, 4 text (payload: byte
 * length, data: address of the UTF-8 bytes, not NUL-ended), 5 date (payload:
 * Julian day), 6 time, 7-9 datetimes, 10 geo-point (payload: latitude, data:
 * longitude, both the bits of a double), 11 interval, 12 blob. Values handed
 * to a hook are borrowed for the call only.
 *
 * A seek fills *out with a stream of candidate row numbers (counting from 0
 * in the table's row map, as zeq_read_row takes them) and leaves next null
 * when it has none to offer; the query then reads the whole table. The
 * stream must yield ascending, distinct row numbers: combined lookups merge
 * streams in order, and a query whose stream goes back fails with -10001.
 * next answers false at the end; close is called exactly once (when not
 * null), also when the query stops early. A row number with no live row is
 * skipped. The context handed to next is the engine's and opaque. */
typedef struct ZeqValue {
  uint8_t kind;
  uint8_t owned;
  uint8_t reserved[6];
  uint64_t payload;
  uint64_t data;
} ZeqValue;

typedef struct ZeqRowContext ZeqRowContext;

typedef struct ZeqRowStream {
  void* state;
  bool (*next)(void* state, ZeqRowContext* context, uint64_t* row);
  void (*close)(void* state);
} ZeqRowStream;

/* Tests asked of can_use: a comparison, range, list, contains or geographic
 * test; a like pattern (asked before seek_fuzzy). */
#define ZEQ_INDEX_TEST_COMPARE 22
#define ZEQ_INDEX_TEST_LIKE 59

/* Predicate classes told to advise and report_access; 255 a combination. */
#define ZEQ_PREDICATE_EQ 0
#define ZEQ_PREDICATE_RANGE 1
#define ZEQ_PREDICATE_IN_LIST 2
#define ZEQ_PREDICATE_CONTAINS 3
#define ZEQ_PREDICATE_AFFIX 4
#define ZEQ_PREDICATE_GEO 5
#define ZEQ_PREDICATE_FUZZY 6

/* Fourteen machine words, in this order. In every hook, table is the table's
 * id and column the column's index in it; index_context is a word of the
 * engine's, passed through unchanged. A lookup asks, in order: the seek slot
 * is set, can_use says yes, advise (when set) does not answer 2; then the
 * seek. */
typedef struct ZeqIndexManager {
  /* 0: passed back as the first argument of every hook. */
  void* user;
  /* 1: whether the column is indexed for tests of this kind
   * (ZEQ_INDEX_TEST_*). Asked about the id column, a yes leaves a where on
   * the id to the index instead of the engine's own id ranges. */
  bool (*can_use)(void* user, uint16_t table, uint16_t column, uint32_t test_kind);
  /* 2: rows whose column equals the value (column = literal). */
  void (*seek_equal)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* value,
                     uint64_t index_context);
  /* 3: rows whose column lies in [low, high]; a null bound is open. The
   * strictness of < and > is not passed on. */
  void (*seek_range)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* low,
                     const ZeqValue* high, uint64_t index_context);
  /* 4: reserved, never called; keep it null. */
  void* reserved;
  /* 5: rows whose column equals one of the count values (in, or an or of
   * equalities on one column; at most 256 values, duplicates possible). */
  void (*seek_in_list)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* values,
                       uint32_t count, uint64_t index_context);
  /* 6: rows whose text contains the text (contains, and the longest fixed
   * run of a like pattern that starts and ends with %). */
  void (*seek_contains)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* text,
                        uint64_t index_context);
  /* 7: rows whose geo-point lies in the box latitude [lat_low, lat_high],
   * longitude [lon_low, lon_high]; low is never above high. */
  void (*seek_geo)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, double lat_low, double lat_high,
                   double lon_low, double lon_high, uint64_t index_context);
  /* 8: rows whose text starts with the text (suffix 0) or ends with it
   * (suffix 1): the fixed head or tail of a like pattern. */
  void (*seek_affix)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* text,
                     uint8_t suffix, uint64_t index_context);
  /* 9: asked before a seek with its ZEQ_PREDICATE_* class; 2 refuses the
   * index for it, any other answer allows it. */
  uint8_t (*advise)(void* user, uint16_t table, uint16_t column, uint8_t predicate_class);
  /* 10: after a query that read a lookup to its end: the rows the lookup
   * delivered and the rows of the table. */
  void (*report_access)(void* user, uint16_t table, uint16_t column, uint8_t predicate_class, uint64_t rows,
                        uint64_t table_rows);
  /* 11: for each of count data pages, the smallest and largest key of the
   * column on it and a state (0 unknown, 1 known, 2 no value); false when it
   * cannot tell. Lets a bounded sort read pages in key order. */
  bool (*page_key_ranges)(void* user, uint16_t table, uint16_t column, const uint32_t* pages, uint32_t count,
                          uint64_t* lows, uint64_t* highs, uint8_t* states, uint64_t index_context);
  /* 12: the key that page_key_ranges uses for a value of the column; false
   * when the value has none. */
  bool (*key_of_value)(void* user, uint16_t table, uint16_t column, const ZeqValue* value, uint64_t* key);
  /* 13: rows that may match a like with options (typos and the like): the
   * pattern and the like's option flags; asked with ZEQ_INDEX_TEST_LIKE. */
  void (*seek_fuzzy)(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* pattern,
                     uint32_t flags, uint64_t index_context);
} ZeqIndexManager;

/* Copies the table into the handle; null puts the default table back.
 * -10001 for a null handle. Stores no error on the handle and takes no
 * lock. */
ZEQ_API int32_t zeq_set_index_manager(ZeqDb* db, const ZeqIndexManager* manager);
/* Fills *out with the default table (user non-null, seek_fuzzy null), for a
 * host that wraps it. -10001 for a null handle or out. */
ZEQ_API int32_t zeq_get_default_index_manager(ZeqDb* db, ZeqIndexManager* out);

/* ---- end of index manager ------------------------------------------------ */

/* ---- Value and expression builders, prepared queries ----------------------
 *
 * A query put together by calls instead of text. The zeq_val_* calls fill a
 * ZeqValue (layout above; kinds 0 none, 1 row id, 2 number, 3 bool, 4 text,
 * 5 date, 6 time, 7-9 datetimes, 10 geo-point); nothing is range-tested.
 * The zeq_expr_* calls make one node each and answer it, or null for a
 * missing required argument, a code out of range or refused memory; they
 * record nothing, except that zeq_expr_scan sets 11301 in the handle for a
 * table it does not find (by name, in any letter case).
 *
 * Ownership: a node belongs to the caller until it is linked into another
 * node (as input, operand, key or argument), which then owns it; a node has
 * one parent. A builder that answers null takes nothing. zeq_query_prepare
 * takes the whole tree from a valid handle on, also when it fails; anything
 * else is freed with zeq_expr_free. Column names are copied (cut to 127
 * bytes); texts are borrowed and must outlive the tree or its query.
 *
 * Codes: comparison 0 =, 1 !=, 2 >, 3 >=, 4 <, 5 <=, 6 like (others: null);
 * aggregates 0 count, 1 sum, 2 min, 3 max, 4 avg; choose modes 0 first not
 * none, 1 first true, 2 first positive; casts to kinds 2, 3, 4, 5 and 7;
 * built-ins 0 trim, 1 upper, 2 lower, 3 replace, 4 take-before, 5
 * take-after, 6 take-between, 7 split-part, 8 length-of, 9 round, 10 floor,
 * 11 ceil, 12 truncate, 13 abs, 14 year-of, 15 month-of, 16 day-of, 17
 * is-numeric, 18 extract. */

typedef struct ZeqExpr ZeqExpr;
typedef struct ZeqQuery ZeqQuery;

/* One key of zeq_expr_sort_multi (16 bytes); descending 1, ascending 0. */
typedef struct ZeqSortKey {
  ZeqExpr* key;
  uint8_t descending;
  uint8_t reserved[7];
} ZeqSortKey;

ZEQ_API ZeqValue zeq_val_none(void);
ZEQ_API ZeqValue zeq_val_id(uint64_t id);
ZEQ_API ZeqValue zeq_val_number(double number);
ZEQ_API ZeqValue zeq_val_bool(int32_t truth);
/* Only the low 16 bits of the length are kept; the bytes are not copied. */
ZEQ_API ZeqValue zeq_val_string(const char* text, uint32_t length);
ZEQ_API ZeqValue zeq_val_date(int32_t day);
ZEQ_API ZeqValue zeq_val_time(int32_t hour, int32_t minute, int32_t second);
ZEQ_API ZeqValue zeq_val_datetime(int32_t day, int32_t hour, int32_t minute, int32_t second);
ZEQ_API ZeqValue zeq_val_datetime_ms(int32_t day, int32_t hour, int32_t minute, int32_t second, uint32_t millisecond);
ZEQ_API ZeqValue zeq_val_datetime_ns(int32_t day, int32_t hour, int32_t minute, int32_t second, uint32_t nanosecond);
ZEQ_API ZeqValue zeq_val_geo(double latitude, double longitude);

/* Pipeline stages. The scan reads its table when the query is prepared. */
ZEQ_API ZeqExpr* zeq_expr_scan(ZeqDb* db, const char* table);
ZEQ_API ZeqExpr* zeq_expr_filter(ZeqExpr* input, ZeqExpr* condition);
ZEQ_API ZeqExpr* zeq_expr_limit(ZeqExpr* input, int64_t count);
ZEQ_API ZeqExpr* zeq_expr_limit_offset(ZeqExpr* input, int64_t count, int64_t skip);
ZEQ_API ZeqExpr* zeq_expr_sort(ZeqExpr* input, ZeqExpr* key, int32_t descending);
/* The records are copied; the keys they point at are taken. */
ZEQ_API ZeqExpr* zeq_expr_sort_multi(ZeqExpr* input, const ZeqSortKey* keys, uint16_t count);
ZEQ_API ZeqExpr* zeq_expr_distinct(ZeqExpr* input, ZeqExpr* key);
ZEQ_API ZeqExpr* zeq_expr_count(ZeqExpr* input);
ZEQ_API ZeqExpr* zeq_expr_agg(ZeqExpr* input, uint8_t function, ZeqExpr* value);

/* Values. */
ZEQ_API ZeqExpr* zeq_expr_word(const char* column);
/* A column by its number in the table read. */
ZEQ_API ZeqExpr* zeq_expr_column(int32_t column);
ZEQ_API ZeqExpr* zeq_expr_literal(ZeqValue value);
ZEQ_API ZeqExpr* zeq_expr_literal_number(double number);
ZEQ_API ZeqExpr* zeq_expr_literal_bool(int32_t truth);
ZEQ_API ZeqExpr* zeq_expr_literal_text(const char* text, uint32_t length);
ZEQ_API ZeqExpr* zeq_expr_literal_none(void);
/* column <op> literal. */
ZEQ_API ZeqExpr* zeq_expr_cmp_word(const char* column, uint8_t op, ZeqValue value);
ZEQ_API ZeqExpr* zeq_expr_cmp_number(const char* column, uint8_t op, double number);
ZEQ_API ZeqExpr* zeq_expr_cmp_text(const char* column, uint8_t op, const char* text, uint32_t length);
ZEQ_API ZeqExpr* zeq_expr_cmp_bool(const char* column, uint8_t op, int32_t truth);
ZEQ_API ZeqExpr* zeq_expr_cmp_date(const char* column, uint8_t op, int32_t day);
ZEQ_API ZeqExpr* zeq_expr_cmp_time(const char* column, uint8_t op, int32_t hour, int32_t minute, int32_t second);
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                       int32_t second);
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime_ms(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                          int32_t second, uint32_t millisecond);
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime_ns(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                          int32_t second, uint32_t nanosecond);
ZEQ_API ZeqExpr* zeq_expr_cmp_id(const char* column, uint8_t op, uint64_t id);
ZEQ_API ZeqExpr* zeq_expr_and(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_or(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_not(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_is_none(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_not_none(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_is_empty(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_not_empty(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_add(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_sub(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_mul(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_div(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_mod(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_concat(ZeqExpr* left, ZeqExpr* right);
ZEQ_API ZeqExpr* zeq_expr_neg(ZeqExpr* operand);
ZEQ_API ZeqExpr* zeq_expr_contains(ZeqExpr* text, ZeqExpr* part);
ZEQ_API ZeqExpr* zeq_expr_cast_to(ZeqExpr* operand, uint8_t kind);
/* The second and third arguments may be null; flags are the call's
 * refinement bits (2 round/to, 4 round/step and floor/step). */
ZEQ_API ZeqExpr* zeq_expr_builtin(uint16_t function, ZeqExpr* first, ZeqExpr* second, ZeqExpr* third, uint32_t flags);
ZEQ_API ZeqExpr* zeq_expr_choose_alloc(uint32_t mode);
/* 0 appended (the node takes the argument), 1 refused (it stays the caller's). */
ZEQ_API int32_t zeq_expr_choose_add_arg(ZeqExpr* choose, ZeqExpr* argument);
/* Frees a tree the caller still owns; null is ignored. */
ZEQ_API void zeq_expr_free(ZeqExpr* tree);

/* A query built by calls (or parsed by zeq_dsl_parse), checked against the
 * schema and planned; null with the code in the handle (and for a malformed
 * tree a sentence naming the fault as the message). The query reads the
 * snapshot it pinned: later commits do not disturb it. It goes stale
 * (-31601) once the handle closes, replaces its view or changes its schema;
 * two threads pulling it at once fail it for good (-31602). One thread at a
 * time per query; free it with zeq_query_free, also after zeq_close. */
ZEQ_API ZeqQuery* zeq_query_prepare(ZeqDb* db, ZeqExpr* tree);
/* The first statement of the text, parsed and resolved (views are not
 * seen), as a query; anything after it is not read. A text that does not
 * parse or resolve: null with 10001. The call never writes. */
ZEQ_API ZeqQuery* zeq_dsl_parse(ZeqDb* db, const char* text);
/* 1 with the next row's row number (from 0 in the table's row map, as
 * zeq_read_row and zeq_query_read_row take it, not the id column's value)
 * written; 0 at the end; or the negated code. An aggregate query yields one
 * row, number 0. Records nothing in the handle. */
ZEQ_API int32_t zeq_query_next(ZeqQuery* query, uint64_t* row);
/* Makes the row with that row number (from 0) the handle's current row for
 * the zeq_get_* getters; 0 or the negated code (also stored, without a
 * message). A null table counts as the empty name (-11301). */
ZEQ_API int32_t zeq_query_read_row(ZeqDb* db, const char* table, uint64_t row);
/* The run's failure as a positive code; 0 while clean; -10001 for null. */
ZEQ_API int32_t zeq_query_error(const ZeqQuery* query);
/* The aggregates of a query that ends in a count or zeq_expr_agg stage,
 * after its first zeq_query_next: one value per aggregate, valid until
 * zeq_query_free (a count is a number). -10001 with *count 0 before that or
 * for another query; -10001 and nothing written for a null pointer. */
ZEQ_API int32_t zeq_query_agg_results(const ZeqQuery* query, const ZeqValue** values, uint16_t* count);
/* The number of aggregate values (not a row count); 0 without any. */
ZEQ_API int32_t zeq_agg_count(const ZeqQuery* query);
/* The aggregate as a double; 0.0 past the values or for a kind other than
 * number. zeq_agg_long cuts it toward zero (-2^63 outside 64 bits, NaN too). */
ZEQ_API double zeq_agg_double(const ZeqQuery* query, int32_t index);
ZEQ_API int64_t zeq_agg_long(const ZeqQuery* query, int32_t index);
ZEQ_API void zeq_query_free(ZeqQuery* query);

/* ---- end of value and expression builders, prepared queries ------------- */

/* ---- Delete, update and count by condition ---------------------------------
 *
 * The rows that a tree built with the zeq_expr_* calls chooses in its table
 * (an ordinary table: a junction or system table is refused with 10001).
 * From a valid handle on the call owns the tree and frees it on every
 * outcome; a null handle or tree answers -10001 and leaves it the caller's.
 * Patch value expressions stay the caller's (zeq_expr_free them after the
 * call); they may read the row's columns. Inside a batch the writes belong
 * to it; outside one each call commits before it returns. The tree sees the
 * batch's own rows. Totals count rows, not ids. A failure after rows began
 * to change inside a batch (a unique clash part way through, a failed page
 * write) marks the batch aborted: only zeq_rollback follows. */

/* A column given a new value: column is the column's position in the table
 * (from 0), value the expression of that value (16 bytes). */
typedef struct ZeqFieldPatch {
  uint16_t column;
  uint8_t reserved[6];
  ZeqExpr* value;
} ZeqFieldPatch;

/* The low 16 bits of column are kept. */
ZEQ_API ZeqFieldPatch zeq_field_patch(uint32_t column, ZeqExpr* value);
/* mode 0 restrict (refused with -11502 and a message counting the links
 * when other rows link to the chosen ones; nothing is deleted), 1 cascade
 * (the linking rows go too), 2 or 3 detach (the links go first); above 3
 * -10001. *total (may be null) gets the rows deleted. A delete that leaves
 * the table without rows starts its id column over: the next automatic id
 * is 1 (an id-column value, not a row number). */
ZEQ_API int32_t zeq_delete_where(ZeqDb* db, ZeqExpr* tree, uint8_t mode, uint64_t* total);
/* At most 64 patches (-10001); none (null or 0) changes nothing and answers
 * 0. A patch of a column the table does not have, of the id column or of a
 * link column is refused with -10001; a new value a unique column already
 * holds with -10003. *total (may be null) gets the rows changed. */
ZEQ_API int32_t zeq_update_where(ZeqDb* db, ZeqExpr* tree, const ZeqFieldPatch* patches, uint16_t count,
                                 uint64_t* total);
/* Patches as two arrays of count entries. A count of 0 or above 64, or a
 * null array, answers -10001 without recording anything and frees the tree. */
ZEQ_API int32_t zeq_update_where_simple(ZeqDb* db, ZeqExpr* tree, const uint16_t* columns, ZeqExpr* const* values,
                                        uint16_t count, uint64_t* total);
/* The number of rows the tree yields (under a shared read), or the negated
 * code. */
ZEQ_API int64_t zeq_count_where(ZeqDb* db, ZeqExpr* tree);

/* ---- end of delete, update and count by condition ------------------------ */

/* ---- Statistics settings --------------------------------------------------
 *
 * Process-wide, read at each decision without a lock; a change counts from
 * the next decision. Defaults: statistics on, the veil on, a budget of 25
 * tenths of a percent of the file (at least 16 MiB), a threshold of 16,384
 * pages for a large database, data profiles on, planner and workload memory
 * automatic (modes 0 off, 1 automatic, 2 on). A value outside its range
 * gives -10001 and changes nothing. */

/* 0 or 1; answers 0. */
ZEQ_API int32_t zeq_set_stats(int32_t on);
/* 0 writes the sidecar with values in clear; answers the old value. The veil
 * is obfuscation, not protection: it is derived from the database's file id,
 * so anyone who can read the database can lift it. */
ZEQ_API int32_t zeq_set_stats_veil(int32_t on);
/* Tenths of a percent of the database file, 20 to 50; answers 0. */
ZEQ_API int32_t zeq_set_stats_budget(int32_t tenths);
/* Pages; a database is large above it (compared as unsigned). */
ZEQ_API void zeq_set_stats_db_threshold(int32_t pages);
/* Whether table builds gather data and link profiles; answers the old value. */
ZEQ_API int32_t zeq_set_stats_profiles(int32_t on);
/* 0 to 2; answers 0. */
ZEQ_API int32_t zeq_set_planner_memory(int32_t mode);
/* 0 to 2 (as unsigned); answers the previous mode. */
ZEQ_API int32_t zeq_set_workload_memory(int32_t mode);

/* ---- end of statistics settings ------------------------------------------ */

/* ---- Index kinds and passports ----------------------------------------------
 *
 * The only index is the statistics' page summaries and filters;
 * zeq_index_kinds_json describes it: the column types served, the filters
 * sped up and never sped up, the costs. The same compact JSON on every call,
 * no handle needed. The index marks are what index/create recorded in the
 * _indexes table, in its row order.
 *
 * zeq_index_kinds_json: the text's length (NUL-ended); -10001 for a null
 * buffer or a capacity below 2, -10009 (an empty text left) when it does
 * not fit.
 * zeq_index_marks: the number of marks of the table (null or empty: of every
 * table), which may exceed capacity; at most capacity entries are filled
 * (capacity 0 with null entries asks for the count). -10001 for a negative
 * capacity or a positive one with null entries, -11301 for an unknown table
 * (found ignoring letter case), -40002.
 * zeq_index_marks_json: {"marks":[{"table","key","words":[...],"note"}]},
 * "note" only where the mark has one, "words" the search modes split at each
 * space; its length, or -10001, -11301, -10009 (an empty text left), -40002.
 * Both mark calls set the handle's last error code to 0 on success. */

/* One index mark (385 bytes); the texts are NUL-terminated and NUL-padded.
 * words: the search modes separated by spaces, for example "equal range". */
typedef struct ZeqIndexMarkEntry {
  char table[65];
  char key[256];
  char words[64];
} ZeqIndexMarkEntry;

ZEQ_API int64_t zeq_index_kinds_json(char* out, int64_t capacity);
ZEQ_API int32_t zeq_index_marks(ZeqDb* db, const char* table, ZeqIndexMarkEntry* entries, int32_t capacity);
ZEQ_API int64_t zeq_index_marks_json(ZeqDb* db, const char* table, char* out, int64_t capacity);

/* ---- end of index kinds and passports ------------------------------------ */

/* ---- Statistics of a handle -------------------------------------------------
 *
 * Each takes the handle's lock shared for the whole call. A refresh rebuilds
 * the page summaries of a table's pages that changed (nothing while
 * statistics are switched off, or for a table without a column that takes
 * statistics); the dump builds them first when the table has none. A name that matches
 * no table gives -11301. Databases above the size threshold keep their
 * statistics in the sidecar <path>.zeq-stats (created owner-only), smaller
 * ones once a refresh made it; a sidecar that is damaged or belongs to
 * another file is ignored and rebuilt.
 *
 * zeq_stats_refresh: the number of tables rebuilt; a null or empty name
 * takes every ordinary table whose name does not begin with "_", reporting
 * progress as "stats:refresh" (-60001 when stopped or cancelled). What it
 * built is written to the sidecar whatever the database's size; when that
 * cannot be done the call still succeeds and leaves the reason as the
 * handle's message (zeq_last_error_has_message).
 * zeq_stats_forget: drops the usage history of the table (null or empty:
 * of every table); 0. zeq_stats_dump_json: the JSON text's length (NUL-ended;
 * pages 0 shows every page summary); -10001 without a name, a buffer or a
 * capacity of at least 2, -10007 for a handle without statistics, -10009
 * (an empty text left) when it does not fit.
 * zeq_stats_usage_export: the usage image's size (planner memory, workload
 * counters and query forms), copied only when the whole image fits (a null
 * buffer asks for the size); 0 for a handle without statistics, -40002 when
 * memory is refused. zeq_stats_usage_import: 0, the image's counts merged
 * into the handle's; -10001 for a null image, -13201 for one that cannot be
 * read or was exported from another database file (copies of the same file
 * take it). */
ZEQ_API int32_t zeq_stats_refresh(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_stats_forget(ZeqDb* db, const char* table);
ZEQ_API int32_t zeq_stats_dump_json(ZeqDb* db, const char* table, int32_t pages, char* buffer, int32_t capacity);
ZEQ_API int64_t zeq_stats_usage_export(ZeqDb* db, void* buffer, uint64_t capacity);
ZEQ_API int32_t zeq_stats_usage_import(ZeqDb* db, const void* image, uint64_t length);

/* ---- end of statistics of a handle --------------------------------------- */

/* ---- Cell reads ----------------------------------------------------------- */

/* A row number counts from 0 in the table's row map; an id is the value of
 * the table's column named "id". zeq_read_row / zeq_read_row_by_id make a
 * row the handle's current row (one per handle); the getters decode its
 * cells by column index. Each getter sets *state: 0 value, 1 none, 2 empty,
 * with the values zeroed for 1 and 2. Getters check the column's type
 * (11401): number and number-text take number columns and the id column,
 * bool bool, geo geo-point, text the text columns, and so on. A read inside
 * a batch sees the batch's own rows. */
ZEQ_API int32_t zeq_read_row(ZeqDb* db, const char* table, uint64_t row);
ZEQ_API int32_t zeq_read_row_by_id(ZeqDb* db, const char* table, uint64_t id);
/* The row number, or -10002 when no row holds the id. */
ZEQ_API int64_t zeq_find_row_by_id(ZeqDb* db, const char* table, uint64_t id);
/* what 0: the room any value of a text or blob column needs (texts with
 * their NUL); what 1: the current row's value. Vectors: the element count. */
ZEQ_API int64_t zeq_column_size(ZeqDb* db, const char* table, const char* column, int32_t what);
/* The raw 2-bit state 0..3; -10007 without a current row. */
ZEQ_API int32_t zeq_get_cell_state(ZeqDb* db, int32_t column);
ZEQ_API int32_t zeq_get_number(ZeqDb* db, int32_t column, double* value, int32_t* state);
ZEQ_API int32_t zeq_get_number_bid(ZeqDb* db, int32_t column, uint64_t* bits, int32_t* state);
/* The text length; the number with the column's declared decimals. */
ZEQ_API int32_t zeq_get_number_text(ZeqDb* db, int32_t column, char* buffer, uint32_t capacity, int32_t* state);
ZEQ_API int32_t zeq_get_id(ZeqDb* db, int32_t column, uint64_t* id, int32_t* state);
ZEQ_API int32_t zeq_get_bool(ZeqDb* db, int32_t column, int32_t* value, int32_t* state);
/* The text length; NUL-ended; 10009 when length + 1 exceeds the capacity. */
ZEQ_API int32_t zeq_get_text(ZeqDb* db, int32_t column, char* buffer, uint32_t capacity, int32_t* state);
ZEQ_API int32_t zeq_get_geo(ZeqDb* db, int32_t column, double* latitude, double* longitude, int32_t* state);
/* Julian day numbers (1970-01-01 is 2440588). Date and time as stored; the
 * datetimes shifted into the handle's zone. */
ZEQ_API int32_t zeq_get_date(ZeqDb* db, int32_t column, int32_t* day, int32_t* state);
ZEQ_API int32_t zeq_get_time(ZeqDb* db, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                             int32_t* state);
ZEQ_API int32_t zeq_get_datetime(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                 int32_t* second, int32_t* state);
ZEQ_API int32_t zeq_get_datetime_ms(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                    int32_t* second, int32_t* millisecond, int32_t* state);
ZEQ_API int32_t zeq_get_datetime_ns(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                    int32_t* second, int32_t* nanosecond, int32_t* state);
/* The element count (4096 or 2048); capacity in elements. */
ZEQ_API int32_t zeq_get_vector(ZeqDb* db, int32_t column, float* values, uint32_t capacity, int32_t* state);
/* The blob's length; no terminator; 10009 when it does not fit. */
ZEQ_API int32_t zeq_get_blob(ZeqDb* db, int32_t column, uint8_t* bytes, uint32_t capacity, int32_t* state);

/* ---- Column data checks ------------------------------------------------ */

/* Over the stored rows of one column, the open batch's rows included; texts
 * compare case-folded unless the column is exact, numbers by value, and none
 * or never-set cells hold no value. -10001 no table name, -11301 no such
 * table, -11302 no column name or no such column. */

/* 0 when no two rows hold one value; -10003 when two do. */
ZEQ_API int32_t zeq_validate_existing_unique(ZeqDb* db, const char* table, const char* column);
/* 1 when some row holds a value in the column, else 0; -10001 for a link
 * column. */
ZEQ_API int32_t zeq_column_has_data(ZeqDb* db, const char* table, const char* column);

/* ---- end of column data checks ------------------------------------------ */

/* ---- Application tables -------------------------------------------------- */

/* Saved queries, workspace tabs, colour-rule sheets and captions, kept in
 * the system tables _queries, _workspace, _colors and _captions. Rows are
 * addressed by row number (the inserting calls return it). Dates are Julian
 * day numbers, times hour 0-23 and minute and second 0-59, stored as given.
 * Outside a batch each write commits before it returns. The registry
 * tables and _history have built-in sheets and captions that the readers
 * answer when no row of their own exists. */
typedef void (*ZeqWorkspaceScanCallback)(uint64_t row, int32_t tab_index, const char* tab_name, uint32_t name_length,
                                         const uint8_t* body, uint32_t body_length, int32_t day, int32_t hour,
                                         int32_t minute, int32_t second, void* user);
typedef void (*ZeqCaptionsScanCallback)(const char* table, uint32_t table_length, const char* column,
                                        uint32_t column_length, const char* caption, uint32_t caption_length,
                                        void* user);
/* Creates every missing system table (and checks the others' layouts). */
ZEQ_API int32_t zeq_ensure_system_tables(ZeqDb* db);
ZEQ_API int32_t zeq_queries_ensure(ZeqDb* db);
/* A day below 1 stores none. The new row's row number. */
ZEQ_API int64_t zeq_queries_insert(ZeqDb* db, const char* owner, const char* label, int32_t created_day,
                                   int32_t created_hour, int32_t created_minute, int32_t created_second,
                                   int32_t last_run_day, int32_t last_run_hour, int32_t last_run_minute,
                                   int32_t last_run_second, const uint8_t* body, int32_t body_length);
ZEQ_API int32_t zeq_queries_set_last_run(ZeqDb* db, uint64_t row, int32_t day, int32_t hour, int32_t minute,
                                         int32_t second);
ZEQ_API int32_t zeq_queries_delete(ZeqDb* db, uint64_t row);
ZEQ_API int32_t zeq_queries_clear(ZeqDb* db, uint64_t* count);
ZEQ_API int32_t zeq_workspace_ensure(ZeqDb* db);
ZEQ_API int64_t zeq_workspace_add_tab(ZeqDb* db, int32_t tab_index, const char* tab_name, const uint8_t* body,
                                      int32_t body_length, int32_t day, int32_t hour, int32_t minute, int32_t second);
/* The number of rows given to the callback (texts valid during the call). */
ZEQ_API int32_t zeq_workspace_scan(ZeqDb* db, ZeqWorkspaceScanCallback callback, void* user);
ZEQ_API int32_t zeq_workspace_delete(ZeqDb* db, uint64_t row);
ZEQ_API int32_t zeq_workspace_clear(ZeqDb* db, uint64_t* count);
ZEQ_API int32_t zeq_colors_ensure(ZeqDb* db);
ZEQ_API int32_t zeq_colors_set_sheet(ZeqDb* db, const char* target, const char* sheet, int32_t sheet_length);
ZEQ_API int32_t zeq_colors_set_enabled(ZeqDb* db, const char* target, int32_t enabled);
/* Stores the full length, copies what fits without a NUL, and succeeds even
 * when cut: ask with capacity 0 for the length. */
ZEQ_API int32_t zeq_colors_get_sheet(ZeqDb* db, const char* target, char* buffer, int32_t capacity, uint32_t* length);
ZEQ_API int32_t zeq_colors_get_enabled(ZeqDb* db, const char* target);
ZEQ_API int32_t zeq_colors_delete(ZeqDb* db, const char* target);
ZEQ_API int32_t zeq_captions_ensure(ZeqDb* db);
/* column null or "" for the table's own caption. */
ZEQ_API int32_t zeq_captions_set(ZeqDb* db, const char* table, const char* column, const char* caption);
/* As zeq_colors_get_sheet. */
ZEQ_API int32_t zeq_captions_get(ZeqDb* db, const char* table, const char* column, char* buffer, int32_t capacity,
                                 uint32_t* length);
ZEQ_API int32_t zeq_captions_delete(ZeqDb* db, const char* table, const char* column);
ZEQ_API int32_t zeq_captions_scan(ZeqDb* db, ZeqCaptionsScanCallback callback, void* user);

/* One entry of the _history log. kind: task, change, schema, index, import,
 * export, copy, restore, knowledge or error; the summary must not be empty;
 * any other text may be null (none). Each text is kept to its first 1024
 * bytes, never cutting a character of valid UTF-8. */
typedef struct ZeqHistoryEntry {
  const char* task;
  const char* actor;
  const char* kind;
  const char* target;
  const char* summary;
  const char* reason;
  const char* statement;
} ZeqHistoryEntry;
/* Appends a finished entry (status "ok", "error" or "refused") to _history,
 * made when missing: its sequence number (1 or more). Outside a batch the
 * entry commits before the call returns; inside one it lands with the
 * batch's commit and goes with its rollback. -10001 for a null entry or
 * status, the status "running" or an entry that breaks the log's rules;
 * -20004 on a read-only handle. Texts are stored as given (cut to 1024
 * bytes); the console's listings show control characters escaped. */
ZEQ_API int64_t zeq_history_add(ZeqDb* db, const ZeqHistoryEntry* entry, const char* status);
/* Opens an entry with the status "running", committed as zeq_history_add
 * commits: its sequence number. A running entry is never replaced by the
 * capacity's turnover until it is finished. */
ZEQ_API int64_t zeq_history_begin(ZeqDb* db, const ZeqHistoryEntry* entry);
/* Finishes the entry zeq_history_begin answered: finished_at now, the status
 * ("ok", "error" or "refused"), and the summary and reason when given (null
 * or "" keeps the stored ones). 0, -10001 for a sequence number below 1 or
 * another status, -10002 when no entry has that number. */
ZEQ_API int32_t zeq_history_finish(ZeqDb* db, int64_t sequence, const char* status, const char* summary,
                                   const char* reason);
/* The rows _history keeps (process-wide, 10000 at start): once full, a new
 * entry takes the place of an old finished one. The previous capacity, or
 * -10001 (nothing changed) for 0 or a value above 4294967295. */
ZEQ_API int64_t zeq_history_set_capacity(uint64_t capacity);
/* Runs one statement and logs it: on success an "ok" entry commits together
 * with the statement's effects; on failure the statement is rolled back and
 * an entry of kind and status "error", whose reason is the failure's
 * message, commits on its own. The entry's statement, when null, is the
 * text (cut to 1024 bytes). The statement's result, or its negated code,
 * its commit's included (a failed log write never replaces it); when the
 * log refuses the entry (its rules), that code, with nothing of the
 * statement kept. -10001 for a null text or entry or inside an open
 * batch. A table/fill commits on its own and its entry right after it. */
ZEQ_API int64_t zeq_dsl_exec_logged(ZeqDb* db, const char* text, int32_t length, const ZeqHistoryEntry* entry);
/* As zeq_dsl_exec_logged under a key (1 to 128 bytes; null or "" runs
 * unkeyed): the key commits with the statement's effects and its entry, and
 * a later run with the same key, on any handle of the file, answers the
 * recorded result with *replayed 1 (replayed may be null), running and
 * logging nothing. A failed statement leaves no key. -20004 on a read-only
 * handle. */
ZEQ_API int64_t zeq_dsl_exec_logged_keyed(ZeqDb* db, const char* text, int32_t length, const ZeqHistoryEntry* entry,
                                          const char* key, int32_t* replayed);

/* ---- Row builder and row writes ------------------------------------------- */

/* One pending row per handle: zeq_row_create begins it (ordinary tables
 * only), the setters fill cells by column index, zeq_insert_row writes it.
 * Setters refuse a column whose type cannot hold their value (11401); the id
 * column takes only zeq_set_id (1 to 2^53 - 1). Datetimes are local to the
 * handle's zone and stored in UTC. Threads sharing a handle bracket each row
 * with zeq_builder_lock / zeq_builder_unlock.
 *
 * Durability: outside a batch each row write commits before it returns,
 * except a run of zeq_insert_row into one table: from its second insert the
 * rows share an implicit transaction, and the rows of such a run become
 * durable when the next other call on the handle returns, or at zeq_close.
 * If that settle fails, the call that triggered it answers the failure
 * before doing its own work, and those rows are not in the file. */
ZEQ_API int32_t zeq_row_create(ZeqDb* db, const char* table);
ZEQ_API void zeq_builder_lock(ZeqDb* db);
ZEQ_API void zeq_builder_unlock(ZeqDb* db);
ZEQ_API int32_t zeq_set_number(ZeqDb* db, int32_t column, double value);
ZEQ_API int32_t zeq_set_number_bid(ZeqDb* db, int32_t column, uint64_t bits);
ZEQ_API int32_t zeq_set_id(ZeqDb* db, int32_t column, uint64_t id);
ZEQ_API int32_t zeq_set_bool(ZeqDb* db, int32_t column, int32_t value);
ZEQ_API int32_t zeq_set_text(ZeqDb* db, int32_t column, const char* text);
ZEQ_API int32_t zeq_set_none(ZeqDb* db, int32_t column);
ZEQ_API int32_t zeq_set_date(ZeqDb* db, int32_t column, int32_t day);
ZEQ_API int32_t zeq_set_time(ZeqDb* db, int32_t column, uint8_t hour, uint8_t minute, uint8_t second);
ZEQ_API int32_t zeq_set_date_time(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                  uint32_t second);
ZEQ_API int32_t zeq_set_date_time_ms(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second, uint32_t millisecond);
ZEQ_API int32_t zeq_set_date_time_ns(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second, uint32_t nanosecond);
ZEQ_API int32_t zeq_set_geo(ZeqDb* db, int32_t column, double latitude, double longitude);
/* 4096 floats (2048 for a vector_f32_2k column). */
ZEQ_API int32_t zeq_set_vector(ZeqDb* db, int32_t column, const float* values, int32_t count);
ZEQ_API int32_t zeq_set_blob(ZeqDb* db, int32_t column, const uint8_t* bytes, uint32_t length);
/* The new row's row number (from 0, what zeq_read_row takes). */
ZEQ_API int64_t zeq_insert_row(ZeqDb* db);
/* Loads a stored row (by row number) into the builder for zeq_update_row. */
ZEQ_API int32_t zeq_row_edit(ZeqDb* db, const char* table, int64_t row);
ZEQ_API int32_t zeq_update_row(ZeqDb* db, int64_t row);
ZEQ_API int32_t zeq_delete_row(ZeqDb* db, const char* table, int64_t row);

/* ---- Links and unique groups ---------------------------------------------- */

/* Link pairs name rows by row number (what zeq_insert_row answers). Outside a
 * batch each write commits before it returns; inside one it belongs to the
 * batch. */
ZEQ_API int32_t zeq_add_link(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                             int64_t target_id);
ZEQ_API int32_t zeq_remove_link(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                                int64_t target_id);
/* The number of targets of the source row; -10009 when they exceed capacity
 * (at least 1, with out_ids). */
ZEQ_API int32_t zeq_get_links(ZeqDb* db, const char* table, const char* link_column, int64_t source_id,
                              uint64_t* out_ids, int32_t capacity);
/* A link column's maximum links per row (0: no limit). */
ZEQ_API int32_t zeq_get_link_max_count(ZeqDb* db, const char* table, const char* link_column, uint16_t* out_max);

/* The counts of one link fill, in this order. */
typedef struct ZeqLinkFillSummary {
  int64_t scanned;
  int64_t matched;
  int64_t unmatched;
  int64_t ambiguous;
  int64_t empty;
  int64_t already;
  int64_t capped;
} ZeqLinkFillSummary;
/* Fills a link column by matching key_column against the target table's
 * target_key_column. Mode bit 0: dry run (writes nothing; allowed on a
 * read-only handle and in a batch); bit 1: start the column afresh. A
 * writing fill commits on its own and is refused (-10001) inside a batch;
 * it is one unit: a failure or cancel leaves nothing. out_summary may be
 * null. */
ZEQ_API int32_t zeq_link_fill(ZeqDb* db, const char* table, const char* link_column, const char* key_column,
                              const char* target_key_column, int32_t mode, ZeqLinkFillSummary* out_summary);

/* The table's composite unique group (stored rows must not break it:
 * -10003). Outside a batch the change commits before the call returns. */
ZEQ_API int32_t zeq_set_unique_group(ZeqDb* db, const char* table, const char* const* columns, int32_t count);
ZEQ_API int32_t zeq_clear_unique_group(ZeqDb* db, const char* table);
/* The number of columns in the group; their indexes into out_columns when
 * given (-10009 when capacity is below the count). */
ZEQ_API int32_t zeq_get_unique_group(ZeqDb* db, const char* table, int32_t* out_columns, int32_t capacity);

/* Called once per stored view; texts are not NUL-terminated and valid only
 * during the call; base is null (length 0) when the view names no table. */
typedef void (*ZeqViewCallback)(const char* name, uint32_t name_length, const char* base, uint32_t base_length,
                                const char* body, uint32_t body_length, void* user_data);
/* The number of views reported. */
ZEQ_API int32_t zeq_views_scan(ZeqDb* db, ZeqViewCallback callback, void* user_data);

/* ---- Dumps and table fingerprints -----------------------------------------
 * These run under the handle's exclusive lock on the caller's thread and
 * read committed content: inside a batch they answer -10004, and -10007
 * while the calling thread holds a read of the handle. The fingerprint and
 * both dumps read one committed state whole while other processes go on
 * committing; a handle that let its view go while idle takes in the newest
 * committed state first, and answers -31701 (busy; try again) when that
 * cannot be had at once. */

/* A 64-bit fingerprint of a table's column layout (names and types), the
 * cells of its rows at their row numbers and the pairs of its link columns;
 * independent of page order and of the order pairs were added. Compare it
 * only between databases made the same way: renumbered rows change it.
 * *out is 0 on failure. -10001 a null argument; -11301 no such table;
 * -80001 a column type it cannot read; -70001 or -50002 a row that cannot
 * be read (damage is reported, never passed over). */
ZEQ_API int32_t zeq_table_fingerprint(ZeqDb* db, const char* table, uint64_t* out);

/* A binary dump: every user and system table (the rights registry's
 * credential digests among them), their settings, rows and link pairs, and
 * the database's time-zone offset; not the statistics nor the other file
 * header settings. It ends in a record of its row and pair counts and the
 * CRC-64 of every byte before it, which the restore checks. The file is
 * created owner-only (0600) and written whole at the end: on failure it is removed, and a file already at the path is
 * replaced only by a complete dump. -10001 a null path or the path of
 * the database's own file; -10004 inside a batch; -80001 a column type the
 * dump cannot carry or a link into a table it does not dump; -70001 or
 * -50002 a row that cannot be read (damage is reported, never passed
 * over); -40002 when the dump does not fit in memory (it is built whole
 * before it is written). */
ZEQ_API int32_t zeq_db_dump(ZeqDb* db, const char* path);

/* Restores a binary dump into the handle's database, which must hold no
 * user table and no system table with rows (-10007 otherwise). Tables get
 * new ids and rows new row numbers (dense, in dump order); ids, settings
 * and link pairs come back as they were, link columns after the value
 * columns of their table. The whole dump is checked before anything is
 * made, then restored in one transaction: on any failure the file, and the
 * handle's tables and rows, stay as they were. -10001 a null path; -10004
 * inside a batch; -20004 a read-only handle; -13201 a malformed dump (a
 * file shorter than any dump, an end record that is missing or does not
 * match, a dump of the first form, version 1, which had none; bad header
 * or zone offset, lengths or counts past the end, type codes, a text over
 * 1,024 bytes or a blob over 8,190, a pair naming a row the dump lacks),
 * with a message that says which; -10008 a dump of more than 256 tables with rows or pairs (one
 * transaction writes at most that many). */
ZEQ_API int32_t zeq_db_restore(ZeqDb* db, const char* path);

/* A text dump: a ZEQ program (conventionally .zeqt) that recreates the
 * tables, rows, links, views, reports, routines and watches when run into
 * an empty database with zeq_db_restore_text or `zeq exec`. Users, rights,
 * categories and saved settings are left out (the binary dump has them);
 * link columns are made after the value columns, so they come back last in
 * their table. Rows are named by the table's id: the number column "id" of
 * a table with an id rule. A view that no longer resolves and a watch that
 * is not valid are carried commented out. Stored texts are written escaped,
 * so none can add a statement to the program. The last line counts the
 * rows and carries the CRC-64 of every byte before it. Shown as a host
 * operation in
 * zeq_progress ("dump:text") and stopped by zeq_cancel (-60001). The file is
 * created owner-only and written whole at the end: on failure a file already
 * at the path stays as it was. -10001 a null path or the path of the
 * database's own file; -10004 inside a batch;
 * -80001 for what the language cannot state (a number or a geo-point
 * coordinate that is not finite, an id column without an id rule, link
 * pairs of a table without ids), with a message naming it; -70001 or -50002
 * a row that cannot be read. */
ZEQ_API int32_t zeq_db_dump_text(ZeqDb* db, const char* path);

/* As zeq_db_dump_text without rows, link pairs, reports and routines: the
 * tables, links, views and watches only. */
ZEQ_API int32_t zeq_db_dump_schema(ZeqDb* db, const char* path);

/* Reads a text dump whole, checks it, and runs it as one program: each ";;"
 * section is a transaction (a dump writes none, so it commits whole or not
 * at all), and a failing statement rolls back its own section only. A
 * statement that shares its line with the one before is refused (-12112).
 * -13201, with nothing run, for a file shorter than any dump (an empty one
 * too), a file that does not begin as a dump, a dump of the first form
 * ("; zeq dump v1", which had no end line) and a dump whose end line is
 * missing or does not match it (a cut or changed file); a program written
 * by hand runs with zeq_dsl_exec_all instead. -10001 a null path; -10008 a
 * file above 2 GiB. Takes no lock of its own: the program runner takes the
 * handle's write lock. */
ZEQ_API int32_t zeq_db_restore_text(ZeqDb* db, const char* path);

/* ---- end of dumps --------------------------------------------------------- */

/* ---- Defragment and repack ------------------------------------------------
 * These run under the handle's exclusive lock on the caller's thread, pass
 * the write gate and hold the writer lease; a read-only handle answers
 * -20004 and an open batch -10004. They are host operations: zeq_progress
 * shows their stages ("defragment:compact", "defragment:merge",
 * "defragment:sweep", "defragment:sort", "defragment:done"; for a repack
 * also "repack:defragment", "repack:pages", "repack:pack") and zeq_cancel or
 * a progress callback answering 0 stops them with -60001, leaving the file
 * as it was. A repack's page stages come after its rewrite has committed:
 * they report progress but are not stopped. */

/* Rewrites one table compactly in one commit: no deleted slots, full pages,
 * rows in the order of its defrag key (zeq_set_defrag_sort_col, else a
 * column named "id"), text tiers and blob cells no wider than its rows need;
 * its link pairs are rewritten in order of their source rows. When the
 * table's row numbers are more than twice its live rows, they are
 * renumbered densely (0, 1, 2, ... in their old order) and every link pair
 * into or out of the table follows; ids do not change. Any failure or stop
 * leaves the file as it was. -11301 no such table; -10001 a null name. */
ZEQ_API int32_t zeq_defragment(ZeqDb* db, const char* table);

/* Defragments every table (in one commit: a failure or stop there leaves
 * the file as it was), then moves page images into free places lower in
 * the file, 64 a commit, and cuts the file after its last page in use. The
 * moving phase is not stopped; a failure there leaves the defragmented
 * content whole and answers its code. */
ZEQ_API int32_t zeq_repack(ZeqDb* db);

/* The column a table's rows are ordered by when defragmented; a null or
 * empty name clears it. The name is stored folded and is not checked
 * against the table's columns (one that names no sortable column falls back
 * to "id"). -10001 a null table; -11301; -10004 a malformed name. */
ZEQ_API int32_t zeq_set_defrag_sort_col(ZeqDb* db, const char* table, const char* column);

/* Descending (any nonzero value) or ascending order for the defrag key. */
ZEQ_API int32_t zeq_set_defrag_sort_desc(ZeqDb* db, const char* table, int32_t desc);

/* ---- end of defragment and repack ----------------------------------------- */

/* ---- Copies, empty copies, archives and id reassignment -------------------
 * New database files made from an open one. None replaces a file: a path
 * that exists is refused with -10003 and left as it was, and a failed call
 * leaves no file behind. A file that carries the rights registry's tables is
 * created owner-only (0600). */

/* A byte copy of the committed database file (uncommitted work of the handle
 * is not in it), with the source's file id. Its header is written last, so
 * a copy cut short by a crash does not open as a database (-11101). Runs
 * under the handle's exclusive lock; a writable handle holds the write gate
 * meanwhile, so no other writer of the file commits during the copy; on a
 * read-only handle a copy that a commit elsewhere changed is made again, at
 * most five times (then -30005). Shown as a host operation ("db_copy", in
 * pages of 256 KiB) and stopped by zeq_cancel or the progress callback
 * (-60001, the partial copy removed). -10001 a null path; -10003 the target
 * exists; -10004 inside a batch. */
ZEQ_API int32_t zeq_db_copy_file(ZeqDb* db, const char* path);

/* A new, committed database with the source's tables (columns, links,
 * table settings, the formulas of computed columns and the index marks) and
 * no rows, as a handle of its own (close it with zeq_close); views, watches,
 * saved queries, routines and reports stay behind. The system tables are
 * set up as in zeq_create, without the rights registry (_users,
 * _credentials, _groups, _grants, _signins); the _with_auth form keeps the
 * registry's tables (not their rows) and makes the file owner-only. Null on
 * failure, with the code and message recorded on the source (-10001 a null
 * path, -10003 the target exists); null for an invalid source. The source is
 * read under its read lock. */
ZEQ_API ZeqDb* zeq_create_empty_like(ZeqDb* db, const char* path);
ZEQ_API ZeqDb* zeq_create_empty_like_with_auth(ZeqDb* db, const char* path);

/* As zeq_create_empty_like with the user tables only, marked as an archive
 * of the source: zeq_database_info shows archive 1 and origin_file_id the
 * source's file_id. */
ZEQ_API ZeqDb* zeq_create_archive(ZeqDb* db, const char* path);

/* Moves the rows of table whose defragment sort column (a date or datetime
 * column) lies before the cut-off day ("YYYY-MM-DD"; any non-digit may
 * separate, what follows the tenth character is ignored) into archive_table
 * of an archive database, which must have the same column types, and
 * deletes them and their link pairs from the source. The table is first
 * sorted newest first (its sort direction becomes descending); pages of old
 * rows are copied whole, a page of old and new rows row by row. Committed in
 * batches of step source pages (0: 500), the archive before the source: a run
 * cut short leaves every row in the source, the archive or at worst both.
 * The progress callback sees "archive:bulk" with the pages copied whole; its
 * 0 stops the run after the current batch (-60001). -10001 an invalid or the
 * same archive handle (nothing recorded), a null name or cut-off, a negative
 * step, a table without a defragment sort column or with one of another
 * type, a bad cut-off, tables of different columns; -20004 a read-only
 * source or archive; -11301 no such table (recorded on the handle that lacks
 * it); -11302 a sort column that is no column of the table. Takes neither
 * handle's lock: use neither from another thread meanwhile. */
ZEQ_API int32_t zeq_archive(ZeqDb* db, const char* table, const char* cutoff, ZeqDb* archive, const char* archive_table,
                            int32_t step);
/* What the last zeq_archive of the handle moved; 0 after a failed one and
 * for an invalid handle. */
ZEQ_API uint64_t zeq_archive_pages_moved(ZeqDb* db);
ZEQ_API uint64_t zeq_archive_rows_moved(ZeqDb* db);
ZEQ_API uint64_t zeq_archive_junctions_deleted(ZeqDb* db);

/* Gives the row of table holding old_id the id new_id; every link to or
 * from the row follows it (pairs name rows, not ids). Inside a batch it is
 * part of the batch, else committed at once. -10001 a null table or an id
 * outside 1 to 2^53 - 1; -11301 no such table; -11302 a table without an id
 * column; -10002 no row holds old_id; -10003 a row holds new_id already;
 * -20004 a read-only handle. */
ZEQ_API int32_t zeq_reassign_id(ZeqDb* db, const char* table, uint64_t old_id, uint64_t new_id);

/* ---- end of copies -------------------------------------------------------- */

/* ---- colour rules ----------------------------------------------------------
 * A table's colour rules are one text, one rule a line, such as
 * "red.3: amount > 1000" or "text blue row: status = \"late\"". A line whose
 * first non-blank character is ";" is disabled. These calls need no handle:
 * they edit a rule text line by line, validate and complete a line, compile
 * a whole text and colour one cell of a row. Everything runs on the
 * caller's thread; a sheet or a compiled rule set is used by one thread at a
 * time, while any number of threads may evaluate the same compiled rules.
 * Results are 0, a count or an id; failures are negated codes: -10001 bad
 * argument, -10009 buffer too small (the needed length is reported),
 * -40002 out of memory, -17101 the rule does not parse, -17102 the rule has
 * more than 128 tokens, -11302 a word names no given column. */

typedef struct ColorSheet ColorSheet;
typedef struct CompiledColorRules CompiledColorRules;

/* Line kinds of a sheet. */
#define COL_LINE_BLANK 0
#define COL_LINE_DISABLED 1
#define COL_LINE_RULE 2

/* A sheet of lines over a copy of the text (may be null with length 0); a
 * carriage return ending a line is dropped. Null for a negative length or
 * when memory is refused. */
ZEQ_API ColorSheet* col_open(const char* text, int32_t length);
ZEQ_API void col_close(ColorSheet* sheet);
ZEQ_API int32_t col_line_count(const ColorSheet* sheet);
/* Sets kind and length first (0 on a bad index), then copies the line and a
 * NUL: -10009 when capacity < length + 1. */
ZEQ_API int32_t col_line_get(const ColorSheet* sheet, int32_t index, int32_t* kind, char* buffer, int32_t capacity,
                             int32_t* length);
ZEQ_API int32_t col_line_add(ColorSheet* sheet, const char* text, int32_t length);
ZEQ_API int32_t col_line_delete(ColorSheet* sheet, int32_t index);
/* Disabling prefixes "; "; enabling removes the ";" and one space after it.
 * A line already in the asked state is left as it is. */
ZEQ_API int32_t col_line_set_enabled(ColorSheet* sheet, int32_t index, int32_t enabled);
/* The lines joined by line feeds, with a NUL; -10009 when capacity < length + 1. */
ZEQ_API int32_t col_serialize(const ColorSheet* sheet, char* buffer, int32_t capacity, int32_t* length);

/* Validates one rule line; the error offset is the byte where it fails (0
 * on success and for -17102). */
ZEQ_API int32_t col_validate(const char* line, int32_t length, int32_t* error_offset);
/* As col_validate, then every column name the line uses must be one of the
 * given names (null entries are skipped); -11302 at the first that is not. */
ZEQ_API int32_t col_validate_with_columns(const char* line, int32_t length, const char* const* names,
                                          int32_t name_count, int32_t* error_offset);
/* Column names for the word ending at the cursor: writes the indexes of the
 * matching names to results and answers their count; start and
 * prefix_length receive where the word begins and its length. */
ZEQ_API int32_t col_complete_columns(const char* text, int32_t length, int32_t cursor, const char* const* names,
                                     int32_t name_count, int32_t* results, int32_t result_capacity, int32_t* start,
                                     int32_t* prefix_length);

/* Compiles every line that parses; the others are left out. Null for a
 * negative length or when memory is refused. */
ZEQ_API CompiledColorRules* col_compile(const char* text, int32_t length);
ZEQ_API void col_compiled_free(CompiledColorRules* rules);
/* The Julian day number that "today" means (seconds since 1970 divided by
 * 86400, plus 2440588); 0 until set. */
ZEQ_API void col_set_today(CompiledColorRules* rules, int32_t day);
/* 1 when a rule looks at a neighbouring cell: the caller then passes the
 * previous and the next row to col_eval_cell2. */
ZEQ_API int32_t col_uses_neighbors(const CompiledColorRules* rules);

/* Cell kinds. */
#define COL_CELL_EMPTY 0
#define COL_CELL_NUMBER 1
#define COL_CELL_TEXT 2
#define COL_CELL_BOOL 3
#define COL_CELL_DATE 4
#define COL_CELL_NONE 5

/* One cell of a row, in column order. number holds a number, 1 or 0 for a
 * bool and the Julian day number of a date; text is the UTF-8 text of a text
 * cell (null reads as the empty text). */
typedef struct ColorCell {
  const char* name;
  int32_t kind;
  double number;
  const char* text;
} ColorCell;

/* Colours one cell: the colour codes (0 none, 1 red, 2 green, 3 blue,
 * 4 yellow) and levels (1 to 5; 0 with 0 when no rule coloured it) of the
 * text and the fill. A negative column index is looked up by name; prev
 * and next (may be null) are the rows before and after, with the same
 * columns. Null outputs are skipped. */
ZEQ_API void col_eval_cell2(const CompiledColorRules* rules, const char* column, int32_t column_index,
                            const ColorCell* cells, const ColorCell* prev, const ColorCell* next, int32_t cell_count,
                            int32_t* text_color, int32_t* text_level, int32_t* fill_color, int32_t* fill_level);
/* col_eval_cell2 with the column found by name and no neighbouring rows. */
ZEQ_API void col_eval_cell(const CompiledColorRules* rules, const char* column, const ColorCell* cells,
                           int32_t cell_count, int32_t* text_color, int32_t* text_level, int32_t* fill_color,
                           int32_t* fill_level);

/* The pale fill of a colour code and level (white outside 1-4 and 1-5) and
 * the text colour of a code (black outside 1-4). Nothing is written when an
 * output is null. */
ZEQ_API void col_style_fill_rgb(uint32_t color, uint32_t level, uint8_t* red, uint8_t* green, uint8_t* blue);
ZEQ_API void col_style_text_rgb(uint32_t color, uint8_t* red, uint8_t* green, uint8_t* blue);

/* ---- end of colour rules -------------------------------------------------- */

/* ---- Loaders: import and export of foreign data --------------------------
 * Every import runs as one host operation of the handle (zeq_progress,
 * zeq_cancel) and in one transaction: it lands whole or not at all; a target
 * that the import creates is gone again after a failure. Results: 0, or the
 * negated error code (also stored as the handle's last error).
 *
 * Column specs: the first 32-bit field of the first spec of an array must be
 * ZEQ_LOADER_SPEC_VERSION, else the call answers -80002 ("the column specs
 * are of another layout: ...") and does nothing else. Names are legal column
 * names after the import's own legalising; texts are NUL-terminated UTF-8.
 *
 * Reports and results are the caller's records, filled by the call: an
 * import's ZeqImportReport is zeroed (error_column -1) before the import
 * runs; export reports (CSV 336 bytes, XLSX, SQL dump, SQLite and HTML 344,
 * folder 352) and analysis results (CSV 18,400 bytes, NDJSON 15,184, XLSX
 * 22,440, SQLite table list 66,628, SQLite analysis 19,800, Postgres schema
 * list 8,356, Postgres analysis 19,792) are records of those sizes. The
 * options records belong to each format and are passed on unread here.
 *
 * Exports: a file an export writes gets the database file's read and write
 * bits, whatever the process's umask (a file it replaces never gains bits).
 * The rights registry's tables (_users, _credentials, _groups, _grants,
 * _signins) are refused by every export as a system table (-11301), before
 * any file is made.
 */

#define ZEQ_LOADER_SPEC_VERSION 2

typedef struct ZeqColumnSpec {
  uint32_t version;      /* ZEQ_LOADER_SPEC_VERSION */
  int32_t source_column; /* column of the source */
  char name[65];         /* NUL-terminated */
  uint8_t pad0[3];
  uint32_t type;    /* 0 link, 1 number, 2 vector, 3 bool, 4-7 text by size class (16, 32, 128,
                       1024 bytes), 8 date, 9 time, 10 datetime, 11 datetime/ms, 12 datetime/ns,
                       13 geo-point, 14 blob, 15-17 vectors */
  uint32_t include; /* non-zero: imported */
  uint32_t required;
  uint32_t unique;
  uint32_t blob_encoding; /* 2 hex, 3 base64, other raw */
  uint32_t time_unit;     /* integer times: 1 seconds, 2 milliseconds, 3 microseconds */
  uint32_t local_time;    /* non-zero: integer times count in the handle's zone */
  char true_word[32];     /* also read as true; empty for none */
  char false_word[32];
  char date_pattern[32];  /* D, M and Y fields, e.g. DD.MM.YYYY; empty for none */
  uint32_t null_handling; /* 1 a null clears the cell, 2 it does not, else the import's default */
  uint32_t round_number;  /* non-zero: a number of more than 16 significant digits is rounded to 16, half to
                             even, and counted in the report's rounded_cells; 0: it stops the import */
  uint8_t reserved[28];
} ZeqColumnSpec;

typedef struct ZeqImportReport {
  uint64_t rows_read;
  uint64_t rows_written; /* inserted or updated */
  uint64_t rows_skipped; /* by the key-conflict or the bad-value policy */
  uint64_t adjustments;  /* names changed, id column added or ids moved, cells replaced */
  int64_t error_row;     /* 1-based source row of the failure; 0 none; -1 not known */
  int32_t error_column;  /* source column of the failure; -1 none */
  char message[256];
  uint8_t reserved0[4];
  uint64_t rounded_cells; /* numbers rounded to 16 significant digits (the specs' round_number) */
  uint8_t reserved[56];
} ZeqImportReport;

/* Key-conflict policies of the import options: a source row whose key
 * matches an existing row is 0 inserted anyway, 1 inserted with unique
 * enforcement off for the import, 2 written over the row with its id, 3
 * skipped when its id exists, 4 written over the row with its key-column
 * value, 5 skipped when its key-column value exists. */
#define ZEQ_CONFLICT_INSERT 0
#define ZEQ_CONFLICT_INSERT_UNCHECKED 1
#define ZEQ_CONFLICT_UPDATE_ID 2
#define ZEQ_CONFLICT_SKIP_ID 3
#define ZEQ_CONFLICT_UPDATE_KEY 4
#define ZEQ_CONFLICT_SKIP_KEY 5

/* The progress callback of the import options: 0 stops the import (-60001). */
typedef int32_t (*ZeqLoaderProgress)(void* user, const char* stage, uint64_t done, uint64_t total);

typedef struct ZeqPgConnection ZeqPgConnection;

/* ---- CSV files: dialect analysis and import --------------------------------
 * A CSV file is UTF-8 (a byte-order mark is dropped) or UTF-16 with its
 * byte-order mark. Fields are separated by one delimiter byte; records end
 * at LF, CR or CR LF; a field that begins with the quote byte runs to the
 * closing quote, a doubled quote standing for one; nothing is trimmed.
 * Options records may be null (every field then takes its default); their
 * first field is not read (hosts set 1). */
typedef struct ZeqCsvAnalyzeOptions {
  uint32_t version;
  uint32_t delimiter;       /* 0: detect among , ; tab | */
  uint32_t quote;           /* 0: the double quote */
  uint32_t first_column;    /* the file's column that columns[0] describes */
  uint32_t header;          /* 0 no header, 1 the first record is one, other: detect */
  int32_t sample_rows;      /* data rows examined for the column types; below 1: 100 */
  const char* target_table; /* names are matched against its columns; null for none */
} ZeqCsvAnalyzeOptions;

/* The analysis of the file's first MiB. encoding: 1 UTF-8, 2 UTF-16 LE,
 * 3 UTF-16 BE. field_count is the number of fields of the first record:
 * the file's columns. columns hold the specs of at most 64 of them, from
 * the option first_column on, ready for zeq_csv_import, which refuses a
 * file of more than 64 columns unless the specs leave enough of them out.
 * Their names are legal and distinct; name_clash[i] is 1 when the header
 * name of the column equals another one's but for ASCII case and spaces
 * against underscores (one of them was renamed); matches_target[i] is 1
 * when the target table has a column of that column's name; samples hold the
 * first data row (47 bytes at most, never a split character). The caller
 * zeroes nothing: the call does. */
typedef struct ZeqCsvAnalysis {
  int32_t encoding;
  uint32_t delimiter;
  uint32_t has_header;
  uint32_t field_count;
  uint64_t row_estimate; /* data rows of the whole file, from the sample */
  uint32_t column_count;
  ZeqColumnSpec columns[64];
  uint8_t matches_target[64];
  uint8_t name_clash[64];
  char samples[64][48];
  uint8_t reserved[68];
} ZeqCsvAnalysis; /* 18,400 bytes */

/* The options of zeq_csv_import; without them the delimiter and the header
 * are detected and the target must exist. conflict_policy is one of
 * ZEQ_CONFLICT_*; policies 4 and 5 need key_column. bad_value_policy: 0 stop,
 * 1 skip the record, 2 store none, 3 keep the text where the column takes
 * it. A field equal to none_marker clears its cell, one equal to
 * ignore_marker leaves it as it is; an empty field leaves its cell as it is
 * unless empty_as_none is set. With no specs (count below 1) the file's own
 * analysis gives them. A record with more fields than the file has columns
 * (the first record's fields, or the columns the specs describe when more)
 * is a bad value unless the extra fields are empty: policy 0 stops the
 * import, 1 skips the record, 2 and 3 drop the extra fields and count the
 * record in adjustments. */
typedef struct ZeqCsvImportOptions {
  uint32_t version;
  uint32_t header; /* 0 data, 1 header, other: detect */
  uint32_t delimiter;
  uint32_t quote;
  uint32_t reserved0;
  uint32_t create_if_missing;
  uint32_t conflict_policy;
  uint32_t bad_value_policy;
  uint32_t text_widths;      /* 1: a text may not pass its column's size class */
  uint32_t tag_blob_columns; /* 1: mapped blob columns get the tag "bin" or "text" */
  uint8_t reserved1[8];
  const char* none_marker;
  const char* ignore_marker;
  ZeqLoaderProgress progress; /* stage "csv_import", bytes done of the file's size */
  void* progress_user;
  uint32_t empty_as_none;
  uint32_t fail_if_exists;
  const char* key_column;
} ZeqCsvImportOptions;

ZEQ_API int32_t zeq_csv_analyze(ZeqDb* db, const char* path, const ZeqCsvAnalyzeOptions* options, ZeqCsvAnalysis* out);
ZEQ_API int32_t zeq_csv_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                               int32_t count, const ZeqCsvImportOptions* options, ZeqImportReport* report);
/* ---- CSV export ------------------------------------------------------------
 * zeq_csv_export writes one stored table (not a view) as CSV: UTF-8, or
 * UTF-16 with its byte-order mark; fields quoted only when they hold the
 * delimiter, the quote, CR or LF, inner quotes doubled; an optional header
 * record of the column names. Null options: a header, ",", double quotes,
 * UTF-8, LF, blobs as text (hexadecimal when not UTF-8), column tags read.
 * A failure after the file was created removes it (a failed write, flush
 * or close is -50002 "csv export: write error"); a cancel is -60001. The
 * report (may be null) is zeroed first; its message repeats the handle's. */
typedef struct ZeqCsvExportOptions {
  uint32_t version;         /* not read */
  uint32_t header;          /* non-zero: a header record of column names */
  uint32_t delimiter;       /* low byte; 0: "," */
  uint32_t quote;           /* low byte; 0: double quote */
  uint32_t encoding;        /* 0 or 1 UTF-8, 2 UTF-16LE, 3 UTF-16BE; 4 and above refused */
  uint32_t crlf;            /* non-zero: records end with CR LF, else LF */
  uint32_t blob_form;       /* 2 hexadecimal, 3 Base64, else text */
  uint32_t strict_blobs;    /* 1: a text-form blob that is not UTF-8 fails (-11406) */
  uint32_t use_column_tags; /* non-zero: a blob column's tag (bin, text, encoding:hex) chooses */
  uint32_t pad0;
  const char* none_text;      /* written for a none cell; null: an empty field */
  const char* empty_text;     /* written for an empty cell; null: an empty field */
  ZeqLoaderProgress progress; /* stage "csv_export", every 256 rows; 0 stops */
  void* progress_user;
  uint32_t space_separator; /* non-zero: a space, not "T", between date and time */
  uint32_t pad1;
} ZeqCsvExportOptions;

typedef struct ZeqCsvExportReport {
  uint64_t rows_written;  /* data records, the header not counted */
  uint64_t hex_fallbacks; /* text-form blob cells written as hexadecimal */
  char message[256];      /* empty on success */
  uint8_t reserved[64];
} ZeqCsvExportReport; /* 336 bytes */

ZEQ_API int32_t zeq_csv_export(ZeqDb* db, const char* source, const char* path, const ZeqCsvExportOptions* options,
                               ZeqCsvExportReport* report);
/* ---- end of CSV export ---------------------------------------------------- */
ZEQ_API int32_t zeq_sqlite_list_tables(ZeqDb* db, const char* path, void* out);
ZEQ_API int32_t zeq_sqlite_analyze(ZeqDb* db, const char* path, const char* table, const void* options, void* out);
ZEQ_API int32_t zeq_sqlite_import(ZeqDb* db, const char* path, const char* source_table, const char* target,
                                  const ZeqColumnSpec* specs, int32_t count, const void* options,
                                  ZeqImportReport* report);
/* ---- NDJSON files: analysis and import --------------------------------------
 * Every line holds one flat JSON object; nested arrays and objects are
 * skipped (an import hands them to the bad-value policy as a null). Keys are
 * one column when they are equal with A-Z as a-z and a space as an
 * underscore; a key keeps its first 64 bytes as the column's name. Blank
 * lines are skipped and never counted; a byte-order mark is not skipped. */
typedef struct ZeqNdjsonAnalyzeOptions {
  uint32_t version;     /* not read */
  int32_t sample_lines; /* non-blank lines parsed; below 1: 100 */
} ZeqNdjsonAnalyzeOptions;

/* The keys of the sampled lines in the order they first appear (at most 64),
 * each a column spec with its guessed type; line_count counts every
 * non-blank line of the file. The call zeroes the record first. */
typedef struct ZeqNdjsonAnalysis {
  uint32_t column_count;
  uint32_t reserved0;
  uint64_t line_count;
  ZeqColumnSpec columns[64];
  uint8_t reserved[64];
} ZeqNdjsonAnalysis; /* 15,184 bytes */

/* The options of zeq_ndjson_import; without them the target must exist and
 * every other field counts as 0. conflict_policy: ZEQ_CONFLICT_*, 2 and 3
 * matched by the line's "id" key, 4 and 5 as 0. bad_value_policy: 0 stop,
 * 1 skip the line, 2 store none, 3 keep the text where the column takes it.
 * clear_on_null 1: a null clears the cell, for specs that leave it to the
 * import. Progress: stage "ndjson_import", bytes done of the file's size,
 * every 256 lines. With no specs (count below 1) the file's own analysis
 * gives them. */
typedef struct ZeqNdjsonImportOptions {
  uint32_t version; /* not read */
  uint32_t create_if_missing;
  uint32_t fail_if_exists;
  uint32_t conflict_policy;
  uint32_t bad_value_policy;
  uint32_t text_widths; /* 1: a text may not pass its column's size class */
  uint32_t clear_on_null;
  uint32_t reserved0;
  ZeqLoaderProgress progress;
  void* progress_user;
} ZeqNdjsonImportOptions;

ZEQ_API int32_t zeq_ndjson_analyze(ZeqDb* db, const char* path, const ZeqNdjsonAnalyzeOptions* options,
                                   ZeqNdjsonAnalysis* out);
ZEQ_API int32_t zeq_ndjson_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                                  int32_t count, const ZeqNdjsonImportOptions* options, ZeqImportReport* report);
ZEQ_API int32_t zeq_xlsx_analyze(ZeqDb* db, const char* path, const void* options, void* out);
ZEQ_API int32_t zeq_xlsx_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                                int32_t count, const void* options, ZeqImportReport* report);
/* XLSX export: one sheet per table or view (at most 64; count 0 or less:
 * every table and view of the database, the first 64 of them, a cut noted
 * in notes). Dates and times become serial numbers with a date format;
 * dates before 1900 and nanosecond date-times stay text (counted in notes).
 * The workbook is written under a fresh name and renamed over the path when
 * complete: a failure leaves no file and an existing one untouched. Sheets
 * hold at most 1,048,575 data rows. Without options: a header row, frozen,
 * colour rules applied, views included. */
typedef struct ZeqXlsxExportOptions {
  uint32_t version;          /* not read */
  uint32_t header;           /* non-zero: the column names as row 1 */
  const char* sheet_name;    /* the sheet's name when one source is exported; null or "" its own */
  uint32_t no_colors;        /* non-zero: colour rules are not applied */
  uint32_t no_frozen_header; /* non-zero: the header row is not frozen */
  uint32_t no_views;         /* non-zero: the automatic listing leaves views out */
  uint32_t pad0;
  ZeqLoaderProgress progress; /* stage "xlsx_export", every 256 rows; 0 stops */
  void* progress_user;
} ZeqXlsxExportOptions;

typedef struct ZeqXlsxExportReport {
  int64_t rows;      /* data rows over all sheets */
  int64_t tables;    /* sheets */
  int64_t notes;     /* values written as text, plus 1 for a listing cut at 64 */
  char message[256]; /* empty on success */
  uint8_t reserved[64];
} ZeqXlsxExportReport; /* 344 bytes */

ZEQ_API int32_t zeq_xlsx_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                const ZeqXlsxExportOptions* options, ZeqXlsxExportReport* report);
/* Exports of `count` tables or views named in `names`. */
ZEQ_API int32_t zeq_sqldump_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                   const void* options, void* report);
/* ---- HTML export -----------------------------------------------------------
 * One UTF-8 page: an inline style sheet, then per table or view a table with
 * its name as caption, the column names as header cells and one row per
 * row; number and id columns right-aligned (class "n"); a table's enabled
 * colour rules colour its cells through a style attribute. Every text is
 * written with " & < > as entities. The page goes to a fresh file beside
 * the path and replaces what is there only once it is whole: a failure
 * leaves an existing file as it was. A count of 0 or below exports every
 * table and (unless no_views) every view. */
typedef struct ZeqHtmlExportOptions {
  uint32_t version;           /* not read */
  uint32_t no_views;          /* non-zero: a full listing leaves views out */
  uint32_t no_colors;         /* non-zero: colour rules are not applied */
  uint32_t reserved0;         /* not read */
  ZeqLoaderProgress progress; /* stage "html_export", every 256 rows; 0 stops (-60001) */
  void* progress_user;
} ZeqHtmlExportOptions;

typedef struct ZeqHtmlExportReport {
  int64_t rows_written; /* over all sources */
  uint64_t sources_written;
  uint64_t notes;    /* names past the listing's limit */
  char message[256]; /* empty on success */
  uint8_t reserved[64];
} ZeqHtmlExportReport; /* 344 bytes */

ZEQ_API int32_t zeq_html_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                const ZeqHtmlExportOptions* options, ZeqHtmlExportReport* report);
/* ---- SQLite and SQL dump export ---------------------------------------------
 * zeq_sqlite_export writes tables, views (named "view_...") or, with count
 * 0, every table and view into a new SQLite 3 database file, one table each
 * (row ids 1, 2, ...; numbers as INTEGER or REAL in NUMERIC columns, bools
 * as 0 and 1, blobs as BLOB, everything else as TEXT). zeq_sqldump_export writes the same
 * as an SQL script (BEGIN TRANSACTION; CREATE TABLE and INSERT lines;
 * COMMIT;) and takes the same options and report. Both write a temporary
 * file beside the path and move it over the path only when it is complete:
 * a failure (-50002 "... write error", a cancel -60001, ...) leaves no file
 * and leaves a file that was at the path untouched. Options may be null. */
typedef struct ZeqSqliteExportOptions {
  uint32_t version;           /* not read */
  uint32_t no_views;          /* non-zero: a listing of everything skips views */
  ZeqLoaderProgress progress; /* "sqlite_export" / "sqldump_export", rows done every 256, total 0; 0 stops */
  void* progress_user;
} ZeqSqliteExportOptions;

typedef struct ZeqSqliteExportReport {
  int64_t rows;      /* over every source */
  int64_t tables;    /* sources written */
  int64_t notes;     /* names left out beyond 1,024; tables without columns; tables renamed zeq_<name> */
  char message[256]; /* a source that could not be opened; on success: empty, or what was renamed */
  uint8_t reserved[64];
} ZeqSqliteExportReport; /* 344 bytes */

ZEQ_API int32_t zeq_sqlite_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                  const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report);
/* ---- Directory export ------------------------------------------------------
 * One file per table or view in an existing folder, named after it (name
 * plus ".csv" or ".html"), and for HTML an index.html that links them.
 * Without overwrite the call refuses, before writing anything, when any
 * target exists (-10003 "N file(s) already exist in the folder (first:
 * ...)"). Names holding a slash or a backslash, and "." and "..", are
 * refused; each is first looked up as a table or view. With the index
 * page, a table named index is refused (its page would be the index).
 * Every file is written beside its name and moved over it once whole, so
 * a failure never destroys a file; files finished before a failure stay.
 * CSV files skip views. */
typedef struct ZeqDirExportOptions {
  uint32_t version;           /* not read */
  uint32_t format;            /* 0 CSV, 1 HTML; 2 and above refused */
  uint32_t no_views;          /* non-zero: a full listing leaves views out */
  uint32_t no_colors;         /* HTML: non-zero turns colour rules off */
  uint32_t no_index;          /* HTML: non-zero writes no index.html */
  uint32_t overwrite;         /* non-zero: existing targets are replaced */
  ZeqLoaderProgress progress; /* stage "dir_export", files done of the files to write */
  void* progress_user;
} ZeqDirExportOptions;

typedef struct ZeqDirExportReport {
  uint64_t files_written;
  uint64_t rows_written;  /* over all files */
  uint64_t views_skipped; /* CSV */
  uint64_t fallbacks;     /* CSV: blob cells written as hexadecimal; HTML: the pages' notes */
  char message[256];      /* empty on success */
  uint8_t reserved[64];
} ZeqDirExportReport; /* 352 bytes */

ZEQ_API int32_t zeq_dir_export(ZeqDb* db, const char* const* names, int32_t count, const char* folder,
                               const ZeqDirExportOptions* options, ZeqDirExportReport* report);
/* A table or view of another database file into a table of this one: the
 * source opened read-only, read through "from <name>" (a name beginning
 * "view_" is a view), every row one target row, in one transaction with
 * the target's creation. Link columns are never copied (their targets are
 * in the source database); values travel as text and are converted again.
 * options (a ZeqDbImportOptions, or null: create the target, policies 0)
 * and report (a ZeqDbImportReport, or null) are taken as these records. */
typedef struct ZeqDbImportOptions {
  uint32_t version;           /* must be 1 */
  uint32_t append;            /* non-zero: add rows to an existing target; 0: create it */
  uint32_t conflict_policy;   /* with append only: ZEQ_CONFLICT_*, 2 and 3 by the source's "id", 4 and 5 as 0 */
  int32_t bad_value_policy;   /* 0 stop, 1 skip the row, 2 store none, 3 keep the text */
  ZeqLoaderProgress progress; /* stage "zeq_import", rows done (total 0), every 256 rows */
  void* progress_user;
} ZeqDbImportOptions;

/* Zeroed first; on failure only message is set. */
typedef struct ZeqDbImportReport {
  uint64_t rows_read;
  uint64_t rows_written; /* inserted or rewritten */
  uint64_t rows_skipped; /* by the key-conflict or the bad-value policy */
  uint64_t bound_columns;
  uint64_t columns_left_out; /* link columns, and columns with no target column */
  uint64_t replaced_cells;   /* stored as none or as text by the bad-value policy */
  char message[256];
  uint8_t reserved[64];
} ZeqDbImportReport; /* 368 bytes */

ZEQ_API int32_t zeq_zeq_import(ZeqDb* db, const char* source_path, const char* source_name, const char* target,
                               const void* options, void* report);
/* ---- Query export ----------------------------------------------------------
 * One query into a file: format 0 CSV, 1 XLSX, 2 HTML, 3 SQL dump, 4 SQLite;
 * other formats -10001 "query export: unknown format". result_name labels
 * the result (null or empty: "result"); query_len below 0 runs to the NUL.
 * The report (may be null) is zeroed, then gets the exporter's counts and
 * message. */
typedef struct ZeqQueryExportReport {
  uint64_t rows_written;
  uint64_t fallbacks; /* CSV: blob cells written as hexadecimal; else the format's third count */
  char message[256];  /* the exporter's; empty on success */
  uint8_t reserved[64];
} ZeqQueryExportReport; /* 336 bytes */

ZEQ_API int32_t zeq_query_export(ZeqDb* db, int32_t format, const char* query, int32_t query_len,
                                 const char* result_name, const char* path, ZeqQueryExportReport* report);
/* The options of zeq_pg_import; without them the target must exist. mode
 * is the key-conflict policy ZEQ_CONFLICT_INSERT .. ZEQ_CONFLICT_SKIP_ID
 * (others refused with -10001). A value whose binary form cannot be decoded
 * (an infinite date or timestamp, an instant past the engine's range) or
 * that the column cannot take follows bad_value_policy. With no specs
 * (count below 1) the analysis's are taken. A failure while the COPY is
 * read rolls the import back and drops the connection: reconnect. */
typedef struct ZeqPgImportOptions {
  uint32_t create_if_missing;
  uint32_t must_be_new; /* an existing target refuses the import (-10003) */
  int32_t mode;
  int32_t bad_value_policy;   /* 0 stop, 1 skip the row, 2 store null, 3 keep the text */
  uint32_t text_widths;       /* 1: a text may not pass its column's size class */
  uint32_t null_clears;       /* 1: a null clears the cell, for specs that leave it to the import */
  ZeqLoaderProgress progress; /* stage "pg_import", rows read of the server's estimate */
  void* progress_user;
} ZeqPgImportOptions;

ZEQ_API int32_t zeq_pg_import(ZeqDb* db, ZeqPgConnection* connection, const char* schema, const char* table,
                              const char* target, const ZeqColumnSpec* specs, int32_t count, const void* options,
                              ZeqImportReport* report);

/* Rewrites the name in buf (capacity cap, at least 8) into a legal column
 * name in place: 1 when it was rewritten, 0 when it was legal already,
 * -10001 for a null buffer or a smaller capacity (the buffer untouched). */
ZEQ_API int32_t zeq_loader_legalize_name(char* buf, int32_t cap);

/* The names of the handle's last import as it stored them, so that a user
 * can find the table and the columns: the target's stored name (legalised
 * and folded to small letters, or the existing table's own spelling),
 * whether it existed before, and each column whose source name was changed,
 * with the source's name (cut to 64 bytes) and the stored one. A column
 * renamed by the analysis whose specs the import was given is listed too.
 * reason: 1 rewritten into a legal, distinct name; 2 a source column named
 * id that cannot give the row ids (not a number, or its values repeat or
 * are missing): it is kept under the stored name and a new id column
 * numbers the rows. Filled by every import and analysis of the handle,
 * whatever their outcome; 0, or -10001 for a null argument. */
typedef struct ZeqImportRename {
  char source[65];
  char stored[65];
  uint8_t reason;
  uint8_t pad0;
  int32_t source_column;
} ZeqImportRename;

typedef struct ZeqImportNames {
  char table[65];
  uint8_t existed;
  uint8_t pad0[2];
  uint32_t count;
  ZeqImportRename columns[64];
} ZeqImportNames;

ZEQ_API int32_t zeq_import_names(ZeqDb* db, ZeqImportNames* out);

/* Postgres connections. zeq_pg_last_error answers the connection's last
 * error code (positive, 0 none) and copies its message bounded into buf;
 * without a connection it copies "pg: null connection handle" and answers
 * -10001.
 *
 * TLS with verify-full checks the server's certificate against the host name
 * through its DNS subjectAltNames only: a host given as an IP address literal
 * (IPv4 or IPv6) never verifies, so name the server by its DNS name. The
 * client speaks TLS 1.3 only, with TLS_AES_128_GCM_SHA256 and an X25519 or
 * secp256r1 key exchange. */
typedef struct ZeqPgConnectParams {
  uint32_t version;           /* must be 1 */
  const char* host;           /* name or address; not empty */
  uint16_t port;              /* 0: 5432 */
  const char* database;       /* not empty */
  const char* user;           /* not empty */
  const char* password;       /* may be null when the server asks for none */
  int32_t sslmode;            /* 1 disable, 2 require, 3 verify-full; any other value is require */
  int32_t connect_timeout_ms; /* 0 or less: no limit */
  const char* root_cert;      /* PEM or DER root CA file; null or empty: the trusted roots */
} ZeqPgConnectParams;

/* Authentication is SCRAM-SHA-256 (no channel binding) or, only over TLS
 * with sslmode 3 (verify-full), a server's cleartext `password` method; md5
 * is refused. The password goes into SCRAM as its bytes, without SASLprep: a
 * password with non-ASCII characters that SASLprep would change (for example
 * one not in Unicode normal form KC) fails to authenticate against a server
 * that applied it. With sslmode 3 nothing derived from the password is sent
 * before the server's certificate has verified. */
ZEQ_API int32_t zeq_pg_connect(const ZeqPgConnectParams* params, ZeqPgConnection** out_connection, char* error_buffer,
                               int32_t error_capacity);
ZEQ_API void zeq_pg_disconnect(ZeqPgConnection* connection);
ZEQ_API int32_t zeq_pg_last_error(ZeqPgConnection* connection, char* buf, int32_t cap);
ZEQ_API int32_t zeq_pg_server_version(ZeqPgConnection* connection, char* buf, int32_t cap);
/* The catalog of a connected server. zeq_pg_list_schemas fills a
 * ZeqPgSchemaList: the schemas the user may use, "public" first, without
 * pg_* and information_schema, at most 128. zeq_pg_list_tables fills a
 * ZeqPgTableList with the tables, partitioned tables, views and
 * materialized views of one schema that the user may read, by name.
 * zeq_pg_analyze fills a ZeqPgAnalysis with the default column specs of
 * one table (reserved is not read). Names longer than 64 bytes are cut.
 * A failure answers the negated code; zeq_pg_last_error tells why. */
typedef struct ZeqPgSchemaList {
  int32_t count;
  char names[128][65];
  uint8_t reserved[32];
} ZeqPgSchemaList; /* 8,356 bytes */

typedef struct ZeqPgTableList {
  int32_t count;
  char names[1024][65];
  int64_t row_estimates[1024]; /* the server's estimate; -1 none */
  char kinds[1024];            /* 'r' table, 'p' partitioned table, 'v' view, 'm' materialized view */
  int32_t truncated;           /* 1: more than 1024 came */
  uint8_t reserved[64];
} ZeqPgTableList; /* 75,856 bytes */

/* specs[i] belongs to source_types[i] (the server's type text, or
 * "(timezone)" for a zone companion) and samples[i] (the first row's value
 * as text, at most 47 bytes). A timestamptz or timetz column gets a
 * companion spec, not included, for its zone; a bytea column's spec is not
 * included. row_estimate is the server's, -1 when it gives none. */
typedef struct ZeqPgAnalysis {
  uint32_t spec_count;
  int64_t row_estimate;
  ZeqColumnSpec specs[64];
  char source_types[64][24];
  char samples[64][48];
  uint8_t reserved[64];
} ZeqPgAnalysis; /* 19,792 bytes */

ZEQ_API int32_t zeq_pg_list_schemas(ZeqPgConnection* connection, void* out);
ZEQ_API int32_t zeq_pg_list_tables(ZeqPgConnection* connection, const char* schema, void* out);
ZEQ_API int32_t zeq_pg_analyze(ZeqPgConnection* connection, const char* schema, const char* table, const void* reserved,
                               void* out);

/* ---- SQLite files ----------------------------------------------------------
 * zeq_sqlite_list_tables, zeq_sqlite_analyze and zeq_sqlite_import read
 * SQLite 3 database files with the engine's own reader; no SQLite library
 * is involved. The file is opened read-only and no lock is taken on it or on
 * its sidecars: a non-empty "-wal" sidecar (commits not yet checkpointed)
 * refuses the file with -10007, a hot "-journal" (an interrupted writer)
 * with -30002; anything else that is not a SQLite 3 file is -13201, and a
 * damaged one -70001. WITHOUT ROWID tables and virtual generated columns
 * are refused with -80001.
 *
 * POSIX hazard: closing any descriptor of a file drops every classic fcntl
 * lock the process holds on that file. The SQLite library locks that way, so
 * a host that holds the same file open through the SQLite library loses its
 * locks whenever one of these calls closes the file. Each call opens the
 * file once and closes it once at its end (an import keeps it open for its
 * whole run); a host with its own SQLite connection to the file should not
 * rely on its locks across these calls.
 *
 * The table list: at most 1024 names, in the file's schema order; the
 * file's internal tables (names beginning "sqlite_"), views and indexes are
 * left out. */
typedef struct ZeqSqliteTableList {
  uint32_t table_count;
  char names[1024][65];
  uint32_t more_tables; /* 1: the file holds more than 1024 tables */
  uint8_t reserved[60];
} ZeqSqliteTableList; /* 66,628 bytes */

/* The analysis of one table: one column spec per source column, in source
 * order, each followed by its zone companion where the column's date-times
 * carry offsets. A companion has type 5, include 0 (offered, not taken),
 * the base column's source index, and in its ZeqColumnSpec's reserved bytes
 * (from byte 204 of the record, little-endian 32-bit) the zone role 2 and the zone
 * kind 2; its base spec holds the zone role 1 and the zone kind 2; offset
 * 216 of the companion holds the base column's index. row_count is the
 * table's row count when the sample reached its end, else -1. */
typedef struct ZeqSqliteAnalysis {
  uint32_t spec_count;
  int64_t row_count;
  uint8_t wal_flag;      /* the file's header says write-ahead-log mode */
  int32_t row_id_column; /* the source column that holds the row id, -1 none */
  ZeqColumnSpec specs[64];
  char declared_types[64][24]; /* first word of each declared type; "(timezone)" for a companion */
  char samples[64][48];        /* the first non-null sampled value as text */
  uint8_t reserved[64];
} ZeqSqliteAnalysis; /* 19,800 bytes */

typedef struct ZeqSqliteAnalyzeOptions {
  int32_t sample_rows; /* 1 or more: rows sampled; else 100 */
} ZeqSqliteAnalyzeOptions;

/* The options of zeq_sqlite_import; without them the target must exist.
 * mode is the key-conflict policy (ZEQ_CONFLICT_*). With no specs (count
 * below 1) the analysis's are taken; a source column named id becomes the
 * new target's ids only when every value is an integer from 1 to 2^53 - 1
 * (else it is renamed and the table gets its own ids). */
typedef struct ZeqSqliteImportOptions {
  uint32_t create_if_missing;
  uint32_t must_be_new; /* an existing target refuses the import (-10003) */
  int32_t mode;
  int32_t bad_value_policy; /* 0 stop, 1 skip the row, 2 store null, 3 keep the text */
  uint32_t null_clears;     /* 1: a null clears the cell, for specs that leave it to the import */
  ZeqLoaderProgress progress;
  void* progress_user;
} ZeqSqliteImportOptions;

/* XLSX workbooks. One sheet is read: by name, else by index (negative: the
 * first sheet). header_mode: negative detects a header row, 0 none, positive
 * takes the first row as the header. zeq_xlsx_analyze fills a
 * ZeqXlsxAnalysis (options may be null); zeq_xlsx_import takes a
 * ZeqXlsxImportOptions or null (the target must then exist). */
typedef struct ZeqXlsxAnalyzeOptions {
  uint32_t version; /* not read */
  const char* sheet_name;
  int32_t sheet_index;
  int32_t header_mode;
  int32_t sample_rows; /* below 1: 100 */
} ZeqXlsxAnalyzeOptions;

typedef struct ZeqXlsxAnalysis {
  uint32_t sheet_count;
  uint32_t sheets_beyond_limit; /* sheets past the first 64, not named here */
  char sheet_names[64][65];
  int32_t chosen_sheet;
  uint8_t date1904;
  uint8_t header_present;
  int64_t declared_rows; /* data rows; -1 when they could not be counted */
  uint32_t column_count;
  uint32_t dropped_cells;
  ZeqColumnSpec specs[64];
  char samples[64][48];
  uint8_t reserved[72];
} ZeqXlsxAnalysis;

typedef struct ZeqXlsxImportOptions {
  uint32_t version; /* not read */
  const char* sheet_name;
  int32_t sheet_index;
  int32_t header_mode;
  int32_t create_if_missing;
  int32_t fail_if_exists;
  uint32_t conflict_policy; /* ZEQ_CONFLICT_INSERT to ZEQ_CONFLICT_SKIP_ID; by key refused */
  int32_t bad_value_policy;
  int32_t strict;       /* 1: a text longer than its column fails instead of widening it */
  int32_t empty_clears; /* 1: an empty cell clears the cell of an updated row */
  ZeqLoaderProgress progress;
  void* progress_user;
} ZeqXlsxImportOptions;

/* ---- end of loaders ------------------------------------------------------- */

/* ---- Rights registry ------------------------------------------------------
 * Users, groups, memberships, grants, credentials and sign-ins of a
 * workspace, kept in five system tables of a database (_groups, _users,
 * _credentials, _grants, _signins). Ids are row ids. Writes return 0, a
 * count or a new id, reads as their comment says; failures are the negated
 * code. Every write is one unit: outside a batch it is committed or, failing,
 * rolled back whole; inside a batch a failure that changed anything sets the
 * batch's sticky abort. Every write makes the five tables when they are
 * missing. Names (users, groups) are 1 to ZEQ_AUTH_NAME_MAX bytes of UTF-8,
 * unique per table ignoring case; a grant's database name is 0 and its table
 * name 1 to ZEQ_AUTH_NAME_MAX bytes. Flags given as int32_t count as true when
 * not zero. The tables hold password records and key digests: every write
 * first makes the database file owner-only (its group and other bits cleared;
 * -50002 when that cannot be done), and no export carries them. */
#define ZEQ_AUTH_NAME_MAX 64

/* Makes the five tables when missing. */
ZEQ_API int32_t zeq_auth_ensure(ZeqDb* db);
/* Ensures the tables and sets the database's registry switch (kept in the
 * file header; never cleared). */
ZEQ_API int32_t zeq_auth_enable(ZeqDb* db);
/* 1 when the switch is set, 0 when not. */
ZEQ_API int32_t zeq_auth_is_enabled(ZeqDb* db);

/* The new id; -10003 for a name taken (ignoring case). */
ZEQ_API int64_t zeq_auth_add_user(ZeqDb* db, const char* name, int32_t is_root);
ZEQ_API int64_t zeq_auth_add_group(ZeqDb* db, const char* name, int32_t can_create_table);
/* -10002 without the user or group, -10003 when the user is a member already. */
ZEQ_API int32_t zeq_auth_add_member(ZeqDb* db, int64_t user_id, int64_t group_id);
/* -10002 when the user is no member of the group. */
ZEQ_API int32_t zeq_auth_remove_member(ZeqDb* db, int64_t user_id, int64_t group_id);
/* Disabling the last enabled root user is -10007. */
ZEQ_API int32_t zeq_auth_set_disabled(ZeqDb* db, int64_t user_id, int32_t disabled);
/* With the user's credentials, sign-ins and memberships; deleting the last
 * enabled root user is -10007. */
ZEQ_API int32_t zeq_auth_delete_user(ZeqDb* db, int64_t user_id);
/* With the group's grants and memberships; its members stay. */
ZEQ_API int32_t zeq_auth_delete_group(ZeqDb* db, int64_t group_id);

/* Listing rows: texts are NUL-ended and, like the row, valid only during the
 * callback; a missing link is -1, a missing time 0 (times in Unix seconds). */
typedef struct ZeqAuthGrantRow {
  uint64_t id;
  int64_t group_id;
  const char* group_name; /* empty when the group is gone */
  const char* database;   /* "" the registry's own database, "*" every one */
  const char* table_name; /* "*" every table */
  int32_t can_read;
  int32_t can_write;
  int32_t can_schema;
  int32_t suspended;
  const char* why_suspended;
} ZeqAuthGrantRow;

typedef struct ZeqAuthUserRow {
  uint64_t id;
  const char* name;
  int32_t is_root;
  int32_t disabled;
  const char* groups; /* the group names joined by ", ", at most 508 bytes of whole names */
} ZeqAuthUserRow;

typedef struct ZeqAuthGroupRow {
  uint64_t id;
  const char* name;
  int32_t can_create_table;
} ZeqAuthGroupRow;

typedef struct ZeqAuthCredentialRow {
  uint64_t id;
  int64_t user_id;
  const char* method;
  const uint8_t* material;
  uint32_t material_length; /* 0 when the cell is absent or unreadable */
  int32_t disabled;
  const char* label;
} ZeqAuthCredentialRow;

typedef struct ZeqAuthSigninRow {
  uint64_t id;
  int64_t user_id;
  const char* user_name;
  const char* client_id;
  const char* client_name;
  const char* scope;
  const char* resource;
  const char* token_hash;
  const char* previous_hash;
  int64_t created_at;
  int64_t used_at;
  int64_t expires_at;
  int32_t revoked;
  const char* why_revoked;
} ZeqAuthSigninRow;

/* Callbacks answer non-zero to go on, 0 to stop (the listing then returns 0). */
typedef int32_t (*ZeqAuthGrantCallback)(void* user, const ZeqAuthGrantRow* row);
typedef int32_t (*ZeqAuthUserCallback)(void* user, const ZeqAuthUserRow* row);
typedef int32_t (*ZeqAuthGroupCallback)(void* user, const ZeqAuthGroupRow* row);
typedef int32_t (*ZeqAuthCredentialCallback)(void* user, const ZeqAuthCredentialRow* row);
typedef int32_t (*ZeqAuthSigninCallback)(void* user, const ZeqAuthSigninRow* row);

/* Every row in id order (deleted ids leave gaps); 0 when the table is missing. */
ZEQ_API int32_t zeq_auth_grants(ZeqDb* db, ZeqAuthGrantCallback callback, void* user);
ZEQ_API int32_t zeq_auth_users(ZeqDb* db, ZeqAuthUserCallback callback, void* user);
ZEQ_API int32_t zeq_auth_groups(ZeqDb* db, ZeqAuthGroupCallback callback, void* user);
ZEQ_API int32_t zeq_auth_credentials(ZeqDb* db, ZeqAuthCredentialCallback callback, void* user);
ZEQ_API int32_t zeq_auth_signins(ZeqDb* db, ZeqAuthSigninCallback callback, void* user);

/* Rights registry: grants, credentials, sign-ins and access. */

/* What a user may do on a table of a database, as zeq_auth_access fills it
   (32 bytes). Flags are 0 or 1. active: the user exists and is not disabled;
   root: an active root, who may do everything. can_create_tables comes from
   a group that may create tables and holds a live grant on the database;
   create_group is that group, -1 when none (also for a root). */
typedef struct ZeqAuthAccess {
  int32_t active;
  int32_t root;
  int32_t can_read;
  int32_t can_write;
  int32_t can_schema;
  int32_t can_create_tables;
  int64_t create_group;
} ZeqAuthAccess;

/* Grants: one a group per (database, table), names compared ignoring letter
   case; database null or "" is this database, "*" every database; table
   "*" every table. Write and schema each include read. The new grant's id. */
ZEQ_API int64_t zeq_auth_grant(ZeqDb* db, int64_t group_id, const char* database, const char* table, int32_t read,
                               int32_t write, int32_t schema);
ZEQ_API int32_t zeq_auth_revoke(ZeqDb* db, int64_t grant_id);
/* A suspended grant gives nothing until resumed; the reason (at most 128
   bytes, cut on a character boundary) is kept while suspended, cleared on
   resuming. */
ZEQ_API int32_t zeq_auth_suspend(ZeqDb* db, int64_t grant_id, int32_t suspended, const char* reason);
/* The grants on a table that was renamed (operation 0, text: the new name),
   dropped (1), copied (2, text: the copy's name; the copies keep their
   suspension and reason) or is to be suspended (3, text: the reason). The
   number of grants changed. This database's own table changes do it
   themselves. */
ZEQ_API int64_t zeq_auth_table_changed(ZeqDb* db, const char* database, const char* table, uint32_t operation,
                                       const char* text);

/* Credentials (sign-in methods) of a user. method: 0 api_key, 1 ed25519,
   2 oauth, 3 password, 4 es256, 5 passkey, 6 invite. material: 1 to 4094
   bytes, stored as given (only digests and public keys belong there); a
   (method, material) pair is held once over all users. label: at most 128
   bytes or null. The new credential's id. */
ZEQ_API int64_t zeq_auth_add_credential(ZeqDb* db, int64_t user_id, uint32_t method, const void* material,
                                        int32_t length, const char* label);
/* -10003 when another credential of the same method holds these bytes. */
ZEQ_API int32_t zeq_auth_set_material(ZeqDb* db, int64_t credential_id, const void* material, int32_t length);
ZEQ_API int32_t zeq_auth_set_credential_disabled(ZeqDb* db, int64_t credential_id, int32_t disabled);
ZEQ_API int32_t zeq_auth_delete_credential(ZeqDb* db, int64_t credential_id);

/* Sign-ins: the digest of a client's token for a user, live until revoked
   or expired (Unix seconds). Adding one deletes rows over for 30 days or
   more, ends the user's live sign-ins of the same client (ASCII letter case
   ignored) and keeps the user at 20 live ones by ending those unused
   longest; a refused call changes nothing. client_id: 1 to 1024 bytes;
   token_hash: 1 to 128 bytes; resource at most 1024 bytes; client_name and
   scope are cut to 128 bytes. The new sign-in's id. */
ZEQ_API int64_t zeq_auth_add_signin(ZeqDb* db, int64_t user_id, const char* client_id, const char* client_name,
                                    const char* scope, const char* resource, const char* token_hash, int64_t expires);
/* The current hash becomes the previous one; last used is now. */
ZEQ_API int32_t zeq_auth_rotate_signin(ZeqDb* db, int64_t signin_id, const char* token_hash, int64_t expires);
ZEQ_API int32_t zeq_auth_revoke_signin(ZeqDb* db, int64_t signin_id, const char* reason);

/* The id of the user (kind 0) or group (kind 1) of that name, compared
   ignoring letter case; -10002 when there is none (the last error stays as
   it was). */
ZEQ_API int64_t zeq_auth_find(ZeqDb* db, uint32_t kind, const char* name);
/* What the user may do on the table of the database (table null or "": the
   database alone; table rights are then 0). A missing or disabled user gets
   all 0 and 0 is returned; on failure *out is all 0 with create_group -1. */
ZEQ_API int32_t zeq_auth_access(ZeqDb* db, int64_t user_id, const char* database, const char* table,
                                ZeqAuthAccess* out);

/* ---- end of rights registry ---------------------------------------------- */

/* ---- Credential texts: passwords -------------------------------------------
 * The record a password is kept as in the rights registry, the material of a
 * credential of method 3: "pbkdf2-sha256$i=<iterations>$<salt>$<key>" in
 * Base64, the key derived by PBKDF2-SHA-256 from the password and a fresh
 * 16-byte salt of the system's generator. The password itself is kept
 * nowhere. The record is written NUL-ended into out (at most 127 characters);
 * answers its length, -10001 for a null password or out, a length or
 * iterations of 0 or a capacity below 128, and -10007 (out empty) when the
 * system gives no random bytes. Any thread; no handle. */
ZEQ_API int32_t zeq_password_record(const void* password, uint32_t length, uint32_t iterations, char* out,
                                    int32_t capacity);

/* ---- end of credential texts: passwords ---------------------------------- */

/* ---- Credential texts: agent keys and invitations ---------------------------
 * The texts a rights registry keeps as the material of an agent's key or of
 * a passkey invitation, their readers, and the encoding and curve check a
 * client needs to make them. Only digests of secrets and public keys ever go
 * into a text. No handle and no last error; any thread.
 *
 * The makers write the text NUL-ended and answer its length, or a negated
 * code: -10001 for a missing pointer or an argument of the wrong form (a
 * client id holding "$", a key of another length), -10009 (an empty text
 * left) when the text and its NUL do not fit. */

/* The unpadded base64url form of the bytes, NUL-ended: the characters
   written. */
ZEQ_API int64_t zeq_base64url_encode(const void* bytes, uint64_t length, char* out, uint64_t capacity);
/* Canonical unpadded base64url only ("-" and "_", no "=", no bits left
   over): the bytes written, or -10001 for other text or when more than
   capacity bytes would come out. */
ZEQ_API int64_t zeq_base64url_decode(const char* text, uint64_t length, uint8_t* out, uint64_t capacity);

/* "zeq-client$id=<client id>$scope=<scope>$secret=sha256:<64 hex digits>"
   with the scope "zeq.read zeq.write" when may_write, else "zeq.read", and
   the digest of the secret's bytes as handed to the agent. */
ZEQ_API int32_t zeq_agent_secret_record(const char* client_id, int32_t may_write, const char* secret,
                                        uint32_t secret_length, char* out, uint32_t capacity);
/* "zeq-client$id=<client id>$scope=<scope>$key=<key, base64url>" for a
   32-byte Ed25519 key or a 65-byte uncompressed P-256 point (the byte 4, x
   and y); the point is not checked against the curve here. */
ZEQ_API int32_t zeq_agent_key_text(const char* client_id, int32_t may_write, const uint8_t* key, uint32_t key_length,
                                   char* out, uint32_t capacity);
/* "zeq-invite$until=<Unix seconds>$secret=sha256:<64 hex digits>". */
ZEQ_API int32_t zeq_invite_record(int64_t expires_at, const char* secret, uint32_t secret_length, char* out,
                                  uint32_t capacity);

/* What an agent's stored key text holds (40 bytes). */
typedef struct ZeqAgentKey {
  char client_id[28]; /* NUL-ended */
  uint8_t may_write;  /* the scope includes zeq.write */
  uint8_t has_secret; /* a secret's digest */
  uint8_t reserved[6];
  uint32_t key_length; /* 0 (a secret), 32 (Ed25519) or 65 (P-256) */
} ZeqAgentKey;

/* 1 when the material is an agent's key text, filling *out; 0 for anything
   else (and *out all 0). */
ZEQ_API int32_t zeq_agent_key_parse(const void* material, uint32_t length, ZeqAgentKey* out);
/* 1 when the material is a passkey's text, giving its COSE algorithm (-7
   ES256, -8 EdDSA, other numbers RS256) and signature count; 0 (and both 0)
   for anything else. Either pointer may be null. */
ZEQ_API int32_t zeq_passkey_parse(const void* material, uint32_t length, int32_t* algorithm, uint64_t* sign_count);
/* 1 when (x, y), 32 big-endian bytes each, is a point of P-256 (each below
   the field prime, on the curve), else 0. */
ZEQ_API int32_t zeq_p256_point_on_curve(const uint8_t* x, const uint8_t* y);
/* The public key of a JSON Web Key text (a byte-order mark skipped): an
   Ed25519 key (kty "OKP", crv "Ed25519", x) or a P-256 point (kty "EC", crv
   "P-256", x and y on the curve), each coordinate canonical unpadded
   base64url of 32 bytes; the names and the kty and crv texts as written, no
   escapes. key (65 bytes of room) gets the key as the rights registry keeps
   it: Ed25519's 32 bytes, or the byte 4, x and y. Answers the key's length
   (32 or 65); 0 for a refused text, with *reason (may be null): 1 not a JSON
   object, 2 a private key (a member "d"), 3 x and y not a P-256 point, 4 x
   not an Ed25519 key, 5 neither kind; -10001 for a missing pointer. */
ZEQ_API int32_t zeq_jwk_public_key(const void* text, uint32_t length, uint8_t* key, int32_t* reason);

/* ---- end of credential texts: agent keys and invitations ---------------- */

/* ---- Statistics introspection -----------------------------------------------
 *
 * JSON documents of what the statistics know, each written NUL-ended into
 * the caller's buffer. Each answers the document's length, or a negated
 * code: -10001 for a handle that is not open, a null buffer or a capacity
 * below 2; -10009 (an empty text left) when the document and its NUL do not
 * fit. Shares are fixed-point numbers; a share never measured is null.
 *
 * zeq_table_stats_json: one table read whole (every result column's values,
 * nones, empties, distinct-value estimate, minimum and maximum) with its
 * index marks, page pruning, value filters, data profiles, workload
 * counters, query forms and link profiles. "built" tells whether it was
 * read: a table of more than 16 data pages is read only once its statistics
 * are built (zeq_stats_refresh, or a query's build); until then "built" is
 * false, "basis" "unknown", rows and pages come from the catalog and the
 * counts and bounds are null. Takes the handle's lock
 * exclusively: -10007 from inside a callback of a read of the same handle;
 * -10001 for a null table name, -11301 for an unknown table; datetimes are
 * written in the handle's zone. The read is not recorded as a query form.
 * zeq_query_forms_json: {"forms": [...]}, every recorded query form, most
 * runs first; empty without statistics. Takes the lock shared.
 * zeq_stats_estimate_json: the rows one query (length below 0: NUL-ended)
 * is expected to keep, planned but not run: {"table", "rows_total",
 * "rows_estimate", "share", "arms": [{"column", "op", "basis", "share"}]},
 * one arm per elementary condition of the where stages on the source table.
 * -10001 for a null text or a text that is not one resolvable query, -11301
 * for a query not read from a table; no message is stored. Takes the lock
 * shared. */
ZEQ_API int64_t zeq_table_stats_json(ZeqDb* db, const char* table, char* out, int32_t capacity);
/* zeq_table_stats_json that also gives the document's "built" as 1 or 0 in
 * *built (may be null; 0 on failure). */
ZEQ_API int64_t zeq_table_stats_json_ex(ZeqDb* db, const char* table, char* out, int32_t capacity, int32_t* built);
ZEQ_API int64_t zeq_query_forms_json(ZeqDb* db, char* out, int32_t capacity);
ZEQ_API int64_t zeq_stats_estimate_json(ZeqDb* db, const char* text, int32_t length, char* out, int32_t capacity);

/* ---- end of statistics introspection ------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ZEQ_H */
