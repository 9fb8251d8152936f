/* Texts a host gives are UTF-8: zeq_set_text refuses bytes that are not
 * (10004, naming the column and the first bad byte) and leaves the column as
 * it was, a statement run through zeq_dsl_exec refuses them alike, and a
 * system table's text setter (captions) refuses them too. Nothing is
 * stored; the valid row that follows lands. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static const struct {
  const char* text;
  const char* message;
} kRefused[] = {
    {"\xff\xfe", "column \"s\": the text is not valid UTF-8 at byte 0"},
    {"caf\xc3", "column \"s\": the text is not valid UTF-8 at byte 3"},
    {"ok\xed\xa0\x80", "column \"s\": the text is not valid UTF-8 at byte 2"},
    {"\xe0\x80\xaf", "column \"s\": the text is not valid UTF-8 at byte 0"},
    {"\xf4\x90\x80\x80", "column \"s\": the text is not valid UTF-8 at byte 0"},
    {"ab\xf0\x9f\x98", "column \"s\": the text is not valid UTF-8 at byte 2"},
};

int main(void) {
  char dir[512];
  if (!host_fresh_dir(dir, sizeof dir, "utf8-setters")) return 2;
  char path[600];
  snprintf(path, sizeof path, "%s/t.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  CHECK(exec(db, "table/create t [id: number [autoincrement] s: text n: number]") >= 0);

  CHECK(zeq_row_create(db, "t") == 0);
  CHECK(zeq_set_text(db, 1, "first \xf0\x9f\x98\x80") == 0);
  for (size_t i = 0; i < sizeof kRefused / sizeof kRefused[0]; ++i) {
    CHECK(zeq_set_text(db, 1, kRefused[i].text) == -10004);
    CHECK(strcmp(zeq_last_error_message(db), kRefused[i].message) == 0);
  }
  CHECK(zeq_set_number(db, 2, 1) == 0);
  /* The refused calls left the valid text in place. */
  CHECK(zeq_insert_row(db) >= 0);

  CHECK(zeq_dsl_exec(db, "insert t [s: \"x\\xc1\\xbf\" n: 2]", -1) == -10004);
  CHECK(strcmp(zeq_last_error_message(db), "column \"s\": the text is not valid UTF-8 at byte 1") == 0);
  CHECK(zeq_captions_set(db, "t", "s", "bad \xff caption") == -10004);
  zeq_close(db);

  db = zeq_open(path);
  CHECK(db != NULL);
  CHECK(zeq_read_row(db, "t", 0) == 0);
  char text[64];
  int32_t state = -1;
  CHECK(zeq_get_text(db, 1, text, sizeof text, &state) == 10 && strcmp(text, "first \xf0\x9f\x98\x80") == 0);
  CHECK(zeq_read_row(db, "t", 1) != 0);
  char caption[64];
  uint32_t length = 0;
  CHECK(zeq_captions_get(db, "t", "s", caption, sizeof caption, &length) != 0 || length == 0);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
