// The resolver's refusals as data: a schema, a statement, and the code,
// subject, detail and message a user is shown (or code 0 for a statement that
// resolves). Each row is one rule of the language; the first failure wins.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace zeq::test {
namespace {

// customers 1, orders 2, tags 3, items 4, then the system tables.
constexpr const char kShop[] = R"(
table customers: id number, name text, since date, city text, vip bool
table orders: id number, total number, price number, discount number, qty number, placed date, shipped date, at datetime, at_ms datetime-ms, t time, t2 time, status text, note text, flag bool, pos geo, photo blob, vec vector, customer_id number, customer_link -> customers, tags_link -> tags
table tags: id number, label text
table items: id number, order_link -> orders, name text, qty number
table _history: id number, statement text
table _views: name text, body text
table _watches: name text
table _indexes: name text
table _computed: name text
table _queries: name text
view big_orders: from orders where [total > 100]
view self_view: from self_view where [total > 1]
view outer_view: from big_orders where [qty > 1]
view bad_change: change orders [total: 1] where [id = 1]
view two_statements: from orders\nfrom customers
view separated: from orders\n;;\n
view bad_syntax: from orders where [
view empty_view:
)";

// customers 1 and orders 2 link each other.
constexpr const char kBothLinks[] = R"(
table customers: id number, name text, orders_link -> orders
table orders: id number, total number, customer_link -> customers
)";

constexpr int kAny = -1;

// One statement and the full answer expected for it. Unlike a table that treats an empty message
// as "do not care", a row here states that the message is empty, and a row with code 0 states that
// subject, detail and message are all blank.
struct Case {
  // Points at kShop or kBothLinks. In kShop only orders links to customers, so `from orders follow
  // customers` resolves. In kBothLinks the two tables link each other, and the same statement is
  // refused with 12206 and both links listed.
  const char* schema;
  // Has to parse by itself. A syntax error inside a view is another matter: `from bad_syntax`
  // parses, and the broken body is reported by the resolver as 12801 under the view's name.
  const char* query;
  // 0 for a statement that resolves. The value -1 stands for a text that does not parse, which no
  // row may expect because the test stops on it first.
  int code;
  // Usually the name as the statement spells it, case included: `Total` is reported as Total
  // although the column is total. It can also hold a whole sentence of advice, or a list of
  // candidate links.
  const char* subject;
  // Where a refusal concerns one table this is its number, counted from 1 in the order of the
  // schema, so in kShop 1 is customers and 2 is orders. It is 0 when no single table is meant: a
  // bare name found in both orders and customers gives 12201 with detail 0.
  int detail;  // kAny: not compared
  // Compared exactly, so a changed wording in the resolver has to be changed here too.
  const char* message;
};

// word is joined to the string literals around it and must be a literal itself. It is the word
// shown to the user, which may differ from the one in the statement: count/unique reports `count`,
// cases reports `either`, and prev reports `prev / next`.
#define BLOB(word) \
  "`" word "` takes no blob: a blob is shown, written and asked is-none, is-empty or is-value, nothing else"

// The rows settle which rule wins as well as its wording. `from nosuch show [total] attach
// customers` gives 80001 and not 11301, so the order of stages is judged before the table is
// looked up. Kinds are followed through nested expressions: at - placed is an interval, hence (at
// - placed) / 2 resolves, while 2 / (at - placed) and (at - placed) - placed are refused. Many
// refusals stand beside a close neighbour that resolves; keep such pairs together, since the
// neighbour shows that the rule does not reach too far.
const Case kCases[] = {
    // Operators.
    {kShop, "from orders show [x: placed + 1]", 11401, "", 0, "`+`: date and number do not combine"},
    {kShop, "from orders show [x: placed + 1d]", 0, "", 0, ""},
    {kShop, "from orders show [x: 1d + placed]", 0, "", 0, ""},
    {kShop, "from orders show [x: placed + shipped]", 11401, "", 0, "`+`: date and date do not combine"},
    {kShop, "from orders show [x: at - placed]", 0, "", 0, ""},
    {kShop, "from orders show [x: (at - placed) - placed]", 11401, "", 0, "`-`: interval and date do not combine"},
    {kShop, "from orders show [x: t + 1h]", 12302,
     "a time of day is not counted from: + and - take dates and datetimes", 0, "`+`: time and interval do not combine"},
    {kShop, "from orders show [x: t - t2]", 12302,
     "two times of day have no difference: a time has no date - keep the moments as datetimes", 0,
     "`-`: time and time do not combine"},
    {kShop, "from orders show [x: status + 1]", 12302, "", 0, "`+`: text and number do not combine"},
    {kShop, "from orders show [x: none * status]", 12302, "", 0, "`*` takes no text"},
    {kShop, "from orders show [x: none * 2]", 0, "", 0, ""},
    {kShop, "from orders show [x: 2 / (at - placed)]", 12302, "", 0, "`/`: number and interval do not combine"},
    {kShop, "from orders show [x: (at - placed) / 2]", 0, "", 0, ""},
    {kShop, "from orders show [x: (at - placed) / (at - placed)]", 0, "", 0, ""},
    {kShop, "from orders show [x: (at - placed) * (at - placed)]", 12302, "", 0,
     "`*`: interval and interval do not combine"},
    {kShop, "from orders show [x: qty % status]", 12302, "", 0, "`%`: number and text do not combine"},
    {kShop, "from orders show [x: photo + 1]", 12302, "", 0, BLOB("+")},
    {kShop, "from orders where [flag > true]", 11401, "", 0, "`>`: bool and bool do not combine"},
    {kShop, "from orders where [pos < pos]", 11401, "", 0, "`<`: geo-point and geo-point do not combine"},
    {kShop, "from orders where [flag = true]", 0, "", 0, ""},
    {kShop, "from orders where [(price = 1) = true]", 12518,
     "a condition is already true or false - write it as it is (contains(ref, \"1\")) or ask the opposite of each "
     "column it reads (a != true and b != true)",
     0, ""},
    {kShop, "from orders show [big: price > 1] where [big = true]", 0, "", 0, ""},
    {kShop, "from orders where [at = 12:00:00]", 11401, "", 0, "`=`: datetime and time do not combine"},
    {kShop, "from orders where [at_ms > placed]", 0, "", 0, ""},
    {kShop, "from orders where [status = 1]", 12302, "", 0, "`=`: text and number do not combine"},
    {kShop, "from orders where [placed in [12:00:00]]", 0, "", 0, ""},
    {kShop, "from orders where [photo = none]", 12302, "", 0,
     "a blob is not compared, not even with none: ask is-none, is-empty or is-value"},
    {kShop, "from orders where [is-none(photo)]", 0, "", 0, ""},
    {kShop, "from orders where [qty between 1 and \"z\"]", 12302, "", 0, "`<=`: number and text do not combine"},
    // Built-in functions and window aggregates.
    {kShop, "from orders show [y: year-of(t)]", 12302, "", 0, "`year-of` takes no time"},
    {kShop, "from orders show [y: year-of(at)]", 0, "", 0, ""},
    {kShop, "from orders show [h: hour-of(placed)]", 12302, "hour-of takes a datetime or a time - a date has no hour",
     0, "`hour-of` takes no date"},
    {kShop, "from orders show [r: round/step(placed, 1d)]", 12302, "", 0,
     "`round/step`: date and interval do not combine"},
    {kShop, "from orders show [r: round/step(at, 15m)]", 0, "", 0, ""},
    {kShop, "from orders show [u: upper(qty)]", 12302, "", 0, "`upper` takes no number"},
    {kShop, "from orders show [d: distance(pos, note)]", 12302, "", 0, "`distance`: geo-point and text do not combine"},
    {kShop, "from orders where [qty within [lat: [1, 2] lon: [3, 4]]]", 12302, "", 0,
     "near / inside / within ask where a point is: their subject is a point"},
    {kShop, "from orders show [m: min(flag)]", 12302, "", 0,
     "min(x) in a show takes a number, a text, a date, a time or a datetime, not bool"},
    {kShop, "from orders show [c: count(qty)]", 12516, "", 0, ""},
    {kShop, "from orders show [c: count(qty > 1)]", 0, "", 0, ""},
    {kShop, "from orders show [s: sum(status)]", 12302, "", 0, "`win-agg` takes no text"},
    // Aggregates of a reduce.
    {kShop, "from orders group [status] reduce [s: sum(status)]", 12302, "sum", 0, ""},
    {kShop, "from orders group [status] reduce [m: max(pos)]", 12302, "", 0, "`max`: a point has no order"},
    {kShop, "from orders group [status] reduce [c: count/unique(photo)]", 12302, "", 0, BLOB("count")},
    {kShop, "from orders group [status] reduce [c: count(photo)]", 12516, "", 0, ""},
    {kShop, "from orders group [status] reduce [c: count(qty)]", 12516, "", 0, ""},
    {kShop, "from orders group [status] reduce [c: count(qty > 1)]", 0, "", 0, ""},
    {kShop, "from orders group [status] reduce [m: median(placed)]", 0, "", 0, ""},
    {kShop, "from orders group [status] reduce [v: stddev/sample(placed)]", 12302, "stddev", 0, ""},
    {kShop, "from orders group [status] reduce [r: sum(qty) / sum(status)]", 12302, "sum", 0, ""},
    // group/ranges.
    {kShop, "from orders group/ranges [start: placed end: at] reduce [n: count()]", 12302, "", 0,
     "group/ranges: start: and end: are of one kind - both dates, both datetimes or both numbers"},
    {kShop, "from orders group/ranges [start: placed end: shipped gap: 36h] reduce [n: count()]", 12302, "", 0,
     "group/ranges: the gap of dates is whole days - gap: 1d, not hours"},
    {kShop, "from orders group/ranges [start: placed end: shipped gap: 2d] reduce [n: count()]", 0, "", 0, ""},
    {kShop, "from orders group/ranges [start: placed end: shipped gap: 5] reduce [n: count()]", 12302, "", 0,
     "group/ranges: the gap of dates is a number of days - gap: 5d"},
    {kShop, "from orders group/ranges [start: status end: note] reduce [n: count()]", 12302, "", 0,
     "group/ranges: start: and end: are numbers, dates or datetimes"},
    {kShop, "from orders group/ranges [start: qty gap: 1d] reduce [n: count()]", 12302, "", 0,
     "group/ranges: the gap of numbers is a number - gap: 1"},
    {kShop, "from orders group/ranges [start: at gap: 2] reduce [n: count()]", 12302, "", 0,
     "group/ranges: the gap of datetimes is an interval - gap: 30m"},
    // Conditions.
    {kShop, "from orders where [and qty = 1]", 11302, "and", 2,
     "a line of a block may not start with and / or: the items of a block are joined by and already, and an or "
     "stands between its two sides on one line"},
    {kShop, "from orders where [AND qty = 1]", 11302, "AND", 2, ""},
    {kShop, "from orders where [price]", 12302, "price", 2, ""},
    {kShop, "from orders where [flag]", 0, "", 0, ""},
    {kShop, "from orders where [5]", 12302, "a condition is true or false \xE2\x80\x94 a literal value is not one", 0,
     ""},
    {kShop, "from orders where [90m]", 12302,
     "a condition is true or false \xE2\x80\x94 an interval is one number and one unit (90m, not 1m 30s)", 0, ""},
    {kShop, "from orders where [true]", 0, "", 0, ""},
    {kShop, "from orders where [price * 2]", 12302, "", 0, "a condition is true or false - a number is not one"},
    {kShop, "from orders where [flag and status]", 12302, "status", 2, ""},
    {kShop, "from orders where [not flag]", 12519,
     "not before a yes-no column takes the cells that are not filled too - write flag != true (no, or not filled), "
     "flag = false (no) or is-blank(flag) (not filled)",
     0, ""},
    {kShop, "from orders where [not (price = 1)]", 0, "", 0, ""},
    {kShop, "from orders where [qty in [1, \"a\"]]", 12302, "", 0, "`in`: number and text do not combine"},
    {kShop, "from orders where [qty in [from customers show [name id]]]", 12602, "", 0, ""},
    {kShop, "from orders where [status in [from orders show [qty]]]", 12302, "", 0, "`in` takes no text"},
    {kShop, "from orders where [status in [from customers show [name]]]", 0, "", 0, ""},
    {kShop, "from orders where [qty in [from customers group [city] reduce [n: count()]]]", 12602, "", 0, ""},
    {kShop, "from orders where [qty in [from customers reduce [n: count()]]]", 0, "", 0, ""},
    {kShop, "from orders where [qty in [from nosuch show [a]]]", 11301, "nosuch", 0, ""},
    {kShop, "from orders show [x: match status [\"a\" then 1 5 then 2 else 0]]", 12302, "", 0,
     "`match`: a text is never a number - the pattern cannot match"},
    {kShop, "from orders show [x: match qty [1 then \"a\" 2 then 3 else 0]]", 12302, "", 0, ""},
    {kShop, "from orders where [choose/true [price > 1 qty]]", 12302, "", 0, ""},
    {kShop, "from orders show [x: choose [qty status]]", 0, "", 0, ""},
    {kShop, "from orders show [x: either(flag, then: 1, else: \"x\")]", 12302, "", 0,
     "`either`: bool and number do not combine"},
    {kShop, "from orders show [x: cases [flag then photo else 1]]", 12302, "", 0, BLOB("either")},
    {kShop, "from orders where [contains(status, 5)]", 12302, "", 0, ""},
    {kShop, "from orders sort [id asc] where [is-duplicate([photo])]", 12302, "", 0, BLOB("is-duplicate")},
    {kShop, "from orders sort [id asc] show [p: prev(photo)]", 12302, "", 0, BLOB("prev / next")},
    {kShop, "from orders sort [id asc] show [p: prev(qty, [qty + 1])]", 12302, "", 0,
     "a condition is true or false - a number is not one"},
    // Column names.
    {kShop, "from orders attach customers [orders.customer_id = customers.id] where [name = \"x\"]", 12201, "name", 0,
     ""},
    {kShop, "from orders attach customers [orders.customer_id = customers.id] where [customers.name = \"x\"]", 0, "", 0,
     ""},
    {kShop, "from orders attach customers [orders.customer_id = customers.id] where [total > 1]", 12201, "total", 0,
     ""},
    {kShop, "from orders show [x: customer_link]", 12205, "customer_link", 2, ""},
    {kShop, "from orders show [x: this.customer_link]", 12205, "customer_link", 2, ""},
    {kShop, "from orders show [x: orders.customer_link]", 12205, "customer_link", 2, ""},
    {kShop, "from orders where [customers.name = \"a\"]", 11301, "customers", 1, ""},
    {kShop, "from orders where [nosuch.total = 1]", 11301, "nosuch", 0, ""},
    {kShop, "from orders where [nosuch = 1]", 11302, "nosuch", 2, ""},
    {kShop, "from orders group [status] reduce [n: count()] where [total > 1]", 12505, "total", 2, ""},
    {kShop, "from orders group [status] reduce [total: sum(qty)] where [Total > 1]", 12505, "Total", 2, ""},
    {kShop, "from orders group [status] reduce [n: count()] where [this.n > 1]", 0, "", 0, ""},
    {kShop, "from orders group [status] reduce [n: count()] where [orders.status = \"a\"]", 12505, "status", 2, ""},
    {kShop, "from orders group [status] reduce [n: count()] where [nosuch > 1]", 11302, "nosuch", 0, ""},
    {kShop, "from orders group [status] reduce [count()] where [count > 1]", 0, "", 0, ""},
    {kShop, "from orders where [like = 1]", 11302, "like", 2,
     "`like` is a function: like(s, \"Vor%\"), like(s, \"Vorsen\", typos: 1); a part of a text anywhere is "
     "contains(s, sub)"},
    {kShop, "from orders where [ILike = 1]", 11302, "ILike", 2,
     "`like` is a function: like(s, \"Vor%\"), like(s, \"Vorsen\", typos: 1); a part of a text anywhere is "
     "contains(s, sub)"},
    {kShop, "from orders where [likes = 1]", 11302, "likes", 2, ""},
    // Show item names across stages.
    {kShop, "from orders show [net: price - discount] take 5 where [net > 1] sort [net asc]", 0, "", 0, ""},
    {kShop, "from orders show [net: price - discount] follow customers where [net > 1]", 11302, "net", 1, ""},
    {kShop, "from orders show [net: price - discount] group [status] reduce [n: count()] where [net > 1]", 11302, "net",
     0, ""},
    {kShop, "from orders show [net: price - discount] group [net] reduce [n: count()] where [net > 1]", 0, "", 0, ""},
    // Stages.
    {kShop, "from orders sort [pos asc]", 12302, "", 0,
     "a point has no order: sort by distance(pos, [lat, lon]) or by a column of its own"},
    {kShop, "from orders sort [distance(pos, [1, 2]) asc]", 0, "", 0, ""},
    {kShop, "from orders sort [photo asc]", 12302, "", 0, BLOB("sort")},
    {kShop, "from orders group [photo] reduce [n: count()]", 12302, "", 0, BLOB("group")},
    {kShop, "from orders show/unique [photo]", 12302, "", 0, BLOB("show/unique")},
    {kShop, "from orders group [customer_link] reduce [n: count()]", 12205, "customer_link", 2, ""},
    {kShop, "from orders attach customers attach customers", 12406, "customers", 1, ""},
    {kShop, "from orders attach orders [orders.id = orders.id]", 12406, "orders", 2, ""},
    {kShop, "from orders attach customers attach customer_link", 12406, "customers", 1, ""},
    {kShop, "from orders attach tags_link where [tags.label = \"x\"]", 0, "", 0, ""},
    {kShop, "from orders attach customers with/any tags_link []", 0, "", 0, ""},
    {kShop, "from orders attach customers with/any nosuch []", 11501, "nosuch", 1, ""},
    {kShop, "from orders attach nosuch [orders.id = nosuch.id]", 11301, "nosuch", 0, ""},
    {kShop, "from orders show [total] attach customers", 80001,
     "attach after show: the rows of a show are its values, not a table's rows - attach first, then show", 0, ""},
    {kShop, "from orders group [status] reduce [n: count()] attach customers", 80001,
     "attach after group or reduce: the groups are not a table's rows - attach first, then group; or save the "
     "groups with into and attach that table",
     0, ""},
    {kShop, "from nosuch show [total] attach customers", 80001,
     "attach after show: the rows of a show are its values, not a table's rows - attach first, then show", 0, ""},
    {kShop, "from customers attach big_orders", 80001,
     "attach of a view: attach its table and put the view's condition in a where", 0, ""},
    {kShop, "from orders attach customers [orders.customer_id = customers.name]", 12302, "", 0, ""},
    {kShop, "from orders attach customers [orders.placed < customers.since]", 0, "", 0, ""},
    {kShop, "from orders follow customers where [total > 1]", 11302, "total", 1, ""},
    {kShop, "from orders with/any customer_link [vip]", 0, "", 0, ""},
    {kShop, "from orders with/any customer_link [total > 1]", 11302, "total", 1, ""},
    {kShop, "from orders with/any customer_link [name]", 12302, "name", 1, ""},
    {kShop, "from orders group [status note] reduce [n: count()] pivot [by: nosuch cols: [a]]", 12509, "nosuch", 0, ""},
    {kShop, "from orders group [status note] reduce [n: count()] pivot [by: status cols: [a] cell: nosuch]", 12510,
     "nosuch", 0, ""},
    {kShop, "from orders group [status note] reduce [count()] pivot [by: status cols: [a] cell: count]", 0, "", 0, ""},
    {kShop,
     "from orders group [status note] reduce [n: count()] pivot [by: status cols: [a]] group [note] reduce [m: count()]",
     80001, "reduce", 0, ""},
    {kShop,
     "from orders group [status note] reduce [n: count()] pivot [by: status cols: [a b]] where [note = \"x\" and a > 1 and b > 1]",
     0, "", 0, ""},
    {kShop, "from orders group [status note] reduce [n: count()] pivot [by: status cols: [a]] where [status = \"x\"]",
     12505, "status", 2, ""},
    // Statements, system tables and views.
    {kShop, "from _history", 0, "", 0, ""},
    {kShop, "from _HISTORY", 0, "", 0, ""},
    {kShop, "from _views", 11301, "_views", 0,
     "_views is a system table: ZEQ reads only _history with from (reference 3.8) - view/list names the views, "
     "view/info <view> shows one"},
    {kShop, "from _watches", 11301, "_watches", 0,
     "_watches is a system table: ZEQ reads only _history with from (reference 3.8) - watch/list shows the watches"},
    {kShop, "from _queries", 11301, "_queries", 0,
     "_queries is a system table: ZEQ reads only _history with from (reference 3.8)"},
    {kShop, "from _nosuch", 11301, "_nosuch", 0, ""},
    {kShop, "from nosuch", 11301, "nosuch", 0, ""},
    {kShop, "from big_orders where [qty > 1]", 0, "", 0, ""},
    {kShop, "from outer_view", 0, "", 0, ""},
    {kShop, "from self_view", 12802, "self_view", 0, ""},
    {kShop, "from bad_change", 12801, "bad_change", 0, ""},
    {kShop, "from two_statements", 12801, "two_statements", 0, ""},
    {kShop, "from separated", 12801, "separated", 0, ""},
    {kShop, "from bad_syntax", 12801, "bad_syntax", 0, ""},
    {kShop, "from empty_view", 12801, "empty_view", 0, ""},
    {kShop, "delete big_orders where [id = 1]", 12803, "big_orders", 0, ""},
    {kShop, "insert big_orders [total: 1]", 12803, "big_orders", 0, ""},
    {kShop, "into big_orders from orders", 12803, "big_orders", 0, ""},
    {kShop, "change big_orders [total: 1] where [id = 1]", 12803, "big_orders", 0, ""},
    {kShop, "into orders from orders where [qty > 1]", 12605, "orders", 2, ""},
    {kShop, "into orders from big_orders", 12605, "orders", 2, ""},
    {kShop, "into view_x from orders", 11311, "view_x", 0, ""},
    {kShop, "into customers from orders", 0, "", 0, ""},
    {kShop, "into newtable from orders", 0, "", 0, ""},
    {kShop, "delete _history where [id = 1]", 12606, "_history", 0, ""},
    {kShop, "delete nosuch where [id = 1]", 11301, "nosuch", 0, ""},
    {kShop, "delete customers from orders where [qty > 1]", 12611, "customers", 2,
     "the pipeline arrives at orders: name that table after the verb"},
    {kShop, "delete orders from customers follow orders where [qty > 1]", 0, "", 0, ""},
    {kShop, "delete/all orders from orders attach customers", 12607, "", 0, ""},
    {kShop, "change orders [total: 1] from orders attach/left customers where [orders.qty > 1]", 12607, "", 0, ""},
    {kShop, "change customers [name: \"x\"] from orders where [qty > 1]", 12611, "customers", 2,
     "the pipeline arrives at orders: name that table after the verb"},
    // Links (both ways).
    {kBothLinks, "from orders follow customers", 12206, "orders.customer_link, customers.orders_link", 2, ""},
    {kBothLinks, "from orders follow customer_link", 0, "", 0, ""},
    {kBothLinks, "from orders follow/back customer_link", 11501, "customer_link", 2, ""},
    {kBothLinks, "from orders follow nosuch", 11501, "nosuch", 2, ""},
    {kBothLinks, "from orders follow t.x_link", 11301, "t", 0, ""},
    {kBothLinks, "from orders follow customers.nosuch", 11501, "nosuch", 1, ""},
    {kBothLinks, "from orders follow customers.name", 11501, "name", 1, ""},
    {kBothLinks, "from orders follow customers.orders_link", 0, "", 0, ""},
    {kBothLinks, "from orders with/any customers []", 12206, "orders.customer_link, customers.orders_link", 2, ""},
    {kBothLinks, "from orders attach customers", 12206, "orders.customer_link, customers.orders_link", 2, ""},
    {kShop, "from orders follow customers", 0, "", 0, ""},
    {kShop, "from customers follow orders", 0, "", 0, ""},
    {kShop, "from tags follow items", 11501, "items", 3, ""},
    // Window rules.
    {kShop, "from orders show [r: row-number()]", 12515, "row-number", 0, ""},
    {kShop, "from orders sort [id asc] show [r: row-number()]", 0, "", 0, ""},
    {kShop, "from orders sort [id asc] where [qty > 1] take 5 show [r: rank(total)]", 0, "", 0, ""},
    {kShop, "from orders show [s: share(total)]", 0, "", 0, ""},
    {kShop, "from orders show [s: share(running-sum(total))]", 12515, "running-sum", 0, ""},
    {kShop, "from orders sort [id asc] group [status] reduce [n: count()] show [r: running-sum(n)]", 12515,
     "running-sum", 0, ""},
    {kShop, "from orders group [status] reduce [n: count()] sort [n asc] show [r: running-sum(n)]", 0, "", 0, ""},
    {kShop, "from orders where [prev(total) > 1]", 12513, "prev", 0, ""},
    {kShop, "from orders where [next(total) > 1]", 12513, "next", 0, ""},
    {kShop, "from orders sort [id asc] show [p: prev(total)] where [prev(total) > 1]", 0, "", 0, ""},
    {kShop, "from orders sort [moving-sum(total, 3) asc]", 12513, "moving-sum", 0, ""},
    {kShop, "from orders where [avg(total) > 1]", 12513, "avg", 0, ""},
    {kShop, "from orders group [status] reduce [n: count()] pivot [by: status cols: [a]] show [s: share(a)]", 12513,
     "share", 0, ""},
    {kShop, "from orders where [is-duplicate([status])]", 12515, "is-duplicate", 0, ""},
    {kShop, "from orders sort [id asc] where [is-duplicate([status])]", 0, "", 0, ""},
    {kShop, "from orders sort [id asc] where [is-duplicate([status]) is-duplicate([note])]", 80001,
     "two is-duplicate in one where: keep one - is-duplicate([a b]) takes several keys", 0, ""},
    {kShop, "from orders sort [id asc] show [d: is-duplicate([status])]", 80001,
     "is-duplicate in a show: it is a condition - where [is-duplicate([...])] or where [not is-duplicate([...])]", 0,
     ""},
    {kShop, "from orders where [qty in [from orders show [r: row-number()]]]", 12515, "row-number", 0, ""},
};

// Adds no state of its own: GetParam() hands the test its row, and the fixture is built inside the
// test.
class RefusalTable : public ::testing::TestWithParam<Case> {};

// Resolves the row's statement and compares all four parts of the answer. The checks after the
// parse check do not stop the test, so one run shows each part that differs.
TEST_P(RefusalTable, GivesTheRefusalOfItsRule) {
  const Case& c = GetParam();
  // Built anew for each row because the schemas differ, and because a fixture counts the view
  // bodies it hands out. A row such as `from self_view` uses up that count, which must not reach
  // the next row.
  SchemaFixture fixture(c.schema);
  Verdict v = resolve_text(fixture, c.query);
  // A statement that does not parse never reaches the rule under test, so comparing the rest would
  // only mislead. The detail printed here comes from the failed parse and is not a table number.
  ASSERT_NE(v.code, -1) << "does not parse (" << v.detail << "): " << c.query;
  EXPECT_EQ(v.code, c.code) << c.query << "\n  subject: " << v.subject << "\n  message: " << v.message;
  // Compared for code 0 as well, so a statement that resolves must leave the subject empty.
  EXPECT_EQ(v.subject, c.subject) << c.query;
  if (c.detail != kAny) {
    EXPECT_EQ(v.detail, c.detail) << c.query;
  }
  // Not skipped when the row's message is empty: a refusal that starts to carry a message fails
  // its row until the text is entered there.
  EXPECT_EQ(v.message, c.message) << c.query;
}

// GoogleTest names each case by its index in kCases. Adding rows at the end keeps the earlier
// numbers, while a row in the middle shifts those after it, which matters to filters that pick a
// case by number.
INSTANTIATE_TEST_SUITE_P(Resolver, RefusalTable, ::testing::ValuesIn(kCases));

TEST(Refusals, WithoutAProviderEveryTableIsUnknown) {
  SchemaFixture fixture(kShop);
  // Calls that leave out the last two arguments do find orders in this schema. The null provider
  // together with false is what takes the schema away, and the first name looked up, the table, is
  // then the one refused.
  Verdict v = resolve_text(fixture, "from orders where [qty > 1]", nullptr, false);
  EXPECT_EQ(v.code, 11301);
  EXPECT_EQ(v.subject, "orders");
}

// View support is optional for a provider. With it, `from big_orders` resolves; without it, the
// name is refused like any other unknown table and not with one of the view codes.
TEST(Refusals, WithoutViewSlotsAViewNameIsAnUnknownTable) {
  SchemaFixture fixture(kShop);
  Verdict v = resolve_text(fixture, "from big_orders", fixture.provider_without_views());
  EXPECT_EQ(v.code, 11301);
  EXPECT_EQ(v.subject, "big_orders");
  // Shows that this provider still knows its tables and columns. Without this check, a provider
  // that found nothing at all would pass the first half too.
  v = resolve_text(fixture, "from orders where [qty > 1]", fixture.provider_without_views());
  EXPECT_EQ(v.code, 0);
}

// The provider limits how many view bodies it hands out for one statement, and that limit is what
// ends a view that reads itself. The second half shows what happens when the count is not started
// again.
TEST(Refusals, OnceThirtyTwoBodiesAreOutEveryUnknownNameHitsTheLimit) {
  SchemaFixture fixture(kShop);
  // The body of self_view is `from self_view where [total > 1]`, so each expansion asks for the
  // same body again and never arrives at a table.
  ParsedStatement st("from self_view");
  ASSERT_TRUE(st.parsed());
  // Starts the count at zero. The resolver is then called directly, so the test itself decides
  // when a new count begins.
  fixture.begin_statement();
  ResolveResult r = resolve_statement(st.get(), fixture.provider());
  EXPECT_EQ(static_cast<int>(r.code), 12802);
  // Exactly 32: the cycle is not recognised at its first repeat but runs until the provider gives
  // no more bodies.
  EXPECT_EQ(fixture.bodies_handed_out(), 32);
  // Without begin_statement the count stays spent.
  ParsedStatement other("from nosuch");
  ASSERT_TRUE(other.parsed());
  // With a fresh count, `from nosuch` is 11301. A name that is no table is next asked for as a
  // view, and with the count spent that question is answered by the limit, so even a name that is
  // no view at all comes back as 12802.
  r = resolve_statement(other.get(), fixture.provider());
  EXPECT_EQ(static_cast<int>(r.code), 12802);
  EXPECT_STREQ(r.subject, "nosuch");
}

// When a table name fits several links, the subject lists them. The list is cut between
// candidates, never inside one, and stays under 256 characters.
TEST(Refusals, CandidateListEndsWhereTheNextPieceDoesNotFit) {
  std::string schema = "table targets: id number\ntable holders: id number";
  // Twenty links from holders to targets, so `follow targets` fits all of them and is ambiguous.
  for (int i = 0; i < 20; ++i) schema += ", link_number_" + std::to_string(i) + " -> targets";
  SchemaFixture fixture(schema);
  Verdict v = resolve_text(fixture, "from holders follow targets");
  EXPECT_EQ(v.code, 12206);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string piece = (i ? ", holders." : "holders.") + std::string("link_number_") + std::to_string(i);
    // The first piece has 21 characters, the next nine have 23 each and those from link_number_10
    // on have 24. After ten pieces the list is 21 + 9 * 23 = 228 long; the eleventh makes 252 and
    // still fits, but the twelfth would make 276. The expected list therefore ends with
    // link_number_10. The test is >= and not >, which leaves one character for the end of a string
    // held in 256.
    if (expected.size() + piece.size() >= 256) break;
    expected += piece;
  }
  EXPECT_EQ(v.subject, expected);
  EXPECT_LT(v.subject.size(), 256u);
  // Guards the setup: with few or short names the list would never be cut, and the comparison
  // above would not exercise the limit.
  EXPECT_GT(v.subject.size(), 200u);
}

// At most 32 tables may be in scope, and the table after from counts as one of them.
TEST(Refusals, TheThirtyThirdTableInScopeIsRefused) {
  std::string schema;
  // The bound is inclusive, so this declares 33 tables, t0 to t32, enough for one attach too many.
  for (int i = 0; i <= 32; ++i) schema += "table t" + std::to_string(i) + ": id number\n";
  SchemaFixture fixture(schema);
  // attached counts only the attach stages, so the scope holds attached + 1 tables. Each attach
  // writes out its key because these tables have no links it could go by.
  auto query = [](int attached) {
    std::string q = "from t0";
    for (int i = 1; i <= attached; ++i)
      q += " attach t" + std::to_string(i) + " [t0.id = t" + std::to_string(i) + ".id]";
    return q;
  };
  // 31 attached tables and t0 make 32, the most that is accepted. One more gives 33 and is
  // refused.
  EXPECT_EQ(resolve_text(fixture, query(31)).code, 0);
  Verdict v = resolve_text(fixture, query(32));
  EXPECT_EQ(v.code, 12403);
  EXPECT_EQ(v.subject, "");
}

// A junction is declared for one link and can be named in its place. The test reads the tree
// afterwards to see that the name led to the link's own column and not to the junction as a table.
TEST(Refusals, AJunctionNameDesignatesItsLink) {
  SchemaFixture fixture(R"(
table customers: id number, name text
table orders: id number, customer_link -> customers
junction orders_customer_link: orders.customer_link
)");
  // The condition is part of the check: name exists only in customers, so it resolves only if the
  // follow really arrived there.
  ParsedStatement st("from orders follow orders_customer_link where [name = \"x\"]");
  ASSERT_TRUE(st.parsed());
  ResolveResult r = resolve_and_check(st.get(), fixture.provider());
  EXPECT_EQ(static_cast<int>(r.code), 0) << r.subject;
  // A pipeline hangs from its last stage. pipeline() is the where here, and its input is the
  // follow before it.
  const ExprNode* follow = st.pipeline()->input;
  // The table arrived at, customers, which is the first in the schema.
  EXPECT_EQ(follow->table, 1);
  // The link column belongs to orders, the side the pipeline came from. Owner and target have to
  // be told apart because a link can also be followed from its target back.
  EXPECT_EQ(follow->link_owner_table, 2);
  // Columns count from 0: id is 0 and customer_link is 1.
  EXPECT_EQ(follow->link_owner_column, 1);
  // A junction table is no candidate of a name that is not a table.
  EXPECT_EQ(resolve_text(fixture, "from customers follow customer_link").code, 0);
}

// The 64 columns a pivot may give include the group keys that stay beside the pivoted ones, so the
// number allowed in cols: depends on how many keys there are.
TEST(Refusals, PivotColumnsBeyondSixtyFourAreRefused) {
  SchemaFixture fixture(
      "table t: id number, k0 number, k1 number, k2 number, k3 number, k4 number, k5 number, "
      "k6 number, k7 number, k8 number, k9 number");
  // Groups by ten keys and pivots by k0, which leaves nine keys in the result. The names c0, c1
  // and so on are the pivoted values and need no counterpart in the schema.
  auto query = [](int columns) {
    std::string q = "from t group [k0 k1 k2 k3 k4 k5 k6 k7 k8 k9] reduce [n: count()] pivot [by: k0 cols: [";
    for (int i = 0; i < columns; ++i) q += (i ? " c" : "c") + std::to_string(i);
    return q + "]]";
  };
  // 56 pivoted columns and nine keys make 65, one too many; 55 and nine make exactly 64 and
  // resolve.
  EXPECT_EQ(resolve_text(fixture, query(56)).code, 12511);
  EXPECT_EQ(resolve_text(fixture, query(55)).code, 0);
}

// A window reads neighbouring rows of a sorted result, which neither a set word nor an inserted
// value has. Both places must give 12513, the code for a window that stands where none may.
TEST(Refusals, WindowsInSetWordsAndInsertValuesAreMisplaced) {
  // The limits are checked on the statement's shape alone.
  for (const char* text : {"change orders [total: running-sum(total)] where [id = 1]",
                           "insert orders [[total: 1] [total: row-number()]]"}) {
    ParsedStatement st(text);
    ASSERT_TRUE(st.parsed()) << text;
    // Takes the tree alone, with no fixture and no provider. No name has been looked up at this
    // point, so the refusal cannot come from an unknown table or column.
    ResolveResult r = check_statement_limits(st.get());
    EXPECT_EQ(static_cast<int>(r.code), 12513) << text;
  }
  // The counterpart that must pass: the set word reads the old value of its own row, which takes
  // no window. It shows that the check refuses the window and not the mere reading of a column.
  ParsedStatement fine("change orders [total: total + 1] where [id = 1]");
  ASSERT_TRUE(fine.parsed());
  EXPECT_EQ(static_cast<int>(check_statement_limits(fine.get()).code), 0);
}

}  // namespace
}  // namespace zeq::test
