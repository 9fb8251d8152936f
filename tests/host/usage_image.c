/* The usage history of a database taken out as an image and fed back, as a
 * host does it through libzeq.so: into a copy of the file (which then holds
 * the same history, also after a reopen), refused by another database and
 * for damaged input. Returns 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  int ok = in != NULL && out != NULL;
  char buffer[65536];
  size_t n = 0;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
  if (in != NULL) fclose(in);
  if (out != NULL) ok = fclose(out) == 0 && ok;
  return ok;
}

/* The image of a handle (malloc'd), its size in *size; NULL on failure. */
static unsigned char* image_of(ZeqDb* db, int64_t* size) {
  *size = zeq_stats_usage_export(db, NULL, 0);
  if (*size <= 0) return NULL;
  unsigned char* image = malloc((size_t)*size);
  if (image == NULL) return NULL;
  if (zeq_stats_usage_export(db, image, (uint64_t)*size) != *size) {
    free(image);
    return NULL;
  }
  return image;
}

/* Same size, and the same bytes after the header (whose days may differ). */
static int same_history(const unsigned char* a, int64_t a_size, const unsigned char* b, int64_t b_size) {
  return a != NULL && b != NULL && a_size == b_size && a_size > 64 && memcmp(a + 64, b + 64, (size_t)a_size - 64) == 0;
}

int main(void) {
  char dir[256], path[512], copy[512], other[512], sidecar[600];
  if (!host_fresh_dir(dir, sizeof dir, "usage_image")) return 1;
  snprintf(path, sizeof path, "%s/base.zeq", dir);
  snprintf(copy, sizeof copy, "%s/copy.zeq", dir);
  snprintf(other, sizeof other, "%s/other.zeq", dir);
  zeq_set_stats_db_threshold(0); /* every database counts as large */

  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create t [id: number n: number s: text]") >= 0);
  char rows[8192];
  size_t at = (size_t)snprintf(rows, sizeof rows, "insert t [");
  for (int i = 1; i <= 200; ++i)
    at += (size_t)snprintf(rows + at, sizeof rows - at, "[id: %d n: %d s: \"v%d\"] ", i, i % 17, i);
  snprintf(rows + at, sizeof rows - at, "]");
  CHECK(exec(db, rows) == 200);

  int64_t empty_size = 0;
  unsigned char* empty = image_of(db, &empty_size);
  CHECK(empty != NULL);
  char json[4096];
  for (int i = 0; i < 6; ++i) {
    CHECK(zeq_dsl_query_json(db, "from t where [n = 5] show [id]", -1, 0, 0, json, sizeof json) > 0);
    CHECK(zeq_dsl_query_json(db, "from t where [s = \"v9\"] show [id]", -1, 0, 0, json, sizeof json) > 0);
  }
  int64_t size = 0;
  unsigned char* image = image_of(db, &size);
  CHECK(image != NULL && size > empty_size);
  /* A buffer one byte short gets nothing, and the size all the same. */
  unsigned char* short_buffer = calloc(1, (size_t)size);
  CHECK(zeq_stats_usage_export(db, short_buffer, (uint64_t)size - 1) == size && short_buffer[0] == 0);
  free(short_buffer);
  zeq_close(db);

  /* The copy of the file, without the sidecar: no history until imported. */
  CHECK(copy_file(path, copy));
  ZeqDb* twin = zeq_open(copy);
  CHECK(twin != NULL);
  int64_t twin_size = 0;
  unsigned char* before = image_of(twin, &twin_size);
  CHECK(same_history(before, twin_size, empty, empty_size));
  free(before);
  CHECK(zeq_stats_usage_import(twin, image, (uint64_t)size) == 0);
  unsigned char* after = image_of(twin, &twin_size);
  CHECK(same_history(after, twin_size, image, size));
  free(after);
  zeq_close(twin);
  /* Saved beside the copy at close: a reopen holds it again. */
  snprintf(sidecar, sizeof sidecar, "%s.zeq-stats", copy);
  FILE* f = fopen(sidecar, "rb");
  CHECK(f != NULL);
  if (f != NULL) fclose(f);
  twin = zeq_open_readonly(copy);
  CHECK(twin != NULL);
  after = image_of(twin, &twin_size);
  CHECK(same_history(after, twin_size, image, size));
  free(after);
  zeq_close(twin);

  /* Another database, damaged images and no image. */
  ZeqDb* stranger = zeq_create(other);
  CHECK(stranger != NULL);
  CHECK(zeq_stats_usage_import(stranger, image, (uint64_t)size) == -13201);
  CHECK(strcmp(zeq_last_error_message(stranger), "the usage image cannot be read") == 0);
  CHECK(zeq_stats_usage_import(stranger, image, 63) == -13201);
  CHECK(zeq_stats_usage_import(stranger, "not an image at all, not even close to one, and a bit longer still", 66) ==
        -13201);
  CHECK(zeq_stats_usage_import(stranger, NULL, 100) == -10001);
  zeq_close(stranger);

  free(image);
  free(empty);
  host_remove_dir(dir);
  return host_exit_status();
}
