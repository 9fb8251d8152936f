/*
 * Exercises a JSON reader from single tokens up to whole documents, then checks it against
 * Python's json module. A parse fills a JsonValue with a kind and a span of input bytes; lookups,
 * iterators and the text and integer conversions then work from that value. The tests either parse
 * the value or build it by hand, which reaches states the parser refuses. Input is usually held in
 * an exact-size heap copy that has to outlive the values pointing into it. The last test has a
 * Python script write random documents with a description of each, and compares these with
 * descriptions built by walking the parsed values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/json_reader.h"
#include "support/python.h"
#include "support/values.h"

namespace zeq {
namespace {

using namespace std::string_view_literals;

// A heap copy of exactly the input's size, so that AddressSanitizer sees any
// read past its end (a std::string would hide one behind its NUL).
class Exact {
 public:
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes, so
  // the copy is skipped. The zero-length array still gives a non-null pointer, but not one byte
  // behind it may be read.
  explicit Exact(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  // Hand-made JsonValues in the tests borrow this pointer, so the Exact has to stay in scope for
  // as long as they are used.
  const char* data() const { return bytes_.get(); }
  uint64_t size() const { return size_; }

 private:
  uint64_t size_;
  std::unique_ptr<char[]> bytes_;
};

std::string_view span(const JsonValue& v) { return std::string_view(v.data, v.len); }

// A failed parse is reported with EXPECT, which does not stop the test: the caller still gets v
// back and goes on with it.
JsonValue parse_doc(const Exact& in) {
  JsonValue v;
  EXPECT_TRUE(json_parse_document(in.size(), in.data(), v)) << std::string_view(in.data(), in.size());
  return v;
}

// Folds the reader's signed result into one comparable string: a negative count becomes
// "<refused>", anything else gives that many bytes of the buffer, embedded NULs included. A caller
// that needs the raw result, to tell a refusal from a length, passes count.
std::string unescape(const JsonValue& v, uint64_t capacity = 1024, int64_t* count = nullptr) {
  std::vector<char> out(capacity);
  int64_t n = json_string_value(v, out.data(), capacity);
  if (count != nullptr) *count = n;
  return n < 0 ? std::string("<refused>") : std::string(out.data(), static_cast<size_t>(n));
}

struct ValueCase {
  std::string_view input;
  JsonKind kind;
  std::string_view value;  // the span that must be recorded
  uint64_t end;            // the position left behind the value
};

TEST(JsonReader, ParsesOneValueAndRecordsItsSpan) {
  // The end position counts skipped leading whitespace, but the span leaves it out, and whitespace
  // behind the value is not consumed. For " \t\r\ntrue " four blanks and four letters give 8, with
  // the last blank unread. In "12.50e+3]" the number stops at 8, in front of the bracket.
  const ValueCase cases[] = {
      {"null", JsonKind::null, "null", 4},
      {" \t\r\ntrue ", JsonKind::boolean, "true", 8},
      {"false,", JsonKind::boolean, "false", 5},
      {"0", JsonKind::number, "0", 1},
      {"-0", JsonKind::number, "-0", 2},
      {"01", JsonKind::number, "0", 1},  // the stray digit is the caller's business
      {"12.50e+3]", JsonKind::number, "12.50e+3", 8},
      {"-1E-0", JsonKind::number, "-1E-0", 5},
      {"1.5e9x", JsonKind::number, "1.5e9", 5},
      {R"("a\"\\\/\b\f\n\r\t\u00Ffz" )", JsonKind::string, R"("a\"\\\/\b\f\n\r\t\u00Ffz")", 26},
      {"\"\x7f\xc3\xa9\xff\"", JsonKind::string, "\"\x7f\xc3\xa9\xff\"", 6},
      {"  {}", JsonKind::object, "{}", 4},
      {"[ ]", JsonKind::array, "[ ]", 3},
      {R"({ "a" : [1, {"b":null}] , "c":"d" } x)", JsonKind::object, R"({ "a" : [1, {"b":null}] , "c":"d" })", 35},
      {"[[[]],[]]", JsonKind::array, "[[[]],[]]", 9},
  };
  for (const ValueCase& c : cases) {
    Exact in(c.input);
    uint64_t pos = 0;
    JsonValue v;
    ASSERT_TRUE(json_parse_value(in.size(), in.data(), pos, v, 0)) << c.input;
    EXPECT_EQ(v.kind, c.kind) << c.input;
    EXPECT_EQ(span(v), c.value) << c.input;
    EXPECT_EQ(pos, c.end) << c.input;
  }
}

// Parsing a document demands that nothing but whitespace follows the value, so "01", "1 2" and
// "[1]]" fail here although each starts with a complete value; json_parse_value accepts the "0" of
// "01" in the test above.
TEST(JsonReader, RefusesMalformedInput) {
  // The sv suffix takes the length from the literal itself. Without it, the cases with an embedded
  // NUL would be cut at that byte and would test a different, shorter input.
  const std::string_view cases[] = {
      ""sv,
      "   "sv,
      "{"sv,
      "["sv,
      "}"sv,
      "]"sv,
      "[1,]"sv,
      "[,1]"sv,
      "[1 2]"sv,
      "[1}"sv,
      "{\"a\":1]"sv,
      "{\"a\"}"sv,
      "{\"a\":}"sv,
      "{\"a\":1,}"sv,
      "{a:1}"sv,
      "{\"a\" 1}"sv,
      "{1:2}"sv,
      "{\"a\":1 \"b\":2}"sv,
      "{\"a\":1,,\"b\":2}"sv,
      "\"abc"sv,
      "\"a\tb\""sv,
      "\"a\nb\""sv,
      "\"a\0b\""sv,
      "\"\\x\""sv,
      "\"\\u12\""sv,
      "\"\\u12G4\""sv,
      "\"\\"sv,
      "\"\\u"sv,
      "\"\\u00e"sv,
      "\"\\'\""sv,
      "tru"sv,
      "True"sv,
      "nul"sv,
      "nulll"sv,
      "falsey"sv,
      "-"sv,
      "-a"sv,
      "--1"sv,
      "+1"sv,
      ".5"sv,
      "1."sv,
      "1.e3"sv,
      "1e"sv,
      "1e+"sv,
      "01"sv,
      "00"sv,
      "[01]"sv,
      "[-]"sv,
      "0x10"sv,
      "NaN"sv,
      "Infinity"sv,
      "'a'"sv,
      "1 2"sv,
      "[1]]"sv,
      "{\"a\":1}}"sv,
      "[\"a\"\"b\"]"sv,
      "\xef\xbb\xbf{}"sv,
      "[1,\x00]"sv,
      "{\"a\"\x00:1}"sv,
  };
  for (std::string_view c : cases) {
    Exact in(c);
    JsonValue v;
    v.kind = JsonKind::array;  // must be left alone
    EXPECT_FALSE(json_parse_document(in.size(), in.data(), v)) << c;
    EXPECT_EQ(v.kind, JsonKind::array) << c;
  }
}

// The document is an object, so a proper prefix always lacks the final brace and cannot be a
// complete value. A bare number would not do here: "12" cut to "1" is still valid.
TEST(JsonReader, EveryTruncationIsRefused) {
  const std::string_view doc =
      R"({"columns":["id","name\u00e9"],"rows":[[1,"a\"b"],[-2,null],[3,true]],"more":{"x":[],"y":{}},"n":1.5e-3})";
  JsonValue whole;
  // Shows first that the full text parses; otherwise the refusals below could come from a mistake
  // in the document and not from the cut.
  ASSERT_TRUE(json_parse_document(doc.size(), doc.data(), whole));
  for (size_t len = 0; len < doc.size(); ++len) {
    Exact in(doc.substr(0, len));
    uint64_t pos = 0;
    JsonValue v;
    EXPECT_FALSE(json_parse_value(in.size(), in.data(), pos, v, 0)) << len;
    // A failed parse must not move the caller's position, however far it got before the input ran
    // out.
    EXPECT_EQ(pos, 0u);
  }
}

// Wraps the number 1 in the given count of containers: nested(2, false) is [[1]] and nested(2,
// true) is {"a":{"a":1}}. The number itself does not use up a level, since kJsonMaxNesting
// containers around it must still be accepted.
std::string nested(int levels, bool objects) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonReader, NestingOf128IsAcceptedAnd129Refused) {
  for (bool objects : {false, true}) {
    Exact deepest(nested(kJsonMaxNesting, objects));
    Exact too_deep(nested(kJsonMaxNesting + 1, objects));
    JsonValue v;
    EXPECT_TRUE(json_parse_document(deepest.size(), deepest.data(), v)) << objects;
    EXPECT_FALSE(json_parse_document(too_deep.size(), too_deep.data(), v)) << objects;
  }
  // The depth a caller passes counts: one level less is left below it.
  Exact in(nested(kJsonMaxNesting, false));
  uint64_t pos = 0;
  JsonValue v;
  EXPECT_FALSE(json_parse_value(in.size(), in.data(), pos, v, 1));
}

TEST(JsonReader, UnescapesStrings) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // A high surrogate followed by a low one is joined: D83D and DE00 give 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600, four bytes of UTF-8. A surrogate without its partner is written as three
  // bytes of its own, and in D83D D83D DE00 the first stands alone while the second still pairs.
  // Raw bytes are copied as they are, even 0xFF, which is not valid UTF-8.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"sv},
      {R"("\u07ff\u0800\uffff")", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\uDE00")", "\xed\xb8\x80"},
      {R"("\uD83Dx")", "\xed\xa0\xbdx"},
      {R"("\uD83D\uD83D\uDE00")", "\xed\xa0\xbd\xf0\x9f\x98\x80"},
      {R"("\uD83D\n")", "\xed\xa0\xbd\n"},
      {"\"raw \xf0\x9f\x98\x80 \xff\"", "raw \xf0\x9f\x98\x80 \xff"},
  };
  for (const Case& c : cases) {
    Exact in(c.json);
    JsonValue v = parse_doc(in);
    ASSERT_EQ(v.kind, JsonKind::string) << c.json;
    EXPECT_EQ(unescape(v), c.text) << c.json;
  }
}

TEST(JsonReader, UnescapedTextMustFitWhole) {
  Exact in(R"("ab\u20ac")");  // five bytes unescaped
  JsonValue v = parse_doc(in);
  int64_t n = 0;
  EXPECT_EQ(unescape(v, 5, &n), "ab\xe2\x82\xac");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(unescape(v, 4, &n), "<refused>");  // the three-byte character does not fit
  EXPECT_EQ(unescape(v, 1, &n), "<refused>");
  // With no buffer at all, text that has bytes is refused with -1 while the empty string succeeds
  // with 0, so callers must test for a negative result and not for zero.
  EXPECT_EQ(json_string_value(v, nullptr, 0), -1);
  Exact empty(R"("")");
  EXPECT_EQ(json_string_value(parse_doc(empty), nullptr, 0), 0);
}

TEST(JsonReader, StringValueRefusesWhatIsNotAWellFormedString) {
  Exact number("12");
  EXPECT_EQ(json_string_value(parse_doc(number), nullptr, 0), -1);
  // Spans made by hand: a bad escape, an escape cut by the closing mark, too short.
  const std::string_view spans[] = {R"("\q")"sv, R"("\")"sv, R"("\u12")"sv, R"("\u12zz")"sv, R"("a\)"sv, "\""sv, ""sv};
  for (std::string_view s : spans) {
    Exact in(s);
    JsonValue v{JsonKind::string, in.data(), in.size()};
    // Sixteen bytes are more than any of these spans could produce, so a refusal comes from the
    // malformed text and not from lack of room.
    char out[16];
    EXPECT_EQ(json_string_value(v, out, sizeof out), -1) << s;
  }
}

// Names are compared with the raw bytes between the quotes, without unescaping. A member written
// with an escape is therefore found by that same spelling, and the empty name is an ordinary key.
TEST(JsonReader, ObjectGetFindsTheFirstMemberByItsWrittenName) {
  Exact in(R"( { "a" : 1, "b":{"c":2}, "a":3, "\u0061x":4, "":5, "sp ace":[6] } )");
  JsonValue object = parse_doc(in);
  JsonValue v;
  int64_t i = 0;
  ASSERT_TRUE(json_object_get(object, "a", v));
  ASSERT_TRUE(json_int_value(v, i));
  EXPECT_EQ(i, 1);  // the first of the duplicates
  ASSERT_TRUE(json_object_get(object, "b", v));
  EXPECT_EQ(span(v), R"({"c":2})");
  EXPECT_TRUE(json_object_get(object, "", v));
  EXPECT_EQ(span(v), "5");
  EXPECT_TRUE(json_object_get(object, "sp ace", v));
  EXPECT_EQ(span(v), "[6]");
  // The escaped name is found only as written.
  EXPECT_FALSE(json_object_get(object, "ax", v));
  // A failed lookup clears the output, so the value left by the previous successful call cannot be
  // mistaken for a result.
  EXPECT_EQ(v.kind, JsonKind::none);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_TRUE(json_object_get(object, R"(\u0061x)", v));
  // Members of nested objects are not members of the outer one.
  EXPECT_FALSE(json_object_get(object, "c", v));
  EXPECT_FALSE(json_object_get(object, "A", v));

  Exact array("[1]");
  EXPECT_FALSE(json_object_get(parse_doc(array), "a", v));
  Exact empty("{}");
  EXPECT_FALSE(json_object_get(parse_doc(empty), "", v));
}

TEST(JsonReader, IteratesElementsAndMembers) {
  Exact in(R"({"columns":["id","name"],"rows":[ [1,"x"] , [2,"y\n"] ],"returned":2})");
  JsonValue doc = parse_doc(in);
  JsonValue rows;
  ASSERT_TRUE(json_object_get(doc, "rows", rows));
  JsonIterator it;
  ASSERT_TRUE(json_iterate(rows, it));
  std::vector<std::string> seen;
  JsonValue row;
  // Each row gets an iterator of its own, so walking the cells does not disturb the outer walk
  // over the rows.
  while (json_next_element(it, row)) {
    JsonIterator cells;
    ASSERT_TRUE(json_iterate(row, cells));
    JsonValue id;
    JsonValue name;
    ASSERT_TRUE(json_next_element(cells, id));
    ASSERT_TRUE(json_next_element(cells, name));
    EXPECT_FALSE(json_next_element(cells, name));
    int64_t n = 0;
    ASSERT_TRUE(json_int_value(id, n));
    seen.push_back(std::to_string(n) + "=" + unescape(name));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1=x", "2=y\n"}));
  EXPECT_FALSE(json_next_element(it, row));  // stays at its end

  ASSERT_TRUE(json_iterate(doc, it));
  std::vector<std::string> names;
  JsonValue name;
  JsonValue value;
  // Asking for the wrong kind of step fails without moving the iterator: the member loop that
  // follows still starts at "columns".
  EXPECT_FALSE(json_next_element(it, value));  // an object has members, not elements
  while (json_next_member(it, name, value)) names.push_back(unescape(name));
  EXPECT_EQ(names, (std::vector<std::string>{"columns", "rows", "returned"}));

  Exact empty("[]");
  ASSERT_TRUE(json_iterate(parse_doc(empty), it));
  EXPECT_FALSE(json_next_element(it, value));
  Exact scalar("1");
  EXPECT_FALSE(json_iterate(parse_doc(scalar), it));
  EXPECT_FALSE(json_next_element(it, value));
}

// Spans made by hand (a cut document, a kind that does not match) must never
// lead a lookup or a walk past their end.
TEST(JsonReader, LookupsOnCutSpansStayInside) {
  const std::string_view doc = R"({"a":[1,{"b":"c\u00e9"}],"d":"e\"","f":{"g":null}})";
  for (size_t len = 0; len <= doc.size(); ++len) {
    Exact in(doc.substr(0, len));
    for (JsonKind kind : {JsonKind::object, JsonKind::array, JsonKind::string, JsonKind::number}) {
      JsonValue v{kind, in.data(), in.size()};
      JsonValue out;
      json_object_get(v, "f", out);
      json_object_get(v, "zz", out);
      char text[64];
      json_string_value(v, text, sizeof text);
      int64_t i;
      json_int_value(v, i);
      JsonIterator it;
      if (json_iterate(v, it)) {
        JsonValue name;
        JsonValue value;
        // Bounds both walks, so that an iterator that fails to advance ends the loop and does not
        // hang the test. The count is carried over from the first walk to the second, hence the
        // higher limit there.
        int guard = 0;
        while (json_next_member(it, name, value) && ++guard < 100) json_string_value(name, text, sizeof text);
        // Starts again from the front, because the member walk may have used the iterator up.
        json_iterate(v, it);
        while (json_next_element(it, value) && ++guard < 200) {
        }
      }
    }
  }
  Exact whole(doc);
  // The 30 bytes end with the opening quote of "d"'s value. A lookup goes through the members in
  // order and does not need the closing brace, so "a" is still found, while "d" has no complete
  // value and "f" lies beyond the cut.
  JsonValue cut{JsonKind::object, whole.data(), 30};  // ends inside "d"'s value
  JsonValue out;
  EXPECT_TRUE(json_object_get(cut, "a", out));
  EXPECT_FALSE(json_object_get(cut, "d", out));
  EXPECT_FALSE(json_object_get(cut, "f", out));
}

TEST(JsonReader, IntValueReadsTheIntegerPartWithinInt64) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t value;
  };
  // Fraction and exponent are ignored, not applied: 1e3 gives 1, and -12.9 gives -12. The limits
  // are lopsided, as int64 reaches one further below zero than above. 18446744073709551616 is
  // 2^64, which would wrap to 0 in unsigned 64-bit arithmetic and pass for a valid number if
  // overflow went unnoticed.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"12.5", true, 12},
      {"-12.9", true, -12},
      {"1e3", true, 1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    Exact in(c.json);
    JsonValue v = parse_doc(in);
    // A value that no case expects, so the check also shows that out is written on failure, where
    // it must become 0.
    int64_t out = 77;
    EXPECT_EQ(json_int_value(v, out), c.ok) << c.json;
    EXPECT_EQ(out, c.value) << c.json;
  }
  int64_t out = 77;
  Exact text(R"("1")");
  EXPECT_FALSE(json_int_value(parse_doc(text), out));
  EXPECT_EQ(out, 0);
  // The parser refuses a lone minus sign, so the value is built by hand to reach the conversion
  // with a sign and no digits.
  Exact minus("-");
  EXPECT_FALSE(json_int_value(JsonValue{JsonKind::number, minus.data(), minus.size()}, out));
}

TEST(JsonReader, Utf8EncodeCharAtTheBoundaries) {
  struct Case {
    uint32_t cp;
    std::string_view bytes;
  };
  // The first and last code point of each encoded length, from one byte to four.
  const Case cases[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    char buf[8] = {};
    // Arguments are the code point, the capacity, the buffer and the position to write at; the
    // result is the position behind the character. Starting at 2, the four bytes of 0x10FFFF give
    // 6, and a capacity of 5 must then be refused.
    EXPECT_EQ(utf8_encode_char(c.cp, 8, buf, 2), static_cast<int64_t>(2 + c.bytes.size())) << c.cp;
    EXPECT_EQ(std::string_view(buf + 2, c.bytes.size()), c.bytes) << c.cp;
    // One byte short of room.
    EXPECT_EQ(utf8_encode_char(c.cp, 2 + c.bytes.size() - 1, buf, 2), -1) << c.cp;
  }
  char buf[8];
  // One past the last Unicode code point, then a position already beyond the capacity.
  EXPECT_EQ(utf8_encode_char(0x110000, 8, buf, 0), -1);
  EXPECT_EQ(utf8_encode_char(0x41, 8, buf, 9), -1);
}

TEST(JsonReader, TokenHelpersLeaveThePositionAloneOnFailure) {
  // Ten bytes: the string fills positions 1 to 4, and the malformed number runs from 5 to the end.
  // Each successful step moves pos on for the next, so the order of the calls matters.
  Exact in(R"(x"ab"12.5e)");
  uint64_t pos = 1;
  EXPECT_TRUE(json_scan_string(in.size(), in.data(), pos));
  EXPECT_EQ(pos, 5u);
  // The scan fails as a whole; it does not settle for the valid prefix 12.5.
  EXPECT_FALSE(json_scan_number(in.size(), in.data(), pos));  // the exponent has no digit
  EXPECT_EQ(pos, 5u);
  EXPECT_FALSE(json_scan_string(in.size(), in.data(), pos));
  EXPECT_TRUE(json_match_literal(in.size(), in.data(), pos, "12", 2));
  EXPECT_EQ(pos, 7u);
  // Four bytes are asked for where three are left, so the match must fail on length before reading
  // the fourth.
  EXPECT_FALSE(json_match_literal(in.size(), in.data(), pos, ".5e1", 4));
  EXPECT_TRUE(json_match_literal(in.size(), in.data(), pos, ".5e", 3));
  EXPECT_EQ(pos, in.size());
  EXPECT_TRUE(json_match_literal(in.size(), in.data(), pos, "", 0));
  // Past the end even the empty literal fails, though it matched exactly at the end. With unsigned
  // positions, size minus pos would wrap here to a huge count of remaining bytes.
  pos = in.size() + 1;
  EXPECT_FALSE(json_match_literal(in.size(), in.data(), pos, "", 0));
  EXPECT_FALSE(json_scan_string(in.size(), in.data(), pos));
  EXPECT_FALSE(json_scan_number(in.size(), in.data(), pos));
}

// ---- Python's json module as the oracle ----------------------------------

// Python writes random documents (ASCII-only with \u escapes and surrogate
// pairs, raw UTF-8, lone surrogates, indented and compact), separated by NUL
// bytes, and prints a description of each; the reader must describe each the
// same way.
constexpr const char* kGenerateScript = R"PY(
import json, random, sys

rng = random.Random(1789)
def text():
    out = []
    for _ in range(rng.randrange(12)):
        r = rng.random()
        if r < 0.4: out.append(chr(rng.randrange(0x20, 0x7f)))
        elif r < 0.55: out.append(chr(rng.randrange(0, 0x20)))
        elif r < 0.7: out.append(chr(rng.randrange(0x80, 0x800)))
        elif r < 0.8: out.append(chr(rng.randrange(0x800, 0xd800)))
        elif r < 0.9: out.append(chr(rng.randrange(0x10000, 0x110000)))
        elif r < 0.95:
            # A lone surrogate; a high one followed by a low one would read back as a pair.
            c = rng.randrange(0xd800, 0xe000)
            if not (c >= 0xdc00 and out and 0xd800 <= ord(out[-1]) < 0xdc00):
                out.append(chr(c))
        else: out.append(rng.choice('"\\/'))
    return ''.join(out)

def integer():
    return rng.choice([-2**63, 2**63 - 1, 0, -1, rng.randrange(-2**63, 2**63), rng.randrange(-1000, 1000)])

def value(depth):
    r = rng.randrange(8 if depth < 40 else 5)
    if r == 0: return None
    if r == 1: return rng.random() < 0.5
    if r == 2: return integer()
    if r in (3, 4): return text()
    if r in (5, 6): return [value(depth + 1) for _ in range(rng.randrange(5))]
    return {text(): value(depth + 1) for _ in range(rng.randrange(5))}

def hexed(s):
    return s.encode('utf-8', 'surrogatepass').hex()

def d(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int): return 'i%d;' % v
    if isinstance(v, str): return 's' + hexed(v) + ';'
    if isinstance(v, list): return 'a[' + ''.join(d(x) for x in v) + ']'
    return 'o{' + ''.join('k' + hexed(k) + ';' + d(x) for k, x in v.items()) + '}'

docs = []
for k in range(400):
    v = value(0)
    style = k % 3
    if style == 0: t = json.dumps(v)
    elif style == 1: t = json.dumps(v, ensure_ascii=False, separators=(',', ':'))
    else: t = json.dumps(v, ensure_ascii=(k % 2 == 0), indent='\t' if k % 4 else 2)
    docs.append(t.encode('utf-8', 'surrogatepass'))
    print(d(v))
open(sys.argv[1], 'wb').write(b'\0'.join(docs))
)PY";

using testing::hex;

// Writes the same notation as d() in the script, so the two must be changed together:
// {"a":[1,true]} becomes o{k61;a[i1;t]}. Text is written in hex, which keeps newlines and NULs out
// of the description and lets each one fill exactly one line.
std::string describe(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::null: return "n";
    // The first byte is enough, as a parsed boolean spans either "true" or "false".
    case JsonKind::boolean: return v.data[0] == 't' ? "t" : "f";
    case JsonKind::number: {
      int64_t i = 0;
      // The script does not print a question mark, so an integer that cannot be read shows up as a
      // mismatch.
      return json_int_value(v, i) ? "i" + std::to_string(i) + ";" : "?";
    }
    // The script's strings have at most 11 characters of at most 4 bytes each, so 4096 leaves
    // ample room and a refusal points to the text itself.
    case JsonKind::string: return "s" + hex(unescape(v, 4096)) + ";";
    case JsonKind::array: {
      std::string out = "a[";
      JsonIterator it;
      JsonValue e;
      json_iterate(v, it);
      while (json_next_element(it, e)) out += describe(e);
      return out + "]";
    }
    case JsonKind::object: {
      std::string out = "o{";
      JsonIterator it;
      JsonValue name;
      JsonValue e;
      // Members come in written order, which matches the script because Python dicts keep
      // insertion order. Their keys are unique, so duplicates do not arise here.
      json_iterate(v, it);
      while (json_next_member(it, name, e)) out += "k" + hex(unescape(name, 4096)) + ";" + describe(e);
      return out + "}";
    }
    case JsonKind::none: break;
  }
  return "?";
}

using testing::temp_path;

TEST(JsonReaderOracle, ReadsWhatPythonWrote) {
  const std::string script_path = temp_path("json_reader_script");
  const std::string data_path = temp_path("json_reader_docs");
  {
    std::FILE* f = std::fopen(script_path.c_str(), "wb");
    // The script has to be closed before the command runs, so that its buffered text has reached
    // the file Python opens.
    ASSERT_NE(f, nullptr);
    std::fputs(kGenerateScript, f);
    std::fclose(f);
  }
  const std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + data_path;
  std::string expected;
  // The documents go to the data file and the descriptions to standard output, collected in
  // expected.
  ASSERT_EQ(testing::command_output(command, &expected), 0);
  char chunk[4096];
  size_t got;

  // Filled by byte count, since the NULs that separate the documents would end a C string early.
  std::string docs;
  {
    std::FILE* f = std::fopen(data_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) docs.append(chunk, got);
    std::fclose(f);
  }
  std::remove(script_path.c_str());
  std::remove(data_path.c_str());

  // Two cursors move in step, one over the documents and one over the lines of descriptions, so
  // that document n is compared with line n.
  size_t doc_start = 0;
  size_t line_start = 0;
  int count = 0;
  for (;;) {
    // A NUL can only be a separator: json.dumps escapes control characters inside strings, even
    // when it leaves other characters raw.
    size_t doc_end = docs.find('\0', doc_start);
    size_t line_end = expected.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << "document " << count;
    Exact in(std::string_view(docs).substr(doc_start,
                                           doc_end == std::string::npos ? std::string::npos : doc_end - doc_start));
    JsonValue v;
    ASSERT_TRUE(json_parse_document(in.size(), in.data(), v)) << "document " << count;
    EXPECT_EQ(describe(v), expected.substr(line_start, line_end - line_start)) << "document " << count;
    ++count;
    line_start = line_end + 1;
    // The script joins the documents, so the last has no NUL behind it. Leaving only here, after
    // the comparison, makes sure that one is checked too.
    if (doc_end == std::string::npos) break;
    doc_start = doc_end + 1;
  }
  // Matches the script's range(400). Together with the next check it shows that neither documents
  // nor description lines were lost or left over.
  EXPECT_EQ(count, 400);
  EXPECT_EQ(line_start, expected.size());
}

}  // namespace
}  // namespace zeq
