// The refusals of the statement grammar (insert, delete, change, into, the
// schema families, table blocks and column definitions, views, reports,
// routines and watches) as one table: text, code, the token the error lies
// at (its start and end), and the message.
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

// Spelled out for the rows where a reserved word stands as a name in insert, delete and into. An
// overlong name there has the same code, 12101, but a null message, so the message is what tells
// the two apart. Schema statements such as "table/create from" answer with 11307 instead.
constexpr const char* kReserved = "a word of the language cannot be a name here (it is reserved): choose another name";

// One row of the table: a text and everything its refusal has to show. Rows are filled by
// position, so the order of the fields is part of kCases, and swapping or inserting a field means
// touching each row. The expected offsets are not stored; the Table test works them out from text,
// at and nth, so an edit to the text moves them along.
struct ErrorCase {
  // Passed to the parser exactly as written. Missing brackets and line breaks are deliberate parts
  // of a row: "insert t [a: 1" has no closing bracket so that the error falls at offset 14, the
  // end of the text.
  std::string text;
  // A plain integer, compared with the outcome's code and cast to ErrorCode only to look up the
  // catalogue's text. Many rows share a code, 10005 above all, so the code alone does not identify
  // a refusal.
  int32_t code;
  // Has to be spelled as in the text, quotes and letter case included. In "insert t [a: 1 A: 2]"
  // the search for "A" skips the first column and finds offset 15, the repeated name. For a string
  // literal the quotes belong to the token, so they count towards its end.
  std::string at;       // the token's text; "" is the end of the text
  // Needed when the token's text also turns up later or inside another word. In "into from from t"
  // the refused name is the first "from", offset 5, so nth is 1; 0 would pick the keyword at
  // offset 10. Letters within words count too: in "change t a: 1" the first "a" is the one in
  // change, and the name is the second, at offset 9.
  int nth;              // which occurrence of `at`: 0 the last, n the n-th from the start
  // A pointer, so that null can mean "no message of its own", which is something other than an
  // empty message. Rows with one code can carry different messages: 12302 speaks of the 'id'
  // column for "code: number [autoincrement]" and of a number column for "a: text
  // [autoincrement]".
  const char* message;  // the parser's own message, or null for the catalogue's
};

// The overlong name for schema statements and watches: tables, columns, index keys and link
// targets in the rows below are refused at this length with 12101. It has to be defined above
// kCases, because the objects of one source file are initialised from top to bottom and the rows
// copy its characters.
const std::string k65(65, 'n');
// The overlong name in the insert and delete rows, which use this longer one where the schema rows
// use k65. The same rule of order applies: it stands before the table that copies it.
const std::string k128(128, 'n');

// Builds a list of numbered names that is one longer than a limit allows. repeated("k", 17) gives
// k0 to k16, so the seventeenth name, k16, is the one refused where an index list takes 16 keys.
// The numbers keep the names distinct, so such a row tests the count and not a duplicate.
// Numbering starts at first, and times = 0 gives an empty string.
std::string repeated(const std::string& piece, int times, int first = 0) {
  std::string s;
  // A blank follows every name, the last one too, so the closing bracket in a row comes after a
  // space. The rows name the highest number as their token, because a lower one can be the start
  // of another: "k1" is also found inside "k16".
  for (int i = first; i < first + times; ++i) s += piece + std::to_string(i) + " ";
  return s;
}

// Rows are grouped by statement family. When changing a text, check that at and nth still pick the
// intended token. The error often lies away from its cause: "delete t" is refused at the verb, and
// "id: text" at the bracket after the column definition. Limits are probed from just outside:
// max-links with 0 and 65536 for a range of 1 to 65535, decimals with 17 for 0 to 16. Order
// matters as well: "delete/all/cascade t" gives 12105, "delete/cascade/all t" gives 12106.
const ErrorCase kCases[] = {
    // insert
    {"insert/replace t [a: 1]", 12204, "replace", 0, nullptr},
    {"insert/[a: 1]", 10005, "[", 0, nullptr},
    // every verb reads its refinement alike: a second one, a non-word
    {"insert/upsert/ignore-duplicates t [a: 1]", 12106, "/", 2, nullptr},
    {"change/all/all t [a: 1]", 12106, "/", 2, nullptr},
    {"change/5 t [a: 1]", 10005, "5", 0, nullptr},
    {"from t group/ranges/all [start: d] reduce [n: count()]", 12106, "/", 2, nullptr},
    {"from t group/5 [k] reduce [n: count()]", 10005, "5", 0, nullptr},
    {"from t attach/left/inner u", 12106, "/", 2, nullptr},
    {"from t follow/back/back u", 12106, "/", 2, nullptr},
    {"insert/", 10005, "", 0, nullptr},
    {"insert [a: 1]", 10005, "[", 0, nullptr},
    {"insert from [a: 1]", 12101, "from", 0, kReserved},
    {"insert _t [a: 1]", 10005, "_t", 0, nullptr},
    {"insert t a: 1", 10005, "a", 0, nullptr},
    {"insert t", 10006, "", 0, nullptr},
    {"insert t [[a: 1] x]", 10005, "x", 0, nullptr},
    {"insert t [[a: 1]", 10005, "", 0, nullptr},
    {"insert t [a: 1", 10005, "", 0, nullptr},
    {"insert t [1: 2]", 10005, "1", 1, nullptr},
    {"insert t [where: 2]", 12101, "where", 0, kReserved},
    {"insert t [a 1]", 10005, "1", 0, nullptr},
    {"insert t [t.a: 1]", 10005, ".", 0, nullptr},
    {"insert t [a: 1 A: 2]", 12604, "A", 0, nullptr},
    {"insert t [a: 1, b: 2]", 10005, ",", 0,
     "the items of a block are separated by spaces, not commas: show [name born]"},
    {"insert t [tags: [10000000000000000000]]", 10005, "10000000000000000000", 0,
     "a list names the targets of a link column by their ids: x_link: [1 2 3]"},
    {"insert " + k128 + " [a: 1]", 12101, k128, 0, nullptr},
    {"insert t [" + k128 + ": 1]", 12101, k128, 0, nullptr},
    // delete, change, into
    {"delete/", 10005, "", 0, nullptr},
    {"delete/ignore t where [x = 1]", 12204, "ignore", 0,
     "'delete/ignore' does not exist — it left links pointing at the deleted rows: write 'delete/detach' (remove "
     "the links) or 'delete/cascade' (delete the linking rows)"},
    {"delete/purge t where [x]", 12204, "purge", 0, nullptr},
    {"delete/all/cascade t", 12105, "/", 2, nullptr},
    {"delete/cascade/all t", 12106, "/", 2, nullptr},
    {"delete t", 12601, "delete", 0, nullptr},
    {"delete t from u sort [x asc]", 12601, "delete", 0, nullptr},
    {"delete", 12610, "delete", 0, "delete stands first: write \"delete T where [...]\" (reference §6.3)"},
    {"delete/detach", 12610, "delete", 0, "delete stands first: write \"delete T where [...]\" (reference §6.3)"},
    {"delete [x]", 12610, "delete", 0, "delete stands first: write \"delete T where [...]\" (reference §6.3)"},
    {"delete where [x]", 12101, "where", 0, kReserved},
    {"delete " + k128 + " where [x]", 12101, k128, 0, nullptr},
    {"change", 12610, "change", 0, "change stands first: write \"change T [...] where [...]\" (reference §6.2)"},
    {"change t", 10006, "", 0, nullptr},
    {"change t a: 1", 10005, "a", 2, nullptr},
    {"change t [] where [x = 1]", 12107, "change", 0, nullptr},
    {"change t [a: 1]", 12601, "change", 0, nullptr},
    {"change t [x: 1 x: 2] where [y]", 12604, "x", 2, nullptr},
    {"change t [u.x: 1 U.X: 2] where [y]", 12604, "X", 0, nullptr},
    {"change t [u.: 1] where [y]", 10005, ":", 0, nullptr},
    {"change/every t [a: 1]", 12204, "every", 0, nullptr},
    {"change/[a: 1]", 10005, "[", 0, nullptr},
    {"change/all/x t [a: 1]", 12106, "/", 2, nullptr},
    {"into", 12610, "into", 0, "into stands first: write \"into X from T ...\" (reference §6.4)"},
    {"into _history from t", 12610, "into", 0, "into stands first: write \"into X from T ...\" (reference §6.4)"},
    {"into x where [a]", 10005, "where", 0, "into X takes its source next: into X from T ... (reference §6.4)"},
    {"into x", 10005, "", 0, "into X takes its source next: into X from T ... (reference §6.4)"},
    {"into from from t", 12101, "from", 1, kReserved},
    {"into x from t delete", 12610, "delete", 0,
     "delete stands first: write \"delete T where [...]\" (reference §6.3)"},
    // the schema families
    {"table", 10006, "", 0, nullptr},
    {"table create", 10005, "create", 0, nullptr},
    {"table/", 10005, "", 0, nullptr},
    {"table/5", 10005, "5", 0, nullptr},
    {"table/link", 12204, "link", 0,
     "table/link is gone: a link column is ready when it is made - table/create or table/extend t [x_link: link T]"},
    {"table/make t", 12204, "make", 0, nullptr},
    {"table/create view_t [a: number]", 11311, "view_t", 0, nullptr},
    {"table/create View_T [a: number]", 11311, "View_T", 0, nullptr},
    {"table/create from [a: number]", 11307, "from", 0, nullptr},
    {"table/create " + k65 + " [a: number]", 12101, k65, 0, nullptr},
    {"table/create", 10005, "", 0, nullptr},
    {"table/create _t [a: number]", 10005, "_t", 0, nullptr},
    {"table/rename t view_x", 11311, "view_x", 0, nullptr},
    {"table/rename t from", 11307, "from", 0, nullptr},
    {"table/rename t.a u.b", 10005, "u", 0,
     "table/rename of a column must reference the same table on both sides, e.g. table/rename t.old t.new"},
    {"table/rename t.a T.b", 10005, "T", 0,
     "table/rename of a column must reference the same table on both sides, e.g. table/rename t.old t.new"},
    {"table/rename t.a t", 10006, "", 0, nullptr},
    {"table/rename t.a t.from", 11307, "from", 0, nullptr},
    {"table/rename t [x]", 10005, "[", 0, nullptr},
    {"table/drop/cascade t", 12106, "/", 2,
     "a verb takes one refinement, one word: table/drop-cascade, not table/drop/cascade"},
    {"table/drop t/cascade", 10005, "/", 2, "the refinement follows the verb: table/drop/cascade NAME"},
    {"table/drop", 10005, "", 0, nullptr},
    {"table/copy t", 10005, "", 0, "table/copy needs the name of the copy: table/copy t t2"},
    {"table/copy t from", 11307, "from", 0, nullptr},
    {"table/copy t view_t", 11311, "view_t", 0, nullptr},
    {"table/remove t []", 12107, "]", 0, nullptr},
    {"table/remove t [", 12107, "", 0, nullptr},
    {"table/remove t [a", 10006, "", 0, nullptr},
    {"table/remove t [a 5]", 10005, "5", 0, nullptr},
    {"table/remove t [a " + k65 + "]", 12101, k65, 0, nullptr},
    {"table/remove t [" + repeated("c", 129) + "]", 10005, "c128", 0, nullptr},
    {"table/fill t.owner [by: code = code dry dry]", 12106, "dry", 0, nullptr},
    {"table/fill t.owner [by: code = code", 12103, "", 0, nullptr},
    {"table/fill t.owner [by: a = b wet]", 10005, "wet", 0, nullptr},
    {"table/fill t.owner [with: a = b]", 10005, "with", 0, nullptr},
    {"table/fill t.owner [by a = b]", 10005, "a", 0, nullptr},
    {"table/fill t.owner [by: a b]", 10005, "b", 0, nullptr},
    {"table/fill t owner", 10005, "owner", 0, nullptr},
    {"table/fill t.owner", 10006, "", 0, nullptr},
    {"table/list sort [name]", 12503, "name", 0, nullptr},
    {"table/list sort [name up]", 12503, "name", 0, nullptr},
    {"table/list sort [name desc] x", 10005, "x", 0, nullptr},
    {"table/list from t", 12112, "from", 0, nullptr},
    {"table/list x", 10005, "x", 0, nullptr},
    {"table/list\nx", 10005, "x", 0, nullptr},
    {"table/list sort name", 10005, "name", 0, nullptr},
    {"table/list sort [5 asc]", 10005, "5", 0, nullptr},
    {"table/list sort [name asc", 10006, "", 0, nullptr},
    {"table/list sort [" + k65 + " asc]", 12101, k65, 0, nullptr},
    {"table/info", 10005, "", 0, nullptr},
    {"database/zone \"+14:15\"", 12308, "\"+14:15\"", 0, nullptr},
    {"database/zone \"+05:20\"", 12308, "\"+05:20\"", 0, nullptr},
    {"database/zone-keep", 12308, "", 0, nullptr},
    {"database/zone-shift x", 12308, "x", 0, nullptr},
    {"database/zone/keep", 12106, "/", 2,
     "a verb takes one refinement, one word: database/zone-keep, not database/zone/keep"},
    {"database/tz", 12204, "tz", 0, "database takes one of zone, zone-keep, zone-shift"},
    {"database/5", 12204, "5", 0, "database takes one of zone, zone-keep, zone-shift"},
    {"database zone", 10005, "zone", 0, nullptr},
    {"index/create t []", 12107, "[", 0, nullptr},
    {"index/drop t []", 12107, "[", 0, nullptr},
    {"index/make t [a: equal]", 12204, "make", 0, nullptr},
    {"index/create t", 10006, "", 0, nullptr},
    // table blocks and sections
    {"table/create t []", 12107, "]", 0, nullptr},
    {"table/create t [ ; only a note\n]", 12107, "]", 0, nullptr},
    {"table/create t [a: number", 10006, "", 0, nullptr},
    {"table/create t a: number", 10005, "a", 0, nullptr},
    {"table/create t", 10006, "", 0, nullptr},
    {"table/create t [a: number A: text]", 11304, "A", 0, nullptr},
    {"table/create t [ab: number\n aB: text]", 11304, "aB", 0, nullptr},
    {"table/create t [a: number unique [a] unique [a]]", 12702, "unique", 0,
     "a second 'unique [...]' in one block — a table has ONE composite unique group; put every column of the "
     "combination into a single 'unique [...]'"},
    {"table/create t [a: number color [red] color [blue]]", 12702, "color", 0,
     "a second 'color [...]' in one block — a table has one color; keep a single 'color [...]'"},
    {"table/create t [a: number defrag [a] defrag [a]]", 12702, "defrag", 0,
     "a second 'defrag [...]' in one block — a table has one defrag sort key; keep a single 'defrag [...]'"},
    {"table/create t [a: number no-stats [a] no-stats []]", 12702, "no-stats", 0,
     "a second 'no-stats [...]' in one block — list every column without statistics in a single 'no-stats [...]'"},
    {"table/create t [a: number index [] index [a: equal]]", 12702, "index", 0,
     "a second 'index [...]' in one block — list every indexed column in a single 'index [...]'"},
    {"table/create t [a: number unique [exact()]]", 10005, ")", 0,
     "unique [exact(col)] takes a column name: unique [exact(code)]"},
    {"table/create t [a: number unique [exact(a]]", 10005, "]", 1, nullptr},
    {"table/create t [a: number unique [a", 10006, "", 0, nullptr},
    {"table/create t [a: number unique [a 5]]", 10005, "5", 0, nullptr},
    {"table/create t [a: number unique [a " + k65 + "]]", 12101, k65, 0, nullptr},
    {"table/create t [a: number unique [" + repeated("u", 17) + "]]", 10005, "u16", 0, nullptr},
    {"table/create t [a: number color [purple]]", 10005, "purple", 0,
     "unknown color — use none, red, green, blue or yellow"},
    {"table/create t [a: number color [red blue]]", 10005, "blue", 0, nullptr},
    {"table/create t [a: number color [5]]", 10005, "5", 0, nullptr},
    {"table/create t [a: number color [red", 10006, "", 0, nullptr},
    {"table/create t [a: number defrag [placed up]]", 10005, "up", 0,
     "expected 'asc' or 'desc' after the defrag column"},
    {"table/create t [a: number defrag [5]]", 10005, "5", 0, nullptr},
    {"table/create t [a: number defrag [a asc x]]", 10005, "x", 0, nullptr},
    {"table/create t [a: number no-stats [a", 10006, "", 0, nullptr},
    {"table/create t [a: number no-stats [" + repeated("s", 65) + "]]", 10005, "s64", 0, nullptr},
    // index lists
    {"index/create orders [status]", 10005, "]", 0,
     "an index mark says how the key is searched: status: equal, placed: range, title: equal range contains"},
    {"index/create orders [status equal]", 10005, "equal", 0,
     "an index mark says how the key is searched: status: equal, placed: range, title: equal range contains"},
    {"index/create orders [status: ]", 10005, "]", 0,
     "an index mark says how the key is searched: status: equal, placed: range, title: equal range contains"},
    {"index/create orders [status: geo]", 10005, "geo", 0,
     "geo is now geo-point (owner, 2026-11-22): `index [location: geo-point]`"},
    {"index/create orders [status: equals]", 10005, "equals", 0,
     "not a word of an index mark (equal range contains geo-point; reserved: fuzzy similar terms vector)"},
    {"index/create orders [status: Equal]", 10005, "Equal", 0,
     "not a word of an index mark (equal range contains geo-point; reserved: fuzzy similar terms vector)"},
    {"index/drop orders [status: equal]", 10005, ":", 0, "index/drop names keys only: index/drop orders [status]"},
    {"index/create t [[a]: range]", 10005, "]", 1,
     "a tuple key names two or more columns: [customer_id placed]; one column stands alone"},
    {"index/create t [[k1 k2 k3 k4 k5]: range]", 10005, "k5", 0, "a tuple key names at most 4 columns"},
    {"index/create t [[a 5]: range]", 10005, "5", 0, "a tuple key lists column names: [customer_id placed]: range"},
    {"index/create t [[a\nb]: range]", 10005, "\n", 0, "a tuple key lists column names: [customer_id placed]: range"},
    {"index/create t [[a " + k65 + "]: range]", 12101, k65, 0, nullptr},
    {"index/create t [exact(): equal]", 10005, ")", 0, "exact(…) takes a column name: exact(code): equal"},
    {"index/create t [exact(a: equal]", 10005, ":", 0, nullptr},
    {"index/create t [5: equal]", 10005, "5", 0,
     "an index mark is a key and its words: status: equal, [customer_id placed]: range, exact(sku): equal"},
    {"index/create t [" + k65 + ": equal]", 12101, k65, 0, nullptr},
    {"index/drop t [" + repeated("k", 17) + "]", 10005, "k16", 0, "an index list names at most 16 keys"},
    {"index/create t [a: equal", 10006, "", 0, nullptr},
    // column definitions
    {"table/create t [id: text]", 11306, "]", 0,
     "the 'id' column must have type 'number' (storage uses raw int64 for id; other types are not allowed)"},
    {"table/create t [id: text [autoincrement]]", 11306, "]", 0,
     "the 'id' column must have type 'number' (storage uses raw int64 for id; other types are not allowed)"},
    {"table/create t [code: number [autoincrement]]", 12302, "]", 0,
     "[autoincrement] is only valid on the 'id' column"},
    {"table/create t [a: text [autoincrement]]", 12302, "]", 0, "[autoincrement] is only valid on a number column"},
    {"table/create t [id: number [autoincrement from: 0]]", 10004, "0", 0,
     "[autoincrement from: N] takes a whole number from 1 to 9007199254740991, e.g. id: number [autoincrement from: "
     "1000]"},
    {"table/create t [id: number [autoincrement from: 9007199254740992]]", 10004, "9007199254740992", 0,
     "[autoincrement from: N] takes a whole number from 1 to 9007199254740991, e.g. id: number [autoincrement from: "
     "1000]"},
    {"table/create t [id: number [autoincrement from: 99999999999999999999]]", 10004, "99999999999999999999", 0,
     "[autoincrement from: N] takes a whole number from 1 to 9007199254740991, e.g. id: number [autoincrement from: "
     "1000]"},
    {"table/create t [id: number [autoincrement from: x]]", 10004, "x", 0,
     "[autoincrement from: N] takes a whole number from 1 to 9007199254740991, e.g. id: number [autoincrement from: "
     "1000]"},
    {"table/create t [id: number [autoincrement from 5]]", 10005, "5", 0, nullptr},
    {"table/create t [total: number [decimals: 17]]", 10005, "17", 0, "[decimals: N] must be between 0 and 16"},
    {"table/create t [total: number [decimals: x]]", 10005, "x", 0,
     "[decimals: N] takes the number of places, 0 to 16, or none, e.g. total: number [decimals: 2]"},
    {"table/create t [total: number [decimals: 99999999999999999999]]", 10005, "99999999999999999999", 0, nullptr},
    {"table/create t [total: number [decimals 2]]", 10005, "2", 0, nullptr},
    {"table/create t [id: number [decimals: 2]]", 12302, "]", 0,
     "[decimals: N] is only valid on a number column other than id"},
    {"table/create t [name: text [decimals: none]]", 12302, "]", 0,
     "[decimals: N] is only valid on a number column other than id"},
    {"table/create t [owner: link c [max-links: 0]]", 10005, "0", 0, "[max-links: N] must be between 1 and 65535"},
    {"table/create t [owner: link c [max-links: 65536]]", 10005, "65536", 0,
     "[max-links: N] must be between 1 and 65535"},
    {"table/create t [owner: link c [max-links: ten]]", 10005, "ten", 0,
     "[max-links: N] requires a positive integer, e.g. link customers [max-links: 10]"},
    {"table/create t [qty: number [max-links: 3]]", 12302, "]", 0, "[max-links: N] is only valid on a link column"},
    {"table/create t [owner: link c [required]]", 11506, "]", 0,
     "[required] is not applicable to a link column: a link's pairs live in the junction table and 'at least one "
     "pair per row' is not enforced — drop [required] (use [max-links: N] to cap the count)"},
    {"table/create t [owner: link c [unique]]", 11309, "]", 0,
     "[unique] is not applicable to a link column: a link's pairs live in the junction table and a one-to-one link "
     "is not enforced — drop [unique] ([max-links: 1] caps a row at one link)"},
    {"table/create t [owner: link\n]", 10005, "\n", 0,
     "link requires a target table name, e.g. \"customer link customers\""},
    {"table/create t [owner: link " + k65 + "]", 12101, k65, 0, nullptr},
    {"table/create t [total: number computed []]", 12107, "]", 1, "computed [ ... ] requires a formula expression"},
    {"table/create t [x: number computed [y", 10006, "", 0, nullptr},
    {"table/create t [id: number computed [1]]", 12302, "]", 0, "the 'id' column cannot be computed"},
    {"table/create t [pic: blob computed [x]]", 12302, "]", 0, "a computed column cannot have type link or blob"},
    {"table/create t [x: number computed [y] [unique]]", 12302, "]", 0,
     "a computed column cannot be [required] or [unique]"},
    {"table/create t [location: geo]", 12701, "geo", 0,
     "geo is now geo-point (owner, 2026-11-22): `location: geo-point`"},
    {"table/create t [name: text/32]", 12703, "/", 2, nullptr},
    {"table/create t [at: datetime/us]", 10005, "us", 0, "unknown datetime variant — use datetime/ms or datetime/ns"},
    {"table/create t [size: integer]", 12701, "integer", 0,
     "unknown column type — valid types: number, bool, text, date, time, datetime, datetime/ms, datetime/ns, "
     "geo-point, blob, link <table>"},
    {"table/create t [a: 5]", 10005, "5", 0,
     "expected column type after column name (e.g. number, bool, text, date, time, datetime, geo-point, blob, link "
     "<table>)"},
    {"table/create t [a: number #pii #x]", 10005, "#x", 0, "a column may have only one #tag"},
    {"table/create t [a: number #abcdefghijklmnopq]", 12101, "#abcdefghijklmnopq", 0,
     "a column #tag may be at most 16 characters"},
    {"table/create t [amount number]", 10005, "number", 0, "expected ':' after column name, e.g. \"amount: number\""},
    {"table/create t [amount", 10005, "", 0, "expected ':' after column name, e.g. \"amount: number\""},
    {"table/create t [from: number]", 11307, "from", 1, nullptr},
    {"table/create t [" + k65 + ": number]", 12101, k65, 0, nullptr},
    {"table/create t [a: number [required x]]", 10005, "x", 0, nullptr},
    {"table/create t [a: number [required", 10006, "", 0, nullptr},
    // views, reports, routines
    {"view", 10006, "", 0, nullptr},
    {"view/", 10005, "", 0, nullptr},
    {"view/make v", 12204, "make", 0, nullptr},
    {"view/create open [from orders]", 11311, "open", 0, nullptr},
    {"view/create from [from t]", 11307, "from", 1, nullptr},
    {"view/create", 10005, "", 0, nullptr},
    {"view/rename view_a b", 11311, "b", 0, nullptr},
    {"view/rename view_a from", 11307, "from", 0, nullptr},
    {"view/rename view_a", 10005, "", 0, nullptr},
    {"view/create view_x []", 12107, "]", 0, nullptr},
    {"view/create view_x [\n]", 12107, "]", 0, nullptr},
    {"view/create view_x [from t where [a]", 12103, "", 0, nullptr},
    {"view/create view_x from t", 10005, "from", 0, nullptr},
    {"view/create view_x", 10005, "", 0, nullptr},
    {"report/create s [title: \"S\"]", 10005, "]", 0, nullptr},
    {"routine/create r [body: \"x\"]", 10005, "]", 0, nullptr},
    {"routine/create r [kind: \"a\" kind: \"b\" body: \"x\"]", 12604, "kind", 0, nullptr},
    {"routine/create r [id: 1 id: 2 kind: \"k\" body: \"x\"]", 12604, "id", 0, nullptr},
    {"routine/create r [title: \"a\" body: \"x\"]", 10005, "title", 0, nullptr},
    {"report/create s [kind: \"a\" body: \"x\"]", 10005, "kind", 0, nullptr},
    {"report/create s [id: 9007199254740992 body: \"x\"]", 10001, "body", 0, nullptr},
    {"report/create s [id: 0 body: \"x\"]", 12506, "0", 0, nullptr},
    {"report/create s [id: x body: \"x\"]", 12506, "x", 1, nullptr},
    {"report/create s [note: x body: \"y\"]", 10005, "x", 0, nullptr},
    {"report/create s [title \"S\" body: \"x\"]", 10005, "\"S\"", 0, nullptr},
    {"report/create s [title: \"S\" body: \"x\"", 10005, "", 0, nullptr},
    {"report/create s [5]", 10005, "5", 0, nullptr},
    {"report/create s [body: \"a\\x4\"]", 12307, "\"a\\x4\"", 0,
     "malformed escape in string literal — \\x needs two hex digits"},
    {"report/create s", 10006, "", 0, nullptr},
    {"report/create from [body: \"x\"]", 11307, "from", 0, nullptr},
    // watches
    {"watch/make w", 12204, "make", 0, nullptr},
    {"watch/create w", 10005, "", 0, "watch/create NAME [from <table> where [<condition>]]"},
    {"watch/create w from orders", 10005, "from", 0, "watch/create NAME [from <table> where [<condition>]]"},
    {"watch/create from [from t]", 11307, "from", 1, nullptr},
    {"watch/create w [orders]", 12804, "orders", 0, "the body of a watch is from <table> where [<condition>]"},
    {"watch/create w [from 12]", 12804, "12", 0,
     "the body of a watch is from <table> where [<condition>]: a table of yours (not a system table)"},
    {"watch/create w [from " + k65 + "]", 12101, k65, 0, nullptr},
    {"watch/create w [from orders where [x] extra]", 12804, "extra", 0,
     "the body of a watch is from <table> where [<condition>]: nothing after the where-block"},
    {"watch/create w [from orders where [x]", 12103, "", 0,
     "the body of a watch is from <table> where [<condition>]: nothing after the where-block"},
    {"watch/create w [from orders where x]", 10005, "x", 0, nullptr},
    {"watch/create w [from orders where []]", 12107, "]", 1, nullptr},
    {"watch/create w [from orders where [x", 12103, "", 0, nullptr},
    {"watch/create w [from orders] [on: inserted on: deleted]", 12106, "on", 0, nullptr},
    {"watch/create w [from orders] [on: added]", 10005, "added", 0,
     "on: takes inserted, entered, changed, left, deleted"},
    {"watch/create w [from orders] [on: columns: a]", 10005, "columns", 0,
     "on: takes inserted, entered, changed, left, deleted"},
    {"watch/create w [from orders] [on: Inserted]", 10005, "Inserted", 0,
     "on: takes inserted, entered, changed, left, deleted"},
    {"watch/create w [from orders] [columns: " + repeated("c", 17) + "]", 10005, "c16", 0,
     "columns: names at most 16 columns"},
    {"watch/create w [from orders] [columns: limit: 5]", 10005, "limit", 0,
     "columns: names the columns the watch looks at"},
    {"watch/create w [from orders] [columns: a " + k65 + "]", 12101, k65, 0, nullptr},
    {"watch/create w [from orders] [limit: 0]", 12506, "0", 0, nullptr},
    {"watch/create w [from orders] [mass: 5]", 10005, "mass", 0,
     "the settings of a watch are on: <kinds>, columns: <names> and limit: N"},
    {"watch/create w [from orders] [5]", 10005, "5", 0,
     "the settings of a watch are on: <kinds>, columns: <names> and limit: N"},
    {"watch/create w [from orders] [on inserted]", 10005, "inserted", 0, nullptr},
    {"watch/create w [from orders] [on: inserted", 10005, "", 0,
     "the settings of a watch are on: <kinds>, columns: <names> and limit: N"},
    {"watch/create w [from orders] [limit: 5", 10005, "", 0,
     "the settings of a watch are on: <kinds>, columns: <names> and limit: N"},
};

// Returns the byte offset of the chosen occurrence, or npos when the text holds fewer than nth of
// them. It matches plain substrings and knows nothing of tokens, so a letter inside a longer word
// is counted. The caller settles an empty `at` itself and does not come here with one.
size_t nth_occurrence(const std::string& text, const std::string& at, int nth) {
  // The last occurrence suits the many rows where the refused token comes late. In "table/create t
  // [a: number color [red] color [blue]]" it is the second color, the section that is one too
  // many. A missing token gives npos here just as it does from the loop.
  if (nth == 0) return text.rfind(at);
  // Before the first round npos means that nothing has been searched yet. The loop relies on this
  // to start at offset 0, and leaves at once when a search fails, so the two meanings of npos do
  // not meet.
  size_t position = std::string::npos;
  // Each round moves on by one occurrence, so nth = 1 stops at the first and nth = 2 at the
  // second.
  for (int i = 0; i < nth; ++i) {
    // Starting one past the previous find is what makes progress; starting at the find itself
    // would return the same offset again. For "/" with nth = 2 in "change/all/all t [a: 1]" the
    // first round finds 6, and the second searches from 7 and finds 10. Because the step is a
    // single byte, overlapping occurrences count separately.
    position = text.find(at, position == std::string::npos ? 0 : position + 1);
    // Without this exit the next round would take npos for a fresh start and search from 0 again.
    // With one occurrence and nth = 3, the second round fails and the third would return the first
    // occurrence as if it were the third.
    if (position == std::string::npos) break;
  }
  // Holds the nth find, or npos after an early exit, which the ASSERT in the Table test turns into
  // a failure.
  return position;
}

// Takes each row in turn: works out the span the error should cover, parses the text, then
// compares success, code, span and message. The checks on the parser's answer are EXPECTs, so one
// run reports every row that differs; only a row that does not fit its own text stops the test.
TEST(StatementSyntaxErrors, Table) {
  for (const ErrorCase& c : kCases) {
    // Names the row in each failure, as all rows share the checks below. The cut at 160 characters
    // keeps the rows with generated lists readable: the 129 names of repeated("c", 129) alone take
    // 535 characters. A text of exactly 160 is shown whole.
    SCOPED_TRACE(c.text.size() > 160 ? c.text.substr(0, 160) + "..." : c.text);
    // An empty `at` stands for the end of the text, whose offset is the text's size: 8 for "insert
    // t". It is handled apart from the search because an empty string matches everywhere, and
    // looking for its first occurrence would give offset 0.
    size_t start = c.at.empty() ? c.text.size() : nth_occurrence(c.text, c.at, c.nth);
    // A failure here is about the table and not the parser: the token is not in the text, or not
    // nth times. It has to stop before npos is used in the sum below. As an ASSERT it ends the
    // whole test, so the rows after it stay unchecked until the row fits again.
    ASSERT_NE(start, std::string::npos);
    // The end is exclusive, one past the token's last byte. In "insert/replace t [a: 1]" the
    // refused word starts at 7 and has 7 letters, so the end is 14. For an error at the end of the
    // text, start and end are equal.
    size_t end = start + c.at.size();
    Outcome o = parse_text(c.text);
    // Does not stop the row, so a text that is accepted by mistake also shows which code, span and
    // message came back with it.
    EXPECT_FALSE(o.ok);
    // The shown text is printed with a mismatch, because the two numbers alone say little about
    // which refusal was met instead.
    EXPECT_EQ(o.code, c.code) << o.shown;
    // Checked for every row, those with a newline token included: in "table/create t [owner:
    // link\n]" the error has to start at 27, the offset of the line break. This is what tells
    // apart refusals that share a code and a message but lie at different tokens.
    EXPECT_EQ(o.start, start);
    // Only rows whose token is itself the line break skip the end. A text that merely contains
    // one, such as "table/list\nx" with its error at "x", has both ends checked.
    if (c.at != "\n") {
      EXPECT_EQ(o.end, end);  // (a newline token runs on over the next line's indent)
    }
    // Tests the pointer and not its contents, so an empty string in a row would still be compared
    // as a message.
    if (c.message) {
      // The whole wording is compared, so a change to one of the parser's messages has to be made
      // in each row that quotes it. Several messages are quoted more than once, such as the one
      // for "[autoincrement from: N]", which four rows share.
      EXPECT_EQ(o.message, c.message);
    } else {
      // Catches a message the parser has added where the row expects the catalogue's text, and
      // prints it, so that it can be copied into the row if the addition is intended.
      EXPECT_FALSE(o.own_message) << o.message;
      // Looks up the text of the expected code, not of the code that came back, so a refusal with
      // a different code usually fails here as well. The catalogue's wording is not repeated in
      // the table; rewording it there leaves these rows as they are.
      EXPECT_EQ(o.shown, error_message(static_cast<ErrorCode>(c.code)));
    }
  }
}

}  // namespace
}  // namespace zeq::test
