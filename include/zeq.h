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

#ifdef __cplusplus
}
#endif

#endif /* ZEQ_H */
