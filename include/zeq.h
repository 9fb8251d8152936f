/* zeq: the exported C interface of the zeq database engine.
 *
 * Every function returns 0 or a non-negative count on success and a negated
 * error code on failure, unless its comment says otherwise. Functions that
 * return an object return null on failure. Callable from any thread.
 */
#ifndef ZEQ_H
#define ZEQ_H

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
/* 0 = no limit. Overrides ZEQ_MEMORY_LIMIT and the default. */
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
 * zeq_decimal_from_parts: (-1)^sign x coefficient x 10^exponent, rounded half to
 * even; only the lowest bit of sign counts; too large gives infinity, too small
 * zero. zeq_decimal64_to_double: the nearest double (every zero is +0.0).
 * zeq_decimal_from_double: the shortest decimal of at most 16 digits that reads
 * back as the double, else the double rounded to 16 digits; -0.0 gives +0. */
ZEQ_API uint64_t zeq_decimal_from_parts(int sign, uint64_t coefficient, int32_t exponent);
ZEQ_API double zeq_decimal64_to_double(uint64_t number);
ZEQ_API uint64_t zeq_decimal_from_double(double value);

/* ---- Handles: create, open, close, errors, batches, info ------------------ */

/* An open database. Reads may run from several threads at once; writes of
 * one handle, of handles on one file and of processes on one file are kept
 * apart (the write gate). zeq_close must not race any other call on it. */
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

/* Process-wide; 0 (the start value) waits without end. */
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

#ifdef __cplusplus
}
#endif

#endif /* ZEQ_H */
