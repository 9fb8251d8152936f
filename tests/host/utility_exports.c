/* The handle-free utilities (decimal builders, the read-only file object,
 * the date and datetime texts), the statistics settings and calls, and the
 * column data checks, as a host drives them through libzeq.so. Returns 0
 * when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static void decimals(void) {
  /* The parts are sign, coefficient and exponent. A zero coefficient drops the exponent: 77 here
     and -5000 below both give the pattern of exponent 0, and the sign survives as the top bit, so
     the negative cases start with 0xB1 instead of 0x31. */
  CHECK(zeq_decimal_from_parts(0, 0, 77) == 0x31C0000000000000ull);
  CHECK(zeq_decimal_from_parts(1, 0, -5000) == 0xB1C0000000000000ull);
  CHECK(zeq_decimal_from_parts(-9, 0, 3) == 0xB1C0000000000000ull);
  CHECK(zeq_decimal64_to_double(zeq_decimal_from_parts(0, 12345, -2)) == 123.45);
  /* 17 digits round to 16, half to even. */
  CHECK(zeq_decimal_from_parts(0, 12345678901234565ull, 0) == zeq_decimal_from_parts(0, 1234567890123456ull, 1));
  /* The kept part 1234567890123457 is odd, so the tie goes up to ...458, while in the check before
     it the even ...456 stays. The digit dropped from the coefficient comes back as exponent 1. */
  CHECK(zeq_decimal_from_parts(0, 12345678901234575ull, 0) == zeq_decimal_from_parts(0, 1234567890123458ull, 1));
  /* One times ten to the 1101 is far past the range of the format, so a fixed pattern is expected
     instead of a wrapped exponent. The negative case differs in the top bit alone. */
  CHECK(zeq_decimal_from_parts(0, 1, 1101) == 0x7000000000000000ull);
  CHECK(zeq_decimal_from_parts(1, 1, 1101) == 0xF000000000000000ull);
  /* Too small a value ends as a zero of the same sign, with the very patterns that the zero
     coefficients gave above. */
  CHECK(zeq_decimal_from_parts(0, 1, -1101) == 0x31C0000000000000ull);
  CHECK(zeq_decimal_from_parts(1, 1, -1101) == 0xB1C0000000000000ull);
  /* Any non-zero sign is negative. */
  CHECK(zeq_decimal_from_parts(2, 5, 0) == zeq_decimal_from_parts(1, 5, 0));
  /* The equality before this would also hold if both values came out positive, so the sign itself
     is pinned here. */
  CHECK(zeq_decimal64_to_double(zeq_decimal_from_parts(2, 5, 0)) == -5.0);
}

/* Both are shared with the reader threads without a lock: files() sets them before it starts the
   threads and does not change them until all are joined. */
static ZeqFile* shared_file;
static unsigned char contents[3000];

/* The argument is the start offset and also the answer: it is returned when every read matched,
   NULL otherwise. A start of 0 would therefore look like a failure. */
static void* read_stripes(void* arg) {
  const uint64_t start = (uint64_t)(uintptr_t)arg;
  unsigned char got[100];
  int ok = 1;
  for (int round = 0; round < 200; ++round) {
    /* The offset stays below 2900, so 100 bytes fit in the 3000 of the file and a short read is an
       error. With start 701, round 60 gives 701 + 2220 = 2921, which wraps to 21. */
    const uint64_t at = (start + (uint64_t)round * 37) % 2900;
    if (zeq_file_read_at(shared_file, at, got, sizeof got) != (int64_t)sizeof got ||
        memcmp(got, contents + at, sizeof got) != 0) {
      ok = 0;
    }
  }
  return ok ? arg : NULL;
}

static void files(const char* dir) {
  char path[1024];
  snprintf(path, sizeof path, "%s/source.bin", dir);
  /* Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a read that
     is off by fewer than 256 bytes does not compare equal. */
  for (size_t i = 0; i < sizeof contents; ++i) contents[i] = (unsigned char)(i * 7 + 3);
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL && fwrite(contents, 1, sizeof contents, f) == sizeof contents);
  if (f != NULL) fclose(f);

  /* The pointer starts as a non-NULL dummy, so finding NULL after the refusal proves that the call
     cleared it. It is set again before the next failing open for the same reason. */
  ZeqFile* file = (ZeqFile*)1;
  CHECK(zeq_file_open(NULL, &file) == -10001 && file == NULL);
  CHECK(zeq_file_open(path, NULL) == -10001);
  char missing[1100];
  snprintf(missing, sizeof missing, "%s/no-such-file", dir);
  file = (ZeqFile*)1;
  CHECK(zeq_file_open(missing, &file) == -10010 && file == NULL);
  CHECK(zeq_file_size(NULL) == -10001);
  zeq_file_close(NULL);

  CHECK(zeq_file_open(path, &file) == 0 && file != NULL);
  /* Everything below needs an open file; main still goes on with the other groups of checks. */
  if (file == NULL) return;
  CHECK(zeq_file_size(file) == 3000);
  unsigned char buffer[64];
  memset(buffer, 0xEE, sizeof buffer);
  CHECK(zeq_file_read_at(file, 10, buffer, 16) == 16 && memcmp(buffer, contents + 10, 16) == 0);
  /* A read that crosses the end gives the bytes up to it; past it, none. */
  memset(buffer, 0xEE, sizeof buffer);
  CHECK(zeq_file_read_at(file, 2990, buffer, 64) == 10 && memcmp(buffer, contents + 2990, 10) == 0);
  /* 64 bytes were asked for and 10 delivered, so the fill byte right after them must be untouched. */
  CHECK(buffer[10] == 0xEE);
  CHECK(zeq_file_read_at(file, 3000, buffer, 64) == 0);
  CHECK(zeq_file_read_at(file, 1u << 20, buffer, 64) == 0);
  /* Offset plus count would wrap here: UINT64_MAX + 64 is 63 in 64 bits, which looks like a place
     inside the file. */
  CHECK(zeq_file_read_at(file, UINT64_MAX, buffer, 64) == 0);
  /* A count far past the end (the buffer holds the whole file). */
  unsigned char whole[4096];
  /* The sum wraps here too, to 9. The right answer is what is left after the offset, 3000 - 10 =
     2990. */
  CHECK(zeq_file_read_at(file, 10, whole, UINT64_MAX) == 2990 && memcmp(whole, contents + 10, 2990) == 0);
  CHECK(zeq_file_read_at(file, 0, buffer, 0) == 0);
  /* A NULL buffer with a non-zero count is an argument error, not an empty read. */
  CHECK(zeq_file_read_at(file, 0, NULL, 4) == -10001);
  CHECK(zeq_file_read_at(NULL, 0, buffer, 4) == -10001);
  /* The size does not move the reads. */
  CHECK(zeq_file_size(file) == 3000 && zeq_file_read_at(file, 0, buffer, 4) == 4 && buffer[0] == contents[0]);

  /* One object read from several threads at once. */
  shared_file = file;
  pthread_t threads[4];
  /* The starts are 1, 701, 1401 and 2101. The added 1 keeps the first one from being NULL, which
     read_stripes uses to report a mismatch. */
  for (uintptr_t t = 0; t < 4; ++t) CHECK(pthread_create(&threads[t], NULL, read_stripes, (void*)(t * 700 + 1)) == 0);
  for (uintptr_t t = 0; t < 4; ++t) {
    void* result = NULL;
    CHECK(pthread_join(threads[t], &result) == 0 && result == (void*)(t * 700 + 1));
  }
  /* The close has to wait for the joins above, because the threads read through this same object. */
  zeq_file_close(file);

  /* An empty file and a folder. */
  snprintf(path, sizeof path, "%s/empty.bin", dir);
  f = fopen(path, "wb");
  if (f != NULL) fclose(f);
  CHECK(zeq_file_open(path, &file) == 0);
  if (file != NULL) {
    CHECK(zeq_file_size(file) == 0);
    CHECK(zeq_file_read_at(file, 0, buffer, 8) == 0);
    zeq_file_close(file);
  }
  file = (ZeqFile*)1;
  /* Two outcomes are accepted for a folder: the open is refused and the pointer cleared, or the
     open works and the first read fails. A read that answers 0, as for an empty file, is not
     accepted. */
  const int32_t folder = zeq_file_open(dir, &file);
  if (folder == 0) {
    CHECK(zeq_file_read_at(file, 0, buffer, 8) < 0);
    zeq_file_close(file);
  } else {
    CHECK(folder < 0 && file == NULL);
  }
}

/* One text and what parsing it must give. When ok is 0 the date fields are not compared; the
   outputs must then be left as they were. */
struct DateCase {
  const char* text;
  int32_t length; /* -1: the text's own */
  int32_t ok, year, month, day;
};

/* The length decides what is parsed: "2024-01-011" is refused with its own 11 characters but is a
   date when 10 are given, and "2024-01-01" with length 11 takes in the terminating NUL and is
   refused. 2000 and 1900 tell the 400-year leap rule from the 100-year one. */
static void dates(void) {
  static const struct DateCase cases[] = {
      {"2024-02-29", -1, 1, 2024, 2, 29},
      {"2023-02-29", -1, 0, 0, 0, 0},
      {"2024-13-01", -1, 0, 0, 0, 0},
      {"2000-02-29", -1, 1, 2000, 2, 29},
      {"1900-02-29", -1, 0, 0, 0, 0},
      {"0001-01-01", -1, 1, 1, 1, 1},
      {"9999-12-31", -1, 1, 9999, 12, 31},
      {"0000-01-01", -1, 0, 0, 0, 0},
      {"2024-04-31", -1, 0, 0, 0, 0},
      {"2024-00-10", -1, 0, 0, 0, 0},
      {"2024-01-00", -1, 0, 0, 0, 0},
      {"2024-1-01", -1, 0, 0, 0, 0},
      {"2024-01-011", -1, 0, 0, 0, 0},
      {"2024-01-011", 10, 1, 2024, 1, 1},
      {"2024/01/01", -1, 0, 0, 0, 0},
      {"2024-01-0x", -1, 0, 0, 0, 0},
      {"", -1, 0, 0, 0, 0},
      {"2024-01-01", 9, 0, 0, 0, 0},
      {"2024-01-01", 10, 1, 2024, 1, 1},
      {"2024-01-01", 11, 0, 0, 0, 0},
      {" 024-01-01", -1, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct DateCase* c = &cases[i];
    /* No case expects 77 in any field, so an output that still holds it was not written. */
    int32_t y = 77, m = 77, d = 77;
    const int32_t got = zeq_dsl_parse_date(c->text, c->length, &y, &m, &d);
    if (got != c->ok || (c->ok && (y != c->year || m != c->month || d != c->day)) ||
        (!c->ok && (y != 77 || m != 77 || d != 77))) {
      fprintf(stderr, "date case %zu \"%s\" (%d): got %d %d-%d-%d\n", i, c->text, c->length, got, y, m, d);
      ++failures;
    }
  }
  CHECK(zeq_dsl_parse_date(NULL, 10, NULL, NULL, NULL) == 0);
  CHECK(zeq_dsl_parse_date("2024-02-29", 10, NULL, NULL, NULL) == 1);
  /* Each output may be left out on its own; here the day is asked for without year and month. */
  int32_t day = 0;
  CHECK(zeq_dsl_parse_date("2024-02-29", -1, NULL, NULL, &day) == 1 && day == 29);
}

/* The fraction is the digits after the point read as a whole number, and digits is how many there
   were, leading zeros included: ".050" gives 50 and 3, ".5" gives 5 and 1. Without the count, ".5"
   and ".000000005" would look the same. */
struct DateTimeCase {
  const char* text;
  int32_t ok, year, month, day, hour, minute, second, fraction, digits;
};

/* The accepted form has a capital T, two-digit time fields and, if there is a point, one to nine
   digits after it. Nine digits fit an int32_t (at most 999999999); ten need not. Zones, hour 24
   and second 60 are refused. */
static void datetimes(void) {
  static const struct DateTimeCase cases[] = {
      {"2024-01-02T03:04:05", 1, 2024, 1, 2, 3, 4, 5, 0, 0},
      {"2024-01-02T03:04:05.123456789", 1, 2024, 1, 2, 3, 4, 5, 123456789, 9},
      {"2024-01-02T12:00:00.5", 1, 2024, 1, 2, 12, 0, 0, 5, 1},
      {"2024-01-02T12:00:00.000000001", 1, 2024, 1, 2, 12, 0, 0, 1, 9},
      {"2024-01-02T12:00:00.050", 1, 2024, 1, 2, 12, 0, 0, 50, 3},
      {"2024-02-29T23:59:59", 1, 2024, 2, 29, 23, 59, 59, 0, 0},
      {"2024-01-02T00:00:00", 1, 2024, 1, 2, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05.", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05.1234567890", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05Z", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05+01:00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05.5Z", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02t03:04:05", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02 03:04:05", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T24:00:00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T23:60:00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T23:59:60", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2023-02-29T00:00:00", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T3:04:05", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05,5", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02T03:04:05.1_2", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-02", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct DateTimeCase* c = &cases[i];
    int32_t v[8] = {77, 77, 77, 77, 77, 77, 77, 77};
    const int32_t got = zeq_dsl_parse_datetime(c->text, strlen(c->text), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                                               &v[6], &v[7]);
    /* The order must match that of the output pointers in the call above, since the loop compares
       by index. */
    const int32_t want[8] = {c->year, c->month, c->day, c->hour, c->minute, c->second, c->fraction, c->digits};
    int bad = got != c->ok;
    /* A refused text must leave all eight outputs at 77, even where its first fields were fine, as
       in "2024-01-02T03:04". */
    for (int k = 0; k < 8; ++k) bad |= c->ok ? v[k] != want[k] : v[k] != 77;
    if (bad) {
      fprintf(stderr, "datetime case %zu \"%s\": got %d, %d-%d-%d %d:%d:%d .%d (%d)\n", i, c->text, got, v[0], v[1],
              v[2], v[3], v[4], v[5], v[6], v[7]);
      ++failures;
    }
  }
  CHECK(zeq_dsl_parse_datetime(NULL, 19, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == 0);
  /* The length counts, not a NUL. */
  CHECK(zeq_dsl_parse_datetime("2024-01-02T03:04:05.5", 19, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == 1);
  int32_t digits = 77;
  /* The digit count is written as 0 when there is no fraction, so 77 must be gone. */
  CHECK(zeq_dsl_parse_datetime("2024-01-02T03:04:05", 19, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &digits) == 1 &&
        digits == 0);
}

/* These settings take no database handle, so they outlast this function. Each group ends on the
   value that the later checks run under. */
static void stats_settings(void) {
  CHECK(zeq_set_stats_budget(19) == -10001);
  CHECK(zeq_set_stats_budget(51) == -10001);
  CHECK(zeq_set_stats_budget(20) == 0);
  CHECK(zeq_set_stats_budget(50) == 0);
  CHECK(zeq_set_stats_budget(25) == 0);
  /* The answer is the previous setting, so this expects 1 as the starting state. The refused 2
     changes nothing: the call after it still reports 0. */
  CHECK(zeq_set_stats_veil(0) == 1);
  CHECK(zeq_set_stats_veil(0) == 0);
  CHECK(zeq_set_stats_veil(2) == -10001);
  CHECK(zeq_set_stats_veil(1) == 0);
  CHECK(zeq_set_stats_profiles(0) == 1);
  CHECK(zeq_set_stats_profiles(1) == 0);
  CHECK(zeq_set_planner_memory(3) == -10001);
  CHECK(zeq_set_planner_memory(2) == 0);
  CHECK(zeq_set_planner_memory(1) == 0);
  CHECK(zeq_set_stats(2) == -10001);
  zeq_set_stats_db_threshold(-1);
  zeq_set_stats_db_threshold(16384);
}

static const char kUsageRefused[] = "the usage image cannot be read";

/* Needs a database without tables: the first refresh must count 0 tables, and the later ones
   exactly the one created here. */
static void stats_calls(ZeqDb* db) {
  CHECK(zeq_stats_refresh(NULL, NULL) == -10001);
  CHECK(zeq_stats_refresh(db, "") == 0); /* no tables yet */
  CHECK(exec(db, "table/create people [id: number name: text]") >= 0);
  CHECK(exec(db, "insert people [[id: 1 name: \"a\"]]") == 1);
  CHECK(zeq_stats_refresh(db, "nobody") == -11301);
  CHECK(zeq_stats_forget(db, "nobody") == -11301);
  CHECK(zeq_stats_forget(db, NULL) == 0);
  CHECK(zeq_stats_forget(db, "PEOPLE") == 0);

  /* Switched off, nothing is rebuilt: named, every table, or none. */
  CHECK(zeq_set_stats(0) == 0);
  CHECK(zeq_stats_refresh(db, "people") == 0);
  CHECK(zeq_stats_refresh(db, NULL) == 0);
  CHECK(zeq_stats_refresh(db, "") == 0);
  /* A cancel of the running operation stops the walk over the tables. */
  const uint64_t op = zeq_op_begin(db);
  CHECK(op != 0 && zeq_cancel(db) == 0);
  CHECK(zeq_stats_refresh(db, NULL) == -60001);
  zeq_op_end(db);
  /* The cancel went away with the operation it was aimed at, so the same call works again. */
  CHECK(zeq_stats_refresh(db, NULL) == 0);
  CHECK(zeq_set_stats(1) == 0);

  /* Switched on, each table with a column that takes statistics is rebuilt. */
  CHECK(zeq_stats_refresh(db, "people") == 1);
  CHECK(zeq_stats_refresh(db, NULL) == 1);

  char json[256];
  CHECK(zeq_stats_dump_json(db, "people", 0, json, 1) == -10001);
  CHECK(zeq_stats_dump_json(db, "people", 0, NULL, 256) == -10001);
  CHECK(zeq_stats_dump_json(db, NULL, 0, json, 256) == -10001);
  CHECK(zeq_stats_dump_json(db, "nobody", 0, json, 256) == -11301);
  /* The dump of the rebuilt table: too large for 20 bytes, whole in 64 KiB. */
  json[0] = 'x';
  CHECK(zeq_stats_dump_json(db, "people", 0, json, 20) == -10009 && json[0] == 0);
  {
    static char dump[65536];
    const int32_t n = zeq_stats_dump_json(db, "people", 0, dump, (int32_t)sizeof dump);
    /* The result is the length without the closing NUL. The 28 characters compared end in the
       comma after the page count, so a count such as 10 would not match. */
    CHECK(n > 0 && dump[n] == 0 && strncmp(dump, "{\"table\":\"people\",\"pages\":1,", 28) == 0);
  }
  CHECK(zeq_stats_usage_export(db, NULL, 0) > 0);
  CHECK(zeq_stats_usage_import(db, NULL, 4) == -10001);
  /* These four bytes are no image, which is a different error from the missing pointer above. */
  CHECK(zeq_stats_usage_import(db, json, 4) == -13201);
  CHECK(strcmp(zeq_last_error_message(db), kUsageRefused) == 0);
  /* A later success leaves the last failure readable. */
  CHECK(zeq_stats_forget(db, NULL) == 0 && strcmp(zeq_last_error_message(db), kUsageRefused) == 0);
}

static void column_checks(ZeqDb* db) {
  CHECK(exec(db, "table/create tag [id: number label: text]") >= 0);
  /* The link column names tag, so that table is created first. The columns count from 0: name is
     1, price 2 and note 3, as the setters below use them. */
  CHECK(exec(db, "table/create item [id: number name: text price: number note: text tag_link: link tag]") >= 0);
  CHECK(exec(db, "table/create twin [id: number name: text]") >= 0);
  CHECK(zeq_validate_existing_unique(NULL, "item", "name") == -10001);
  CHECK(zeq_validate_existing_unique(db, NULL, "name") == -10001);
  CHECK(zeq_validate_existing_unique(db, "nothing", "name") == -11301);
  CHECK(strcmp(zeq_last_error_message(db), "no table named nothing") == 0);
  CHECK(zeq_validate_existing_unique(db, "item", NULL) == -11302);
  CHECK(zeq_validate_existing_unique(db, "item", "nothing") == -11302);
  CHECK(strcmp(zeq_last_error_message(db), "table item has no column named nothing") == 0);
  CHECK(zeq_column_has_data(db, NULL, "name") == -10001);
  CHECK(zeq_column_has_data(db, "nothing", "name") == -11301);
  CHECK(zeq_column_has_data(db, "item", "nothing") == -11302);
  CHECK(zeq_column_has_data(db, "item", "tag_link") == -10001);

  /* A table that never held a row. */
  CHECK(zeq_validate_existing_unique(db, "item", "name") == 0);
  CHECK(zeq_column_has_data(db, "item", "name") == 0);

  CHECK(exec(db, "insert item [[id: 1 name: \"Pen\" note: none] [id: 2 name: \"Ink\" price: 2.50] [id: 3]]") == 3);
  /* Text is compared without regard to case, so these two rows repeat each other. They stay in
     place for the check that main makes after the reopen. */
  CHECK(exec(db, "insert twin [[id: 1 name: \"pen\"] [id: 2 name: \"PEN\"]]") == 2);
  CHECK(zeq_column_has_data(db, "item", "note") == 0); /* none and never set */
  CHECK(zeq_column_has_data(db, "item", "price") == 1);
  CHECK(zeq_column_has_data(db, "ITEM", "Name") == 1);
  CHECK(zeq_validate_existing_unique(db, "item", "name") == 0); /* twin's repeats do not count */
  CHECK(zeq_validate_existing_unique(db, "item", "note") == 0);
  CHECK(zeq_validate_existing_unique(db, "twin", "name") == -10003);
  CHECK(strcmp(zeq_last_error_message(db),
               "column name of table twin holds one value in two rows - change or remove the repeats first") == 0);

  /* An open batch's rows count, and go with its rollback. */
  CHECK(zeq_batch_begin(db) == 0);
  /* "pEN" folds onto "Pen" of row 1, and 2.5 equals the 2.50 of row 2 as a number, so one row
     makes repeats in two columns. */
  CHECK(exec(db, "insert item [[id: 4 name: \"pEN\" price: 2.5 note: \"n\"]]") == 1);
  CHECK(zeq_validate_existing_unique(db, "item", "name") == -10003);
  CHECK(zeq_validate_existing_unique(db, "item", "price") == -10003);
  CHECK(zeq_column_has_data(db, "item", "note") == 1);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_validate_existing_unique(db, "item", "name") == 0);
  CHECK(zeq_validate_existing_unique(db, "item", "price") == 0);
  CHECK(zeq_column_has_data(db, "item", "note") == 0);

  /* Rows of a run of host inserts are seen by the next check. */
  CHECK(zeq_row_create(db, "item") == 0);
  CHECK(zeq_set_id(db, 0, 5) == 0);
  /* This "Ink" goes into note, so it does not collide with the name of row 2; the "INK" set as the
     name of row 6 does. */
  CHECK(zeq_set_text(db, 3, "Ink") == 0);
  CHECK(zeq_insert_row(db) >= 0);
  CHECK(zeq_row_create(db, "item") == 0);
  CHECK(zeq_set_id(db, 0, 6) == 0);
  CHECK(zeq_set_text(db, 1, "INK") == 0);
  CHECK(zeq_insert_row(db) >= 0);
  CHECK(zeq_column_has_data(db, "item", "note") == 1);
  CHECK(zeq_validate_existing_unique(db, "item", "name") == -10003);
  CHECK(exec(db, "delete item where [id = 6]") == 1);
  CHECK(zeq_validate_existing_unique(db, "item", "name") == 0);
}

/* A thousand times the rows: the first value ends the walk, a column with
 * none everywhere is walked to the end, and repeats far apart are found. */
static void large_table(ZeqDb* db) {
  CHECK(exec(db, "table/create big [id: number code: number label: text empty: text]") >= 0);
  CHECK(zeq_batch_begin(db) == 0);
  int written = 0;
  for (int i = 0; i < 4000; ++i) {
    char label[32];
    snprintf(label, sizeof label, "label %d", i);
    if (zeq_row_create(db, "big") != 0 || zeq_set_id(db, 0, (uint64_t)i + 1) != 0 ||
        zeq_set_number(db, 1, i * 3) != 0 || zeq_set_text(db, 2, label) != 0 || zeq_insert_row(db) < 0) {
      break;
    }
    ++written;
  }
  /* A failed insert breaks out of the loop early and shows up here as a smaller count. */
  CHECK(written == 4000);
  CHECK(zeq_commit(db) == 0);
  CHECK(zeq_column_has_data(db, "big", "code") == 1);
  CHECK(zeq_column_has_data(db, "big", "empty") == 0);
  CHECK(zeq_validate_existing_unique(db, "big", "code") == 0);
  CHECK(zeq_validate_existing_unique(db, "big", "label") == 0);
  /* The label folds onto "label 0" of the first row, 4000 rows back. The code equals that of row
     4000, 3999 * 3 = 11997, despite its extra zeros. */
  CHECK(exec(db, "insert big [[id: 4001 label: \"LABEL 0\" code: 11997.000]]") == 1);
  CHECK(zeq_validate_existing_unique(db, "big", "label") == -10003);
  CHECK(zeq_validate_existing_unique(db, "big", "code") == -10003);
}

/* The order matters: stats_calls needs the database still empty, and the tables twin and big must
   be filled before the close, because the checks after the reopen read them. */
int main(void) {
  char dir[256];
  if (!host_fresh_dir(dir, sizeof dir, "utility_exports")) return 1;
  decimals();
  files(dir);
  dates();
  datetimes();
  stats_settings();
  char path[512];
  snprintf(path, sizeof path, "%s/u.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db != NULL) {
    stats_calls(db);
    column_checks(db);
    large_table(db);
    zeq_close(db);
    /* After a reopen the row maps load on first use. */
    db = zeq_open(path);
    CHECK(db != NULL);
    if (db != NULL) {
      CHECK(zeq_validate_existing_unique(db, "twin", "name") == -10003);
      CHECK(zeq_column_has_data(db, "big", "code") == 1);
      CHECK(zeq_column_has_data(db, "big", "empty") == 0);
      zeq_close(db);
    }
  }
  host_remove_dir(dir);
  return host_exit_status();
}
