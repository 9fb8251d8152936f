/* The memory budget as a host drives it through libzeq.so. Returns 0 when
 * every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

/* Keeps what the refusal callback last reported. The count only goes up, so a check notes it first
   and compares the difference; the other two fields are overwritten by each call and describe the
   latest refusal heard. */
struct Heard {
  int calls;
  uint64_t requested;
  ZeqMemoryInfo info;
};

/* Copies the record by value into the struct behind user, so a check can read it after the
   callback has returned. */
static void on_refusal(void* user, const ZeqMemoryInfo* info, uint64_t requested) {
  struct Heard* heard = (struct Heard*)user;
  heard->calls++;
  heard->requested = requested;
  heard->info = *info;
}

/* Fills the record with 0xFF bytes before the call, so a field the library left unwritten would
   show as a huge number and not as a believable zero. */
static ZeqMemoryInfo info_now(void) {
  ZeqMemoryInfo info;
  memset(&info, 0xFF, sizeof(info));
  CHECK(zeq_memory_info(&info) == 0);
  return info;
}

/* Sleeps until the wall clock enters its next second. */
static void wait_for_next_second(void) {
  /* Polls in steps of 5 ms. Returning just after a second begins leaves the caller nearly a full
     second, so the calls that follow fall within the same one. */
  time_t start = time(NULL);
  while (time(NULL) == start) {
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

/* Has to be the first check in main, since any earlier call into the library could run its set-up
   before the variable is in place. */
static void check_first_init_with_bad_variable(struct Heard* heard) {
  /* Nothing has run the set-up yet: the variable is read now, and not a size. */
  setenv("ZEQ_MEMORY_LIMIT", "512 m", 1);
  zeq_set_memory_callback(on_refusal, heard);
  ZeqMemoryInfo info = info_now();
  /* The unreadable size is reported through the source number alone; the limit itself stays 0,
     which is also the value the other checks set to lift a limit. */
  CHECK(info.limit_source == 4);
  CHECK(info.limit == 0);
  CHECK(zeq_memory_limit() == 0);
  /* A later host limit takes over. */
  zeq_set_memory_limit(0);
  CHECK(info_now().limit_source == 3);
}

/* The limit is inclusive and counts the requested bytes exactly. With 5000 bytes in use the limit
   becomes 6000: a block of 1000 fits to the last byte, and one more byte is refused. */
static void check_exact_limit(struct Heard* heard) {
  uint64_t base = info_now().in_use;
  uint64_t refusals = info_now().refusals;
  /* The limit covers the total in use, not the room left, so the bytes already held are added. */
  zeq_set_memory_limit(base + 1000);
  CHECK(zeq_memory_limit() == base + 1000);
  void* block = zeq_mem_alloc(1000);
  CHECK(block != NULL);
  CHECK(info_now().in_use == base + 1000);
  /* The callback is heard once per second; a fresh second makes sure that an earlier refusal
     cannot silence this one. */
  wait_for_next_second();
  int calls = heard->calls;
  CHECK(zeq_mem_alloc(1) == NULL);
  ZeqMemoryInfo info = info_now();
  /* A refusal is counted but charges nothing: the bytes in use stay where they were. */
  CHECK(info.refusals == refusals + 1);
  CHECK(info.in_use == base + 1000);
  CHECK(heard->calls == calls + 1);
  CHECK(heard->requested == 1);
  CHECK(heard->info.limit == base + 1000);
  CHECK(heard->info.refusals == refusals + 1);
  zeq_mem_free(block);
  CHECK(info_now().in_use == base);
  zeq_set_memory_limit(0);
}

/* Two refusals in one second give one call, and it carries the first request: 200 is heard, 300 is
   not. In the next second 400 is heard, so the total rises by two for three refusals. */
static void check_callback_once_per_second(struct Heard* heard) {
  uint64_t base = info_now().in_use;
  zeq_set_memory_limit(base + 100);
  wait_for_next_second();
  int calls = heard->calls;
  CHECK(zeq_mem_alloc(200) == NULL);
  CHECK(zeq_mem_alloc(300) == NULL);
  CHECK(heard->calls == calls + 1);
  CHECK(heard->requested == 200);
  wait_for_next_second();
  CHECK(zeq_mem_alloc(400) == NULL);
  CHECK(heard->calls == calls + 2);
  CHECK(heard->requested == 400);
  /* Without a callback nothing is heard, and the refusal still counts. */
  zeq_set_memory_callback(NULL, NULL);
  /* Starts a new second, so that the silence below comes from the missing callback and not from
     the once-per-second rule. */
  wait_for_next_second();
  uint64_t refusals = info_now().refusals;
  CHECK(zeq_mem_alloc(500) == NULL);
  CHECK(heard->calls == calls + 2);
  CHECK(info_now().refusals == refusals + 1);
  zeq_set_memory_callback(on_refusal, heard);
  zeq_set_memory_limit(0);
}

/* The requests run from 0 to 90 bytes, so the zero-byte one must also give a non-null block that
   counts as live and needs freeing. */
static void check_live_blocks(void) {
  uint64_t live = info_now().live_blocks;
  CHECK(live < ((uint64_t)1 << 48)); /* a negative count would show as a huge one */
  void* blocks[10];
  for (int i = 0; i < 10; ++i) {
    blocks[i] = zeq_mem_alloc((uint64_t)i * 10);
    CHECK(blocks[i] != NULL);
  }
  CHECK(info_now().live_blocks == live + 10);
  for (int i = 0; i < 10; ++i) zeq_mem_free(blocks[i]);
  /* Freeing null through either function must leave the count alone; a decrement here would make
     it one too low. */
  zeq_mem_free(NULL);
  zeq_scan_free(NULL);
  CHECK(info_now().live_blocks == live);
  void* scanned = zeq_mem_alloc(64);
  /* A block from zeq_mem_alloc may also be released by zeq_scan_free, and the count returns to its
     start. */
  zeq_scan_free(scanned);
  CHECK(info_now().live_blocks == live);
}

/* Follows one block through 8, 100 and 2 bytes under a limit of 100 above the starting use. */
static void check_realloc(void) {
  uint64_t base = info_now().in_use;
  char* block = (char*)zeq_mem_realloc(NULL, 8);
  CHECK(block != NULL);
  if (block == NULL) return;
  memcpy(block, "abcdefgh", 8);
  CHECK(info_now().in_use == base + 8);
  zeq_set_memory_limit(base + 100);
  /* A refused resize leaves the old block valid, with its contents and its charge of 8 bytes. */
  CHECK(zeq_mem_realloc(block, 101) == NULL);
  CHECK(memcmp(block, "abcdefgh", 8) == 0);
  CHECK(info_now().in_use == base + 8);
  /* Growing to 100 is charged as the new size replacing the old. Counting both would give 108 and
     break the limit of 100. */
  char* grown = (char*)zeq_mem_realloc(block, 100);
  CHECK(grown != NULL);
  /* The pointer is replaced only on success, because after a refusal the old block is still the
     one to free. */
  if (grown != NULL) block = grown;
  CHECK(memcmp(block, "abcdefgh", 8) == 0);
  zeq_set_memory_limit(base + 100); /* spent to the last byte */
  /* Shrinking must work with no budget left, and it gives back 98 bytes. */
  char* shrunk = (char*)zeq_mem_realloc(block, 2);
  CHECK(shrunk != NULL);
  if (shrunk != NULL) block = shrunk;
  CHECK(memcmp(block, "ab", 2) == 0);
  CHECK(info_now().in_use == base + 2);
  zeq_mem_free(block);
  CHECK(info_now().in_use == base);
  zeq_set_memory_limit(0);
}

/* Values above 100 are clamped, so 250 is stored as 100, and the setter answers the value it
   replaced. The first answer of 85 relies on no earlier check having changed the threshold. */
static void check_settings(void) {
  uint32_t old = zeq_set_memory_soft_threshold(250);
  CHECK(old == 85);
  CHECK(zeq_memory_soft_threshold() == 100);
  CHECK(info_now().soft_threshold == 100);
  CHECK(zeq_set_memory_soft_threshold(old) == 100);
  CHECK(zeq_memory_soft_threshold() == 85);

  void* block = zeq_mem_alloc(4096);
  CHECK(block != NULL);
  uint64_t peak = info_now().peak;
  /* Freed before the reset, so the peak lies above the current use and the reset has something to
     lower. */
  zeq_mem_free(block);
  CHECK(zeq_memory_peak_reset() == peak);
  CHECK(info_now().peak == info_now().in_use);

  CHECK(zeq_memory_info(NULL) == -10001);
}

/* A null or empty path is refused as an argument, while a path in a missing folder gives the
   separate file error. */
static void check_census(void) {
  CHECK(zeq_census_write(NULL) == -10001);
  CHECK(zeq_census_write("") == -10001);
  CHECK(zeq_census_write("/nonexistent-folder/census.txt") == -50002);
  char path[] = "/tmp/zeq_host_census_XXXXXX";
  /* mkstemp creates the file, so the census is written over an existing, empty one. Just the name
     is needed, hence the descriptor is closed at once. */
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  if (fd < 0) return;
  close(fd);
  CHECK(zeq_census_write(path) == 0);
  remove(path);
}

int main(void) {
  struct Heard heard;
  memset(&heard, 0, sizeof(heard));
  check_first_init_with_bad_variable(&heard);
  check_exact_limit(&heard);
  check_callback_once_per_second(&heard);
  check_live_blocks();
  check_realloc();
  check_settings();
  check_census();
  /* The callback holds a pointer to heard, which lives in this stack frame, so it is taken out
     before main returns. */
  zeq_set_memory_callback(NULL, NULL);
  zeq_set_memory_limit(0);
  return host_exit_status();
}
