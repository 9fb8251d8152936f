/* Colour rules as a rule editor and an exporter drive them through
 * libzeq.so: edit a sheet, validate and complete its lines, compile the
 * text, colour the cells of a few rows with their neighbours and turn the
 * colours into RGB. Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

static void edit_a_sheet(void) {
  const char* text = "red: amount > 100\r\n; old rule\n\ngreen.2 col[name]";
  ColorSheet* sheet = col_open(text, (int32_t)strlen(text));
  CHECK(sheet != NULL);
  CHECK(col_line_count(sheet) == 4);
  int32_t kinds[4] = {-1, -1, -1, -1};
  char line[64];
  for (int32_t i = 0; i < 4; ++i) CHECK(col_line_get(sheet, i, &kinds[i], line, sizeof line, NULL) == 0);
  CHECK(kinds[0] == COL_LINE_RULE && kinds[1] == COL_LINE_DISABLED && kinds[2] == COL_LINE_BLANK &&
        kinds[3] == COL_LINE_RULE);
  CHECK(col_line_set_enabled(sheet, 0, 0) == 0);
  CHECK(col_line_set_enabled(sheet, 1, 1) == 0);
  CHECK(col_line_delete(sheet, 2) == 0);
  CHECK(col_line_add(sheet, "text blue row: status = \"late\"", 30) == 0);
  char out[256];
  int32_t length = 0;
  CHECK(col_serialize(sheet, out, 10, &length) == -10009);
  CHECK(length ==
        (int32_t)strlen("; red: amount > 100\nold rule\ngreen.2 col[name]\ntext blue row: status = \"late\""));
  CHECK(col_serialize(sheet, out, sizeof out, &length) == 0);
  CHECK(strcmp(out, "; red: amount > 100\nold rule\ngreen.2 col[name]\ntext blue row: status = \"late\"") == 0);
  /* The enabled "old rule" is no rule at all; the validator says where. */
  int32_t offset = -1;
  CHECK(col_validate("old rule", 8, &offset) == -17101 && offset == 0);
  col_close(sheet);
}

static void check_lines_against_columns(void) {
  const char* names[] = {"amount", "status", "due", "Amount2"};
  int32_t offset = -1;
  CHECK(col_validate_with_columns("red: amount > 1 and statuss = 1", 31, names, 4, &offset) == -11302);
  CHECK(offset == 20);
  CHECK(col_validate_with_columns("red: due < today - 1w", 21, names, 4, &offset) == 0 && offset == 0);
  CHECK(col_validate("red: due < today + 1000001d", 27, &offset) == -17101 && offset == 19);
  int32_t results[4];
  int32_t start = -1;
  int32_t prefix = -1;
  CHECK(col_complete_columns("red: am", 7, 7, names, 4, results, 4, &start, &prefix) == 2);
  CHECK(results[0] == 0 && results[1] == 3 && start == 5 && prefix == 2);
}

static ColorCell cell(const char* name, int32_t kind, double number, const char* text) {
  ColorCell c;
  c.name = name;
  c.kind = kind;
  c.number = number;
  c.text = text;
  return c;
}

static void colour_rows(void) {
  const char* text =
      "none: status = \"void\"\n"
      "text red.5 row: status = \"LATE\"\n"
      "red.3: amount > prev\n"
      "yellow: amount / 0 is empty and due < today\n"
      "green.2 col[name]\n";
  CompiledColorRules* rules = col_compile(text, (int32_t)strlen(text));
  CHECK(rules != NULL);
  CHECK(col_uses_neighbors(rules) == 1);
  col_set_today(rules, 2460315); /* 2024-01-05 */
  /* Columns: name, status, amount, due. */
  ColorCell rows[3][4];
  const char* statuses[3] = {"late", "open", "void"};
  const double amounts[3] = {10, 5, 50};
  for (int r = 0; r < 3; ++r) {
    rows[r][0] = cell("name", COL_CELL_TEXT, 0, "Nord GmbH");
    rows[r][1] = cell("status", COL_CELL_TEXT, 0, statuses[r]);
    rows[r][2] = cell("amount", COL_CELL_NUMBER, amounts[r], NULL);
    rows[r][3] = cell("due", COL_CELL_DATE, 2460314 + r, NULL);
  }
  int32_t tc, tl, fc, fl;
  /* Row 0: the text of every cell is red (texts compare without case). The
   * amount's left neighbour is a text, so "amount > prev" fails and the
   * yellow line, whose subject is amount, colours it: due is yesterday. */
  col_eval_cell2(rules, "status", 1, rows[0], NULL, rows[1], 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 1 && tl == 5 && fc == 0 && fl == 0);
  col_eval_cell2(rules, "amount", 2, rows[0], NULL, rows[1], 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 1 && fc == 4 && fl == 1);
  col_eval_cell2(rules, "due", 3, rows[0], NULL, rows[1], 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 1 && fc == 0 && fl == 0);
  col_eval_cell2(rules, "name", 0, rows[0], NULL, rows[1], 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 1 && fc == 2 && fl == 2);
  /* Row 1: due is today, so no yellow. */
  col_eval_cell2(rules, "amount", 2, rows[1], rows[0], rows[2], 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 0 && tl == 0 && fc == 0 && fl == 0);
  /* Row 2: the "none" line stops the later fill lines of the status cell. */
  col_eval_cell2(rules, "status", 1, rows[2], rows[1], NULL, 4, &tc, &tl, &fc, &fl);
  CHECK(tc == 0 && fc == 0 && fl == 1);
  col_eval_cell(rules, "amount", rows[2], 4, &tc, &tl, &fc, &fl);
  CHECK(fc == 0 && fl == 0);
  col_compiled_free(rules);

  rules = col_compile("red.3: amount > prev", 20);
  /* "prev" is the cell to the left within a row. */
  ColorCell numbers[2] = {cell("prev_amount", COL_CELL_NUMBER, 7, NULL), cell("amount", COL_CELL_NUMBER, 8, NULL)};
  col_eval_cell(rules, "amount", numbers, 2, &tc, &tl, &fc, &fl);
  CHECK(fc == 1 && fl == 3);
  numbers[1].number = 6;
  col_eval_cell(rules, "amount", numbers, 2, &tc, &tl, &fc, &fl);
  CHECK(fc == 0 && fl == 0);
  col_compiled_free(rules);

  uint8_t r = 0, g = 0, b = 0;
  col_style_fill_rgb(1, 3, &r, &g, &b);
  CHECK(r == 234 && g == 169 && b == 174);
  col_style_text_rgb(3, &r, &g, &b);
  CHECK(r == 59 && g == 120 && b == 255);
}

int main(void) {
  edit_a_sheet();
  check_lines_against_columns();
  colour_rows();
  return host_exit_status();
}
