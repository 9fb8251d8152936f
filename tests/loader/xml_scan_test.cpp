// The XML pull scanner and the text decoder.
#include "loader/xlsx/xml_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zeq {
namespace {

// Tokens as text: S<name>[/] with attributes name=value, E<name>, T"text".
std::string tokens(const std::string& xml) {
  XmlScanner s;
  xml_scanner_init(s, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  std::string out;
  for (;;) {
    const int32_t t = xml_next(s);
    if (t == kXmlEnd) return out + "$";
    if (t == kXmlMalformed) return out + "!";
    if (t == kXmlStartTag) {
      out += "S" + std::string(reinterpret_cast<const char*>(s.name), s.name_length);
      XmlAttribute a;
      while (xml_next_attribute(s, &a)) {
        out += " " + std::string(reinterpret_cast<const char*>(a.name), a.name_length) + "=" +
               std::string(reinterpret_cast<const char*>(a.value), a.value_length);
      }
      if (s.self_closing != 0) out += "/";
    } else if (t == kXmlEndTag) {
      out += "E" + std::string(reinterpret_cast<const char*>(s.name), s.name_length);
    } else {
      out += "T\"" + std::string(reinterpret_cast<const char*>(s.text), s.text_length) + "\"";
    }
    out += ";";
  }
}

TEST(XmlScan, Tokens) {
  const struct {
    const char* xml;
    const char* expected;
  } cases[] = {
      {"<a> \n\t<b/></a>", "Sa;Sb/;Ea;$"},
      {"<t> x </t>", "St;T\" x \";Et;$"},
      {"<t>a&amp;b</t>", "St;T\"a&amp;b\";Et;$"},
      {"<c r=\"A1\" t='s' s=\"a>b\">", "Sc r=A1 t=s s=a>b;$"},
      {"<x:row r=\"3\" spans=\"1:2\"/>", "Sx:row r=3 spans=1:2/;$"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x><!-- c > d --><r/>", "Sr/;$"},
      {"\xEF\xBB\xBF<r/>", "Sr/;$"},
      {"<v><![CDATA[a<b]]></v>", "Sv;T\"a<b\";Ev;$"},
      {"</row  >", "Erow;$"},
      {"<a b c=\"1\">", "Sa;$"},    // an attribute without "=" ends the walk
      {"<a b=1 c=\"2\">", "Sa;$"},  // so does one without quotes
      {"<a b = \"1\"\tc='2' />", "Sa b=1 c=2/;$"},
      {"<", "!"},
      {"<row r=\"1\"", "!"},
      {"<row r=\"1>", "!"},
      {"<!-- open", "!"},
      {"<![CDATA[open", "!"},
      {"<?pi", "!"},
      {"</row", "!"},
      {"<>", "!"},
      {"text at the end", "T\"text at the end\";$"},
      {"<a>tail", "Sa;T\"tail\";$"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.xml), c.expected) << c.xml;
}

TEST(XmlScan, LocalNames) {
  const auto is = [](const char* name, const char* word) {
    return xml_local_name_is(reinterpret_cast<const uint8_t*>(name), std::strlen(name), word);
  };
  EXPECT_TRUE(is("x:row", "row"));
  EXPECT_TRUE(is("row", "row"));
  EXPECT_FALSE(is("rows", "row"));
  EXPECT_FALSE(is("Row", "row"));
  EXPECT_TRUE(is("a:b:c", "b:c"));
  EXPECT_FALSE(is("x:", "row"));
}

// Decoded text, or "<fail>".
std::string decode(const std::string& raw, bool escapes, uint64_t capacity = 0) {
  std::string out(capacity == 0 ? raw.size() : capacity, '\0');
  const int64_t n = xml_decode_text(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), out.size(), escapes);
  if (n < 0) return "<fail>";
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(XmlScan, Decode) {
  const struct {
    const char* raw;
    bool escapes;
    const char* expected;
  } cases[] = {
      {"a&amp;b", true, "a&b"},
      {"&lt;&gt;&apos;&quot;", false, "<>'\""},
      {"&nbsp;", true, "&nbsp;"},
      {"&#65;&#x42;&#X43;&#x1F600;", false, "ABC\xF0\x9F\x98\x80"},
      {"&#x110000;", false, "<fail>"},
      {"&#12a;&#x;&#;", false, "&#12a;&#x;&#;"},
      {"& loose &", false, "& loose &"},
      {"&#0000000065;", false, "&#0000000065;"},  // the ";" lies beyond reach
      {"_x000D_", true, "\r"},
      {"_x000D_", false, "_x000D_"},
      {"_x00e9_", true, "\xC3\xA9"},
      {"_x00G9_ _x41", true, "_x00G9_ _x41"},
      {"_X0041_", true, "_X0041_"},
      {"a\r\nb\rc\n", false, "a\nb\nc\n"},
      {"_xD83D__xDE00_", true, "\xF0\x9F\x98\x80"},
      {"&#xD83D;&#xDE00;", false, "\xF0\x9F\x98\x80"},
      {"&#55357;&#56832;", false, "\xF0\x9F\x98\x80"},
      {"_xD83D_", true, "<fail>"},
      {"_xDE00_", true, "<fail>"},
      {"&#xD83D;x", false, "<fail>"},
      {"&#xDE00;", false, "<fail>"},
      {"_xD83D_&#x41;", true, "<fail>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.raw, c.escapes), c.expected) << c.raw;
  EXPECT_EQ(decode("abc", false, 2), "<fail>");
  EXPECT_EQ(decode("&#x1F600;", false, 3), "<fail>");
  EXPECT_EQ(decode("&amp;", false, 1), "&");
}

}  // namespace
}  // namespace zeq
