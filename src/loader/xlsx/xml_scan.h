// A small pull scanner for the XML parts of a workbook, and the decoder of
// their text. The scanner hands out one token at a time (start tag, end tag,
// text, end of input, malformed) from a byte buffer it does not own. It does
// not check nesting, matching end tags or duplicate attributes, and resolves
// no namespaces: callers compare local names, so any prefix is accepted.
//
// It never reads outside [buffer, buffer + end): a tag, comment, declaration
// or CDATA section cut by the end of the buffer is token 4 (malformed), while
// a text run that reaches the end is returned up to it. A streaming caller
// therefore scans only a buffer that holds whole rows.
//
// Threads: a scanner belongs to one thread; the decoder is a pure function.
#pragma once

#include <cstdint>

namespace zeq {

enum XmlToken : int32_t {
  kXmlStartTag = 0,
  kXmlEndTag = 1,
  kXmlText = 2,
  kXmlEnd = 3,
  kXmlMalformed = 4,
};

struct XmlScanner {
  const uint8_t* buffer = nullptr;
  uint64_t end = 0;
  uint64_t position = 0;
  const uint8_t* name = nullptr;  // the current tag's name as written, prefix included
  uint64_t name_length = 0;
  uint8_t self_closing = 0;
  const uint8_t* text = nullptr;  // the current text token, raw
  uint64_t text_length = 0;
  uint64_t attribute_cursor = 0;
  uint64_t attribute_end = 0;  // the "/" or ">" that ends the start tag's attributes
};

struct XmlAttribute {
  const uint8_t* name = nullptr;
  uint64_t name_length = 0;
  const uint8_t* value = nullptr;  // raw: entities not expanded
  uint64_t value_length = 0;
};

// The first occurrence of needle in [bytes, bytes + length), or null. Stops
// at the first hit: a scan costs what it reads, however long the buffer.
const uint8_t* xml_find(const uint8_t* bytes, uint64_t length, const char* needle, uint64_t needle_length);

// Starts past a UTF-8 byte order mark.
void xml_scanner_init(XmlScanner& scanner, const uint8_t* buffer, uint64_t length);
int32_t xml_next(XmlScanner& scanner);
// The next attribute of the current start tag; false when there is none (an
// attribute without "=" or quotes ends the walk).
bool xml_next_attribute(XmlScanner& scanner, XmlAttribute* attribute);
// The part after the first ":" (or the whole name) equals word exactly.
bool xml_local_name_is(const uint8_t* name, uint64_t length, const char* word);
// Raw text or attribute value to UTF-8: the five entities, decimal and
// hexadecimal references, and with decode_escapes the _xHHHH_ escapes; a
// surrogate pair of either form becomes one 4-byte character. Carriage
// returns become line feeds (CR LF one). Answers the bytes written, or -1 for
// a reference above 0x10FFFF, a lone surrogate, or output past the capacity.
// The output is never longer than the input.
int64_t xml_decode_text(const uint8_t* source, uint64_t length, uint8_t* destination, uint64_t capacity,
                        bool decode_escapes);

}  // namespace zeq
