/*
 * Checks a JSON writer that appends to a caller's fixed buffer. The first tests compare exact text
 * and then press capacity, nesting depth and the final NUL to their edges, where the length and
 * the overflow flag must tell what was kept. The later test uses Python as a second opinion: a
 * seeded generator makes trees of Node, write_node sends each tree through the writer, and
 * describe turns the same tree into a compact line. A script parses the writer's text, prints its
 * own line for it, and the two lines must agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/json_writer.h"
#include "support/python.h"
#include "support/values.h"

namespace zeq {
namespace {

using Build = std::function<void(JsonWriter&)>;

// The buffer has one byte more than the writer is told of, so its pointer is valid even for
// capacity 0. The returned string is a copy, because the text lies in buf, which ends with this
// call.
std::string render(const Build& build, uint64_t capacity = 4096, bool* overflow = nullptr) {
  std::vector<char> buf(capacity + 1);
  JsonWriter w;
  json_writer_init(w, buf.data(), capacity);
  build(w);
  if (overflow != nullptr) *overflow = w.overflow != 0;
  return std::string(json_text(w));
}

// The expected text is a C string and ends at its first NUL, so a case can hold a NUL only in its
// escaped form.
struct ExactCase {
  const char* name;
  Build build;
  const char* expected;
};

TEST(JsonWriter, WritesExactText) {
  const ExactCase cases[] = {
      {"members and items take one comma each",
       [](JsonWriter& w) {
         // The key b takes a comma because a member stands before it, but its array takes none,
         // since it is that member's value. Inside the array the state starts afresh: true takes
         // no comma and null takes one.
         json_begin_object(w);
         json_write_key(w, "a");
         json_write_int(w, 1);
         json_write_key(w, "b");
         json_begin_array(w);
         json_write_bool(w, true);
         json_write_null(w);
         json_end_array(w);
         json_end_object(w);
       },
       R"({"a":1,"b":[true,null]})"},
      {"empty array",
       [](JsonWriter& w) {
         json_begin_array(w);
         json_end_array(w);
       },
       "[]"},
      {"empty object",
       [](JsonWriter& w) {
         json_begin_object(w);
         json_end_object(w);
       },
       "{}"},
      {"nested containers count as items",
       [](JsonWriter& w) {
         // Each closed container must count as an item of the one around it. The empty inner array
         // makes the object after it take a comma, the empty object under k does the same for j,
         // and the closed object does it for 7.
         json_begin_array(w);
         json_begin_array(w);
         json_end_array(w);
         json_begin_object(w);
         json_write_key(w, "k");
         json_begin_object(w);
         json_end_object(w);
         json_write_key(w, "j");
         json_write_bool(w, false);
         json_end_object(w);
         json_write_int(w, 7);
         json_end_array(w);
       },
       R"([[],{"k":{},"j":false},7])"},
      {"quote, backslash, tab and 0x01", [](JsonWriter& w) { json_write_string(w, "\"\\\t\x01"); },
       R"("\"\\\t\u0001")"},
      {"named escapes, other controls, 0x7f, slash and UTF-8 unchanged",
       [](JsonWriter& w) { json_write_string(w, "\b\f\n\r\x1b\x1f\x7f/\xc3\xa9\xf0\x9f\x98\x80"); },
       "\"\\b\\f\\n\\r\\u001b\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\""},
      {"NUL inside a string", [](JsonWriter& w) { json_write_string(w, std::string_view("a\0b", 3)); },
       R"("a\u0000b")"},
      {"empty string and empty key",
       [](JsonWriter& w) {
         // An empty key still writes its two quotation marks and the colon.
         json_begin_object(w);
         json_write_key(w, "");
         json_write_string(w, "");
         json_end_object(w);
       },
       R"({"":""})"},
      {"minus one", [](JsonWriter& w) { json_write_int(w, -1); }, "-1"},
      {"zero", [](JsonWriter& w) { json_write_int(w, 0); }, "0"},
      {"int64 limits",
       [](JsonWriter& w) {
         json_begin_array(w);
         // The smallest int64 has no positive counterpart in its type, so digits cannot be had by
         // simply negating it as a signed number.
         json_write_int(w, INT64_MIN);
         json_write_int(w, INT64_MAX);
         json_end_array(w);
       },
       "[-9223372036854775808,9223372036854775807]"},
      {"top-level values take no comma",
       [](JsonWriter& w) {
         // Commas belong to containers only. With none open the values run together, so a caller
         // that writes several top-level values must separate them itself.
         json_write_int(w, 1);
         json_write_null(w);
         json_begin_array(w);
         json_end_array(w);
       },
       "1null[]"},
      {"raw text stands as one item",
       [](JsonWriter& w) {
         // Raw text is copied as it stands, which keeps the last zero of 1.50. The writer adds
         // only the comma between the two items; the commas inside the second text are not its
         // concern.
         json_begin_array(w);
         json_write_raw(w, "1.50");
         json_write_raw(w, R"({"x":[1,2]})");
         json_end_array(w);
       },
       R"([1.50,{"x":[1,2]}])"},
      {"string arrays",
       [](JsonWriter& w) {
         // A JsonText is a length followed by a pointer; the second one counts the three bytes b,
         // quotation mark and c. The other form of the call takes a count and a pointer, and a
         // null pointer is accepted with count zero.
         const JsonText cols[] = {{1, "a"}, {3, "b\"c"}};
         json_begin_object(w);
         json_write_key(w, "cols");
         json_write_string_array(w, cols);
         json_write_key(w, "none");
         json_write_string_array(w, 0, nullptr);
         json_end_object(w);
       },
       R"({"cols":["a","b\"c"],"none":[]})"},
  };
  for (const ExactCase& c : cases) {
    // Starts as true, so that the check below passes only if render stored false.
    bool overflow = true;
    EXPECT_EQ(render(c.build, 4096, &overflow), c.expected) << c.name;
    EXPECT_FALSE(overflow) << c.name;
  }
}

TEST(JsonWriter, WordThatDoesNotFitIsDroppedWholeAndLaterBytesStillLand) {
  char buf[8];
  JsonWriter w;
  json_writer_init(w, buf, 4);
  json_begin_array(w);
  // The opening bracket took one of the four bytes. The word false needs five and finds three, so
  // not even its first letters may be written.
  ASSERT_EQ(w.capacity - w.len, 3u);
  json_write_bool(w, false);
  EXPECT_TRUE(w.overflow);
  EXPECT_EQ(w.len, 1u);
  // Overflow does not stop later writes: the bracket needs one byte and gets it. The result is
  // well-formed JSON without the value, so a caller must look at the flag and not judge by the
  // text.
  json_end_array(w);
  EXPECT_EQ(json_text(w), "[]");
}

TEST(JsonWriter, NumbersAndEscapesAreNeverCut) {
  bool overflow = false;
  // Five digits do not fit in four bytes. A cut number such as 1234 would read as a valid but
  // different value, so nothing is written.
  EXPECT_EQ(render([](JsonWriter& w) { json_write_int(w, 12345); }, 4, &overflow), "");
  EXPECT_TRUE(overflow);
  // Room for the quotation marks and part of the six-byte escape only.
  EXPECT_EQ(render([](JsonWriter& w) { json_write_string(w, "\x01"); }, 5, &overflow), "\"\"");
  // After the opening quotation mark four bytes were free, too few for the escape, yet the closing
  // mark still fitted. Only the flag tells that a character is gone.
  EXPECT_TRUE(overflow);
  // Plain bytes are kept as far as they go.
  EXPECT_EQ(render([](JsonWriter& w) { json_write_string(w, "abcdef"); }, 4, &overflow), "\"abc");
  // The opening mark and three letters fill the four bytes, so the rest of the string and its
  // closing mark are lost.
  EXPECT_TRUE(overflow);
}

TEST(JsonWriter, EveryCapacityStaysInsideItsBuffer) {
  // The document mixes two-byte and six-byte escapes, the longest integer, a string array and raw
  // text, so that the end of the buffer falls inside each of them at some capacity.
  const Build doc = [](JsonWriter& w) {
    json_begin_object(w);
    json_write_key(w, "name\t");
    json_write_string(w, "x\x02y\"z");
    json_write_key(w, "n");
    json_write_int(w, INT64_MIN);
    json_write_key(w, "list");
    // The first text is two backslashes, which take four bytes once escaped; the second is empty.
    const JsonText texts[] = {{2, "\\\\"}, {0, ""}};
    json_write_string_array(w, texts);
    json_write_key(w, "raw");
    json_write_raw(w, "[null]");
    json_end_object(w);
  };
  const std::string full = render(doc);
  for (uint64_t cap = 0; cap <= full.size() + 2; ++cap) {
    // Sixteen guard bytes follow the capacity given to the writer. They hold a known value, so a
    // write past the capacity shows in the loop below.
    std::vector<char> buf(cap + 16, '\x5a');
    JsonWriter w;
    json_writer_init(w, buf.data(), cap);
    doc(w);
    EXPECT_LE(w.len, cap);
    // The flag must be exact in both directions: set when even one byte is lacking, and not set
    // when the text fills the capacity to the last byte.
    EXPECT_EQ(w.overflow != 0, cap < full.size()) << cap;
    for (uint64_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5a') << "capacity " << cap << " byte " << i;
    if (cap >= full.size()) {
      EXPECT_EQ(json_text(w), full);
    }
  }
}

TEST(JsonWriter, ThirtyTwoLevelsFitAndThirtyThreeOverflow) {
  for (int levels : {32, 33}) {
    bool overflow = false;
    std::string text = render(
        [levels](JsonWriter& w) {
          for (int i = 0; i < levels; ++i) json_begin_array(w);
          for (int i = 0; i < levels; ++i) json_end_array(w);
        },
        4096, &overflow);
    // Room is ample here, so the flag can come only from the depth: 32 levels leave it unset and
    // 33 set it.
    EXPECT_EQ(overflow, levels > kJsonMaxDepth) << levels;
    // The brackets are written even beyond the depth limit. An overflow can therefore stand beside
    // a text that lacks no byte.
    EXPECT_EQ(text, std::string(levels, '[') + std::string(levels, ']'));
  }
}

TEST(JsonWriter, UnbalancedCloseAtTopStaysInBounds) {
  bool overflow = true;
  std::string text = render(
      [](JsonWriter& w) {
        json_end_array(w);
        json_end_object(w);
        // Closing with nothing open leaves the depth at zero instead of taking it to minus two,
        // while both brackets are still written.
        EXPECT_EQ(w.depth, 0);
      },
      16, &overflow);
  EXPECT_EQ(text, "]}");
}

TEST(JsonWriter, FinishIntoBufferKeepsRoomForTheNul) {
  const Build doc = [](JsonWriter& w) {
    json_begin_array(w);
    json_write_int(w, 42);
    json_end_array(w);
  };
  const std::string full = render(doc);  // "[42]"

  // Exactly the text and its NUL.
  std::vector<char> exact(full.size() + 1, 'x');
  JsonWriter w;
  // The size passed here is that of the whole buffer, NUL included: five bytes for a text of four.
  // The fill of x proves that the NUL was really stored.
  json_writer_init_for_buffer(w, exact.data(), exact.size());
  doc(w);
  EXPECT_EQ(json_finish_into_buffer(w, exact.data(), exact.size()), ErrorCode::none);
  EXPECT_STREQ(exact.data(), full.c_str());

  // One byte short: an empty text, never a cut one.
  std::vector<char> shorter(full.size(), 'x');
  // The same writer is used again, so this call must also clear the length and the flag left by
  // the last document.
  json_writer_init_for_buffer(w, shorter.data(), shorter.size());
  doc(w);
  // Four bytes leave room for three of text, so the closing bracket is lost. Finishing then
  // empties the buffer, because a caller reading it as a C string could not tell a cut text from a
  // whole one.
  EXPECT_EQ(json_finish_into_buffer(w, shorter.data(), shorter.size()), ErrorCode::buffer_too_small);
  EXPECT_EQ(shorter[0], '\0');

  // No room at all: nothing is written, not even the NUL.
  char canary[4] = {'q', 'q', 'q', 'q'};
  // Setting a byte aside for the NUL must not take the capacity below zero, where an unsigned
  // value would wrap to a huge one.
  json_writer_init_for_buffer(w, canary, 0);
  EXPECT_EQ(w.capacity, 0u);
  doc(w);
  EXPECT_EQ(w.len, 0u);
  EXPECT_EQ(json_finish_into_buffer(w, canary, 0), ErrorCode::buffer_too_small);
  EXPECT_EQ(std::string(canary, 4), "qqqq");

  // A null buffer is allowed when its size is zero, and it ends in the same error.
  json_writer_init_for_buffer(w, nullptr, 0);
  doc(w);
  EXPECT_EQ(json_finish_into_buffer(w, nullptr, 0), ErrorCode::buffer_too_small);

  // An empty document in a one-byte buffer is the empty text.
  char one = 'x';
  // The single byte belongs to the NUL and the text capacity is zero. Nothing is written, so
  // nothing overflows and finishing succeeds.
  json_writer_init_for_buffer(w, &one, 1);
  EXPECT_EQ(json_finish_into_buffer(w, &one, 1), ErrorCode::none);
  EXPECT_EQ(one, '\0');
}

// ---- Python's json module as the oracle ----------------------------------

// A document as the test means it, described in a compact form that the
// Python side prints for what it parsed.
struct Node {
  // The kind decides which fields count. A raw node keeps its document in kids[0], a string array
  // uses keys and no kids, and an object pairs keys[j] with kids[j], so both lists must have the
  // same length.
  enum Kind { null, boolean, integer, string, array, object, raw, string_array } kind = null;
  bool b = false;
  int64_t i = 0;
  std::string s;
  std::vector<std::string> keys;  // members of an object; texts of a string array
  std::vector<Node> kids;         // values of an array or object; the nested document of raw
};

using testing::hex;

// An object with member a of value 1 gives o{k61;i1;}. Strings are put in hex, so no byte of
// theirs can be taken for a delimiter, a tab or a line end.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::null: return "n";
    case Node::boolean: return n.b ? "t" : "f";
    case Node::integer: return "i" + std::to_string(n.i) + ";";
    case Node::string: return "s" + hex(n.s) + ";";
    // A parser cannot tell raw text from written values, so a raw node is described as the
    // document inside it. A string array likewise gets the form of a plain array.
    case Node::raw: return describe(n.kids[0]);
    case Node::string_array: {
      std::string out = "a[";
      for (const std::string& t : n.keys) out += "s" + hex(t) + ";";
      return out + "]";
    }
    case Node::array: {
      std::string out = "a[";
      for (const Node& k : n.kids) out += describe(k);
      return out + "]";
    }
    case Node::object: {
      std::string out = "o{";
      for (size_t j = 0; j < n.kids.size(); ++j) out += "k" + hex(n.keys[j]) + ";" + describe(n.kids[j]);
      return out + "}";
    }
  }
  return "?";
}

void write_node(JsonWriter& w, const Node& n) {
  switch (n.kind) {
    case Node::null: json_write_null(w); break;
    case Node::boolean: json_write_bool(w, n.b); break;
    case Node::integer: json_write_int(w, n.i); break;
    case Node::string: json_write_string(w, n.s); break;
    case Node::raw: {
      // The raw text is made by a second writer in its own buffer, which must live until the text
      // has been copied into w. That writer starts at depth zero, so the levels inside it do not
      // count against w.
      std::vector<char> inner(1 << 16);
      JsonWriter nested;
      json_writer_init(nested, inner.data(), inner.size());
      write_node(nested, n.kids[0]);
      // A failed assertion leaves only this call, not the test. The item would then be missing and
      // show up as a difference later.
      ASSERT_FALSE(nested.overflow);
      json_write_raw(w, json_text(nested));
      break;
    }
    case Node::string_array: {
      std::vector<JsonText> texts;
      // These entries point into the strings of the node and copy nothing. Passing the size keeps
      // NUL bytes inside a text.
      for (const std::string& t : n.keys) texts.push_back({t.size(), t.data()});
      json_write_string_array(w, texts);
      break;
    }
    case Node::array:
      json_begin_array(w);
      for (const Node& k : n.kids) write_node(w, k);
      json_end_array(w);
      break;
    case Node::object:
      json_begin_object(w);
      for (size_t j = 0; j < n.kids.size(); ++j) {
        json_write_key(w, n.keys[j]);
        write_node(w, n.kids[j]);
      }
      json_end_object(w);
      break;
  }
}

// Makes random documents that repeat for the same seed on the same standard library.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Node document() {
    Node n = node(6, 1);
    // The root must be an array or an object; whatever else was picked, raw text and string arrays
    // included, becomes the one item of an array.
    if (n.kind != Node::array && n.kind != Node::object) {
      Node top;
      top.kind = Node::array;
      top.kids.push_back(std::move(n));
      return top;
    }
    return n;
  }

 private:
  // Gives a value from 0 to n - 1. n must be at least 1, since n - 1 would wrap for zero.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // Up to 23 bytes of any value, so control characters, quotation marks and ill-formed UTF-8 all
  // occur.
  std::string text() {
    std::string s(below(24), '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  int64_t integer() {
    switch (below(6)) {
      case 0: return INT64_MIN;
      case 1: return INT64_MAX;
      case 2: return 0;
      case 3: return -static_cast<int64_t>(below(1000));
      // Two picks in six land here and take any 64-bit pattern; the upper half of the range
      // becomes negative.
      default: return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>()(rng_));
    }
  }

  Node node(int budget, int depth) {
    Node n;
    // With the budget spent or the depth limit reached only the first five picks remain. None of
    // them recurses, which is what ends the recursion.
    uint32_t pick = budget > 0 && depth < kJsonMaxDepth ? below(9) : below(5);
    switch (pick) {
      case 0: n.kind = Node::null; break;
      case 1:
        n.kind = Node::boolean;
        n.b = below(2) == 1;
        break;
      case 2:
        n.kind = Node::integer;
        n.i = integer();
        break;
      case 3:
      case 4:
        n.kind = Node::string;
        n.s = text();
        break;
      case 5:
        n.kind = Node::string_array;
        for (uint32_t k = below(4); k > 0; --k) n.keys.push_back(text());
        break;
      case 6:
        n.kind = Node::raw;
        // Raw text costs two units of budget, so the budget can drop to minus one; the test for
        // more than zero covers that.
        n.kids.push_back(node(budget - 2, depth + 1));
        break;
      case 7:
        n.kind = Node::array;
        for (uint32_t k = below(5); k > 0; --k) n.kids.push_back(node(budget - 1, depth + 1));
        break;
      default:
        n.kind = Node::object;
        for (uint32_t k = below(5); k > 0; --k) {
          n.keys.push_back(text());
          n.kids.push_back(node(budget - 1, depth + 1));
        }
        break;
    }
    return n;
  }

  // Every draw moves this state on, so an added or reordered draw changes all the documents after
  // it.
  std::mt19937 rng_;
};

using testing::temp_path;
using testing::write_file;

// Parses one document a line (the writer never puts a raw line feed in its
// output) as strict UTF-8 and prints each one's description beside the
// meant one (second file) with Python's own replacement of ill-formed bytes
// applied, so that every string compares byte for byte.
constexpr const char* kDescribeScript = R"PY(
import json, re, sys

def hexed(s):
    return s.encode('utf-8').hex()

def d(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int): return 'i%d;' % v
    if isinstance(v, str): return 's' + hexed(v) + ';'
    if isinstance(v, list): return 'a[' + ''.join(d(x) for x in v) + ']'
    if isinstance(v, tuple): return 'o{' + ''.join('k' + hexed(k) + ';' + d(x) for k, x in v[1]) + '}'
    return '?' + repr(v)

def replaced(m):
    return m.group(1) + bytes.fromhex(m.group(2)).decode('utf-8', 'replace').encode('utf-8').hex() + ';'

docs = open(sys.argv[1], 'rb').read().split(b'\n')[:-1]
meant = open(sys.argv[2]).read().split('\n')[:-1]
for line, want in zip(docs, meant):
    try:
        value = json.loads(line.decode('utf-8'), object_pairs_hook=lambda p: ('o', p))
        got = d(value)
    except ValueError as e:
        got = 'error: %s' % e
    print(got + '\t' + re.sub(r'([sk])([0-9a-f]*);', replaced, want))
)PY";

TEST(JsonWriterOracle, PythonReadsWhatWasMeant) {
  std::vector<Node> docs;
  Generator gen(20240611);
  for (int k = 0; k < 300; ++k) docs.push_back(gen.document());

  // One object whose key and value both hold all 256 byte values, so keys and strings each meet
  // every escape whatever the random texts contain.
  Node every_byte;
  every_byte.kind = Node::object;
  Node all;
  all.kind = Node::string;
  for (int c = 0; c < 256; ++c) all.s += static_cast<char>(c);
  every_byte.keys.push_back(all.s);
  every_byte.kids.push_back(all);
  docs.push_back(every_byte);

  Node deepest;  // 32 levels, the most the writer allows
  deepest.kind = Node::integer;
  deepest.i = INT64_MIN;
  // Built from the inside out: each pass wraps what exists so far. Even passes add an array and
  // odd ones an object, so with 32 passes the outermost container is an object.
  for (int level = 0; level < kJsonMaxDepth; ++level) {
    Node outer;
    outer.kind = level % 2 == 0 ? Node::array : Node::object;
    if (outer.kind == Node::object) outer.keys.push_back("k");
    outer.kids.push_back(std::move(deepest));
    deepest = std::move(outer);
  }
  docs.push_back(deepest);

  std::string file;
  std::vector<std::string> expected;
  // One buffer serves all documents, so each text must be appended to the file before the next
  // pass overwrites it.
  std::vector<char> buf(1 << 20);
  for (const Node& doc : docs) {
    JsonWriter w;
    json_writer_init(w, buf.data(), buf.size());
    write_node(w, doc);
    ASSERT_FALSE(w.overflow);
    ASSERT_EQ(w.depth, 0);
    std::string_view text = json_text(w);
    // The script takes one document a line; a raw line feed would split one and shift all that
    // follow.
    ASSERT_EQ(text.find('\n'), std::string_view::npos);
    file.append(text);
    file += '\n';
    expected.push_back(describe(doc));
  }

  std::string meant;
  for (const std::string& line : expected) meant += line + "\n";
  const std::string data_path = temp_path("json_writer_docs");
  const std::string meant_path = temp_path("json_writer_meant");
  const std::string script_path = temp_path("json_writer_script");
  write_file(data_path, file);
  write_file(meant_path, meant);
  write_file(script_path, kDescribeScript);
  const std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + data_path + " " + meant_path;
  std::string output;
  const int status = testing::command_output(command, &output);
  ASSERT_NE(status, -1);
  // A document that does not parse leaves the status at zero: the script prints an error text in
  // place of the description, and the comparison below reports it.
  EXPECT_EQ(status, 0);
  std::remove(data_path.c_str());
  std::remove(meant_path.c_str());
  std::remove(script_path.c_str());

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(output.substr(start, nl - start));
  // The script pairs its two inputs and stops at the shorter one, so a lost document appears only
  // as a wrong number of lines.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const size_t tab = lines[k].find('\t');
    ASSERT_NE(tab, std::string::npos) << "document " << k;
    // The right side has been through Python's replacement. A lone byte ff was described as sff;
    // and arrives as sefbfbd;, so the writer must have put U+FFFD in its place.
    EXPECT_EQ(lines[k].substr(0, tab), lines[k].substr(tab + 1)) << "document " << k;
  }
}

}  // namespace
}  // namespace zeq
