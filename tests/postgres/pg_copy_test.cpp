// The binary COPY reader over hand-built backend messages: every value type
// decoded from the bytes a server sends, streams split at every byte, and
// cut, forged and oversize streams refused with their codes and texts,
// never read past the message they come from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "loader/frame/cell_parsers.h"
#include "loader/postgres/pg_copy.h"
#include "loader/postgres/pg_messages.h"
#include "postgres/pg_byte_feed.h"

namespace zeq::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The protocol is big-endian, so the high byte goes first whatever the host's own order. The other
// writers are built on this one: put32 sends its high half first, and put64 does the same with two
// put32 calls.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void put64(Bytes& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}
Bytes be32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
Bytes be64(uint64_t v) {
  Bytes b;
  put64(b, v);
  return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Frames one backend message. The length counts its own four bytes but not the type byte, so a
// payload of 3 bytes declares 7 and takes 8 on the wire, and an empty payload declares 4, the
// smallest length that is valid.
void message(Bytes& wire, char type, const Bytes& payload) {
  wire.push_back(static_cast<uint8_t>(type));
  put32(wire, static_cast<uint32_t>(payload.size() + 4));
  wire.insert(wire.end(), payload.begin(), payload.end());
}

// The payload is the overall format byte, the column count, then one 16-bit format code per
// column. Three binary columns make 1 + 2 + 6 = 9 bytes. The per-column codes repeat the overall
// one, so a text answer is text throughout.
Bytes copy_out_response(uint8_t format, uint16_t columns) {
  Bytes p{format};
  put16(p, columns);
  for (uint16_t i = 0; i < columns; ++i) put16(p, format);
  return p;
}

Bytes copy_header(uint32_t extension = 0) {
  // The signature is 11 bytes with a zero at its end. With the flags and the extension length
  // after it, a plain header takes 11 + 4 + 4 = 19 bytes, a number the tests below count on when
  // they place a cut.
  Bytes b = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
  // The flags word, with no flag set.
  put32(b, 0);
  put32(b, extension);
  // The filler counts up instead of being zero, so a reader that skips too few or too many bytes
  // meets odd values rather than a harmless-looking run.
  for (uint32_t i = 0; i < extension; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// A field: its length (or -1 for a null) and bytes.
struct Field {
  // Kept apart from the size of `bytes`, because a null has length -1 and no bytes at all, while
  // an empty value has length 0.
  int32_t length;
  Bytes bytes;
};
// An empty `b` gives length 0, which must come back as an empty string and not as a null.
Field value(const Bytes& b) { return Field{static_cast<int32_t>(b.size()), b}; }
Field null_field() { return Field{-1, {}}; }

void tuple(Bytes& stream, const std::vector<Field>& fields) {
  // The field count comes from the vector, so a tuple built here is consistent in itself. Forged
  // counts and lengths are written by the tests with put16 and put32 directly.
  put16(stream, static_cast<uint16_t>(fields.size()));
  for (const Field& f : fields) {
    // The cast turns -1 into 0xFFFFFFFF, which is how a null's length looks on the wire.
    put32(stream, static_cast<uint32_t>(f.length));
    stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
  }
}

// The whole answer: CopyOutResponse, the stream in CopyData messages of at
// most `chunk` bytes, CopyDone, CommandComplete, ReadyForQuery.
Bytes answer(uint16_t columns, const Bytes& stream, size_t chunk, bool with_end = true) {
  Bytes wire;
  message(wire, 'H', copy_out_response(1, columns));
  // `chunk` must not be zero, or `at` would stand still. The cuts fall without regard to fields,
  // so a length or a value may start in one CopyData and end in another.
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    message(wire, 'd', Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
  }
  // Without the end the wire stops right after the last CopyData. That stands for a connection cut
  // there, or lets the caller append a message of its own.
  if (with_end) {
    message(wire, 'c', {});
    // The tag says one row whatever the stream holds. Tests with two rows still expect a good
    // finish, so the tag's count is not something the reader may hold against the rows.
    message(wire, 'C', text(std::string("COPY 1") + '\0'));
    message(wire, 'Z', {'I'});
  }
  return wire;
}

Bytes error_response(const std::string& state, const std::string& text_) {
  // The payload is a list of fields, each a type byte, its text and a NUL: S for the severity, C
  // for the SQLSTATE, M for the message. Notices share this layout, so the tests use the function
  // for 'N' messages too.
  Bytes p;
  p.push_back('S');
  for (char c : std::string("ERROR")) p.push_back(static_cast<uint8_t>(c));
  p.push_back(0);
  p.push_back('C');
  for (char c : state) p.push_back(static_cast<uint8_t>(c));
  p.push_back(0);
  p.push_back('M');
  for (char c : text_) p.push_back(static_cast<uint8_t>(c));
  p.push_back(0);
  // This second zero stands where the next field's type byte would be and closes the list. The one
  // before it ends the message text.
  p.push_back(0);
  return p;
}

// The two ways of taking a tuple, which must read every stream alike.
enum class Reading { by_field, by_tuple };
constexpr Reading kReadings[] = {Reading::by_field, Reading::by_tuple};
const char* reading_name(Reading r) { return r == Reading::by_field ? "field by field" : "whole tuples"; }

using Rows = std::vector<std::vector<std::string>>;

// A tuple's fields as strings ("<null>" for a null), each checked to end in
// a NUL.
std::vector<std::string> cells_of(const std::vector<std::pair<const uint8_t*, int32_t>>& fields) {
  // The values are copied into strings here, before the next tuple is read, because the row buffer
  // is used again for that one.
  std::vector<std::string> cells;
  for (auto [data, length] : fields) {
    if (length < 0) {
      // A null must come with no pointer, so that a caller can't mistake it for an empty value.
      EXPECT_EQ(data, nullptr);
      cells.push_back("<null>");
      continue;
    }
    cells.push_back(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    // Looks one byte past the value on purpose: the reader promises a NUL there that is not part
    // of `length`. A value may itself hold zeros, which is why the string above is built from its
    // length.
    EXPECT_EQ(data[length], 0);
  }
  return cells;
}

// Reads the tuples to the trailer; the failure's code stops it.
ErrorCode read_tuples(PgCopyReader& reader, Reading reading, uint8_t** row, uint64_t* capacity, Rows* rows,
                      int32_t field_capacity = 16) {
  // Both ways share one result convention: 1 is the trailer, 2 is a failure with its code in
  // `code`, and anything else is a tuple. Rows read before a failure stay in `rows`, so callers
  // can check how far the stream got.
  std::vector<PgCopyField> got(static_cast<size_t>(field_capacity));
  for (;;) {
    int32_t fields = 0;
    ErrorCode code = ErrorCode::none;
    std::vector<std::pair<const uint8_t*, int32_t>> at;
    if (reading == Reading::by_tuple) {
      const int32_t result = pg_copy_read_tuple(reader, got.data(), field_capacity, &fields, row, capacity, &code);
      if (result == 1) return ErrorCode::none;
      if (result == 2) return code;
      for (int32_t i = 0; i < fields; ++i) at.push_back({got[i].data, got[i].length});
    } else {
      const int32_t got = pg_copy_tuple_header(reader, &fields, &code);
      if (got == 1) return ErrorCode::none;
      if (got == 2) return code;
      // This refusal comes from the helper and leaves the reader's text unset, so a test of that
      // text has to read by tuple.
      if (fields > field_capacity) return ErrorCode::source_malformed;  // as the tuple reader refuses it
      std::vector<std::pair<uint64_t, int32_t>> offsets;
      // Starts at zero for each tuple, so a row overwrites the one before it in the same buffer.
      uint64_t used = 0;
      for (int32_t i = 0; i < fields; ++i) {
        // The offset is noted before the call moves `used` on. An offset stays right when the
        // buffer is moved to grow, where a pointer would not.
        const uint64_t start = used;
        int32_t length = 0;
        Status s = pg_copy_read_field(reader, row, capacity, &used, &length);
        if (!s.ok()) return s.code;
        offsets.push_back({start, length});
      }
      // Read back after the whole row: the buffer may have moved meanwhile.
      for (auto [start, length] : offsets) at.push_back({length < 0 ? nullptr : *row + start, length});
    }
    rows->push_back(cells_of(at));
  }
}

// A reader over a copy of the wire bytes held in an exactly sized heap block,
// so that AddressSanitizer catches any read past the end.
struct Session {
  // The buffer source reports its progress in `buffer.at`, which tests read afterwards, so the
  // bytes and `buffer` must stay put while the reader lives. The unique_ptr and the declared
  // destructor keep a Session from being copied or moved.
  std::unique_ptr<uint8_t[]> bytes;
  PgBufferSource buffer;
  PgCopyReader reader;
  Reading reading = Reading::by_field;
  // Starts as null with capacity 0. The reader allocates and grows it through the two pointers it
  // is given, and the session owns the result and frees it.
  uint8_t* row = nullptr;
  uint64_t capacity = 0;

  explicit Session(const Bytes& wire, Reading how = Reading::by_field)
      : bytes(new uint8_t[wire.size() + 1]), reading(how) {
    // The guard is for an empty wire, whose data() may be null, which memcpy must not be given
    // even for zero bytes.
    if (!wire.empty()) std::memcpy(bytes.get(), wire.data(), wire.size());
    buffer.bytes = bytes.get();
    buffer.length = wire.size();
  }
  ~Session() { mem_free(row); }
  // Takes the messages up to CopyOutResponse and the stream's header, and must come before
  // read_all. `columns` is the count the caller expects the server to announce.
  Status begin(uint32_t columns) { return pg_copy_begin(reader, pg_buffer_source(buffer), columns); }
  ErrorCode read_all(Rows* rows) { return read_tuples(reader, reading, &row, &capacity, rows); }
};

TEST(PgCopyStream, RowsReadTheSameWhateverTheCopyDataSplit) {
  Bytes stream = copy_header();
  // One row with the four shapes that are easily confused: a value with zero bytes in it, text
  // with a character of two bytes, a null and an empty value.
  tuple(stream, {value(be32(7)), value(text("héllo")), null_field(), value({})});
  // The 5000 bytes make the row buffer grow in the middle of a tuple and span two messages even at
  // the 4096 split.
  tuple(stream, {value(be32(0xFFFFFFFF)), value(text(std::string(5000, 'x'))), value({1}), null_field()});
  // The trailer stands where a tuple's field count would be and reads as -1. The tests below end
  // their streams the same way.
  put16(stream, 0xFFFF);
  for (Reading reading : kReadings)
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{40}, size_t{4096}, stream.size()}) {
      SCOPED_TRACE(reading_name(reading));
      SCOPED_TRACE(chunk);
      // With a chunk of 1 every count, length and value is spread over messages of a single byte.
      // The last chunk size puts the whole stream into one message.
      Session s(answer(4, stream, chunk), reading);
      ASSERT_TRUE(s.begin(4).ok()) << s.reader.text;
      std::vector<std::vector<std::string>> rows;
      ASSERT_EQ(s.read_all(&rows), ErrorCode::none) << s.reader.text;
      ASSERT_EQ(rows.size(), 2u);
      // The first string is given its length of 4, because it would otherwise end at its first
      // zero byte.
      EXPECT_EQ(rows[0], (std::vector<std::string>{std::string("\0\0\0\7", 4), "héllo", "<null>", ""}));
      EXPECT_EQ(rows[1][1], std::string(5000, 'x'));
      EXPECT_EQ(rows[1][3], "<null>");
      ASSERT_TRUE(pg_copy_finish(s.reader).ok()) << s.reader.text;
      EXPECT_EQ(s.reader.transaction_status, 'I');
      // The finish has to take CopyDone, CommandComplete and ReadyForQuery and leave nothing
      // behind, or the next query would start on stale bytes.
      EXPECT_EQ(s.buffer.at, s.buffer.length);
    }
}

TEST(PgCopyStream, HeaderExtensionIsSkippedAndTheFirstTupleFollows) {
  Bytes stream = copy_header(100);
  tuple(stream, {value(text("after"))});
  put16(stream, 0xFFFF);
  for (Reading reading : kReadings) {
    SCOPED_TRACE(reading_name(reading));
    // The header is 19 + 100 = 119 bytes, so messages of 37 cut it three times. The fourth starts
    // at byte 111 and holds the last 8 extension bytes, then the tuple and the trailer.
    Session s(answer(1, stream, 37), reading);
    ASSERT_TRUE(s.begin(1).ok()) << s.reader.text;
    Rows rows;
    ASSERT_EQ(s.read_all(&rows), ErrorCode::none);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "after");
  }
}

TEST(PgCopyStream, NoticesAndParameterStatusesInsideTheStreamAreTakenInStride) {
  Bytes wire;
  message(wire, 'N', error_response("01000", "a notice"));
  // The length is spelled out because the text holds NULs: 8 + 1 + 3 + 1 = 13. Building the string
  // without it would stop after the name.
  message(wire, 'S', text(std::string("TimeZone\0UTC\0", 13)));
  message(wire, 'H', copy_out_response(1, 1));
  Bytes stream = copy_header();
  tuple(stream, {value(text("v"))});
  put16(stream, 0xFFFF);
  // Cut after 5 bytes, inside the signature, so the messages that follow arrive while the header
  // is still being put together.
  message(wire, 'd', Bytes(stream.begin(), stream.begin() + 5));
  // A notification, which a server may send on its own account between other messages. It must be
  // passed over without counting as a parameter status.
  message(wire, 'A', text(std::string("\0\0\0\1chan\0\0", 11)));
  message(wire, 'S', text(std::string("a\0b\0", 4)));
  message(wire, 'd', Bytes(stream.begin() + 5, stream.end()));
  message(wire, 'c', {});
  // Placed after CopyDone, so it is pg_copy_finish and not the tuple reader that has to pass over
  // it.
  message(wire, 'N', error_response("01000", "late notice"));
  message(wire, 'C', text(std::string("COPY 1\0", 7)));
  message(wire, 'Z', {'T'});
  for (Reading reading : kReadings) {
    SCOPED_TRACE(reading_name(reading));
    Session s(wire, reading);
    ASSERT_TRUE(s.begin(1).ok()) << s.reader.text;
    Rows rows;
    ASSERT_EQ(s.read_all(&rows), ErrorCode::none);
    EXPECT_EQ(rows, (Rows{{"v"}}));
    ASSERT_TRUE(pg_copy_finish(s.reader).ok());
    // Two of them: one before CopyOutResponse and one inside the stream. Notices and the
    // notification don't count.
    EXPECT_EQ(s.buffer.parameter_statuses, 2u);
    // The status is the byte ReadyForQuery carries. A 'T' here, where other tests send 'I', shows
    // that it is read and not assumed.
    EXPECT_EQ(s.reader.transaction_status, 'T');
  }
}

// One wrong beginning and the exact code and text it must give. Each case is begun with two
// columns expected.
struct BeginCase {
  const char* what;
  Bytes wire;
  ErrorCode code;
  const char* text;
};

TEST(PgCopyStream, TheStartOfTheAnswerIsChecked) {
  Bytes stream = copy_header();
  Bytes bad_signature = stream;
  // Byte 7 is the 0xFF of the signature, here with one bit changed. The rest is right, so a reader
  // that compares just the leading letters would let it pass.
  bad_signature[7] = 0xFE;
  // Frames one message and appends `rest` as it stands, so `rest` must already be framed.
  auto with = [](char type, const Bytes& payload, const Bytes& rest = {}) {
    Bytes w;
    message(w, type, payload);
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
  };
  Bytes data;
  message(data, 'd', stream);
  Bytes bad_data;
  message(bad_data, 'd', bad_signature);
  Bytes negative_extension = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 0};
  put32(negative_extension, 0);
  // As a signed 32-bit number this is -16. It has to be refused, not skipped as an extension of
  // nearly 4 GiB.
  put32(negative_extension, 0xFFFFFFF0);
  Bytes negative_data;
  message(negative_data, 'd', negative_extension);
  // A length must be at least 4, since it counts itself. With 3 the payload size would come out as
  // -1, or a huge number when unsigned.
  Bytes short_length = {'H', 0, 0, 0, 3};
  const std::vector<BeginCase> cases = {
      {"text format", with('H', copy_out_response(0, 2), data), ErrorCode::source_malformed,
       "pg copy: server did not switch to binary format"},
      {"two bytes only", with('H', {1, 0}), ErrorCode::source_malformed,
       "pg copy: server did not switch to binary format"},
      {"column count", with('H', copy_out_response(1, 3), data), ErrorCode::source_malformed,
       "pg copy: column count mismatch in CopyOutResponse"},
      {"row description", with('T', {0, 0}), ErrorCode::source_malformed,
       "pg copy: expected CopyOutResponse (protocol error)"},
      {"server error", with('E', error_response("42501", "permission denied for table t")), ErrorCode::invalid_value,
       "pg server error: permission denied for table t (SQLSTATE 42501)"},
      {"signature", with('H', copy_out_response(1, 2), bad_data), ErrorCode::source_malformed,
       "pg copy: bad PGCOPY signature"},
      {"negative extension", with('H', copy_out_response(1, 2), negative_data), ErrorCode::source_malformed,
       "pg copy: malformed header extension (protocol error)"},
      {"cut before the header", with('H', copy_out_response(1, 2)), ErrorCode::stale_handle,
       "pg: server closed the connection unexpectedly"},
      {"length 3", short_length, ErrorCode::source_malformed, "pg: malformed message length (protocol error)"},
      {"nothing", {}, ErrorCode::stale_handle, "pg: server closed the connection unexpectedly"},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.wire);
    EXPECT_EQ(s.begin(2).code, c.code);
    // The reader keeps the failure's code as well as returning it, and the two must agree.
    EXPECT_EQ(s.reader.code, c.code);
    EXPECT_STREQ(s.reader.text, c.text);
  }
}

// A stream that starts well and then fails. `rows` is the number of tuples that must be delivered
// before the failure.
struct StreamCase {
  const char* what;
  Bytes wire;
  ErrorCode code;
  const char* text;
  size_t rows;
};

TEST(PgCopyStream, ForgedAndCutStreamsFailWithTheirCodes) {
  auto stream_of = [](const std::vector<std::vector<Field>>& tuples, bool trailer) {
    Bytes s = copy_header();
    for (const auto& t : tuples) tuple(s, t);
    if (trailer) put16(s, 0xFFFF);
    return s;
  };
  // A header and one whole tuple, without a trailer. The damaged streams are copies of this with
  // something appended, so each case must first yield that one row.
  const Bytes one = stream_of({{value(text("a"))}}, false);
  Bytes oversize = one;
  put16(oversize, 1);
  // One more than the largest length accepted. The test after this one shows that 2^30 itself
  // passes.
  put32(oversize, (1u << 30) + 1);
  Bytes below_null = one;
  put16(below_null, 1);
  // This is -2. The one negative length with a meaning is -1, the null.
  put32(below_null, 0xFFFFFFFE);
  Bytes bad_header = one;
  // A field count of -2, next to the -1 that is the trailer. A reader that took any negative count
  // for the end would finish here without an error.
  put16(bad_header, 0xFFFE);
  Bytes cut_value = one;
  put16(cut_value, 1);
  // Ten bytes are promised and three follow, so the reader is still inside the value when the
  // stream stops.
  put32(cut_value, 10);
  cut_value.insert(cut_value.end(), {1, 2, 3});
  Bytes cut_length = one;
  put16(cut_length, 1);
  // Two of the four bytes of a length.
  cut_length.insert(cut_length.end(), {0, 0});

  // Built without an end, so that the message appended next arrives while the reader still waits
  // for seven bytes of the value.
  Bytes mid_error = answer(1, cut_value, 4096, false);
  message(mid_error, 'E', error_response("57014", "canceling statement due to statement timeout"));
  Bytes done_early = answer(1, cut_value, 4096, false);
  message(done_early, 'c', {});
  Bytes stray = answer(1, one, 4096, false);
  message(stray, 'T', {0, 0});
  Bytes stray_length = answer(1, one, 4096, false);
  // Just a message header, declaring 2^31 - 1 bytes. It must be refused from these five bytes,
  // where waiting for the payload would report a closed connection instead.
  stray_length.insert(stray_length.end(), {'d', 0x7F, 0xFF, 0xFF, 0xFF});

  const std::vector<StreamCase> cases = {
      {"length 2^30 + 1", answer(1, oversize, 4096), ErrorCode::source_malformed,
       "pg copy: implausible field length (protocol error)", 1},
      {"length -2", answer(1, below_null, 4096), ErrorCode::source_malformed,
       "pg copy: implausible field length (protocol error)", 1},
      {"field count -2", answer(1, bad_header, 4096), ErrorCode::source_malformed, "pg copy: malformed tuple header",
       1},
      {"connection cut inside a value", answer(1, cut_value, 2, false), ErrorCode::stale_handle,
       "pg: server closed the connection unexpectedly", 1},
      {"connection cut inside a length", answer(1, cut_length, 5, false), ErrorCode::stale_handle,
       "pg: server closed the connection unexpectedly", 1},
      {"connection cut before the trailer", answer(1, one, 4096, false), ErrorCode::stale_handle,
       "pg: server closed the connection unexpectedly", 1},
      {"server error mid-stream", mid_error, ErrorCode::invalid_value,
       "pg server error: canceling statement due to statement timeout (SQLSTATE 57014)", 1},
      {"CopyDone before the trailer", done_early, ErrorCode::source_malformed,
       "pg copy: stream ended mid-value (protocol error)", 1},
      {"another message inside", stray, ErrorCode::source_malformed,
       "pg copy: unexpected message inside COPY stream (protocol error)", 1},
      {"a message longer than 2^30", stray_length, ErrorCode::source_malformed,
       "pg: malformed message length (protocol error)", 1},
  };
  for (Reading reading : kReadings)
    for (const StreamCase& c : cases) {
      SCOPED_TRACE(reading_name(reading));
      SCOPED_TRACE(c.what);
      Session s(c.wire, reading);
      // The damage lies beyond the stream's header in each case, so the beginning has to succeed.
      ASSERT_TRUE(s.begin(1).ok()) << s.reader.text;
      Rows rows;
      EXPECT_EQ(s.read_all(&rows), c.code);
      EXPECT_STREQ(s.reader.text, c.text);
      EXPECT_EQ(rows.size(), c.rows);
      // Even after a forged length the source must not have moved past the bytes it was given.
      EXPECT_LE(s.buffer.at, s.buffer.length);
    }
}

TEST(PgCopyStream, AFieldOfTwoToTheThirtyBytesIsNotRefusedAsImplausible) {
  Bytes stream = copy_header();
  put16(stream, 1);
  // The largest length accepted, followed by just four bytes of value.
  put32(stream, 1u << 30);
  stream.insert(stream.end(), {1, 2, 3, 4});
  for (Reading reading : kReadings) {
    SCOPED_TRACE(reading_name(reading));
    Session s(answer(1, stream, 4096, false), reading);
    ASSERT_TRUE(s.begin(1).ok());
    Rows rows;
    const ErrorCode code = s.read_all(&rows);
    // The length itself passes; the stream runs out long before it, and the
    // row never grew beyond the bytes that came.
    EXPECT_EQ(code, ErrorCode::stale_handle) << static_cast<int>(code);
    // 16 MiB, far below the 1 GiB declared. The row has to grow with the bytes that arrive, so a
    // forged length can't make the reader reserve what it names.
    EXPECT_LT(s.capacity, uint64_t{1} << 24);
    EXPECT_STRNE(s.reader.text, "pg copy: implausible field length (protocol error)");
  }
}

TEST(PgCopyStream, TheFinishKeepsTheFirstServerErrorAndRefusesStrayMessages) {
  {
    Bytes wire;
    message(wire, 'E', error_response("XX000", "first"));
    message(wire, 'E', error_response("XX001", "second"));
    message(wire, 'Z', {'E'});
    Session s(wire);
    // The source is set by hand because pg_copy_begin would read these messages itself. The finish
    // is tested alone here, as it must also work on a reader that never began.
    s.reader.source = pg_buffer_source(s.buffer);
    EXPECT_EQ(pg_copy_finish(s.reader).code, ErrorCode::invalid_value);
    EXPECT_STREQ(s.reader.text, "pg server error: first (SQLSTATE XX000)");
    // The status comes from the ReadyForQuery behind both errors, so the finish must read on after
    // an error instead of returning at once.
    EXPECT_EQ(s.reader.transaction_status, 'E');
  }
  {
    Bytes wire;
    message(wire, 'd', {1, 2});
    message(wire, 'c', {});
    message(wire, 'H', copy_out_response(1, 1));
    Session s(wire);
    s.reader.source = pg_buffer_source(s.buffer);
    EXPECT_EQ(pg_copy_finish(s.reader).code, ErrorCode::source_malformed);
    EXPECT_STREQ(s.reader.text, "pg copy: unexpected message after COPY stream (protocol error)");
  }
  {
    Bytes wire;
    // The message text has no NUL and the list has no closing zero. This is reported as a
    // malformed message, since text that runs off the payload can't be shown as the server's
    // error.
    message(wire, 'E', {'M', 'x'});
    Session s(wire);
    s.reader.source = pg_buffer_source(s.buffer);
    EXPECT_EQ(pg_copy_finish(s.reader).code, ErrorCode::source_malformed);
    EXPECT_STREQ(s.reader.text, "pg: malformed ErrorResponse (protocol error)");
  }
}

TEST(PgCopyStream, ATupleOfMoreFieldsThanAskedForIsRefused) {
  Bytes stream = copy_header();
  // Two fields fit the capacity of 2 used below, although the answer announces three columns. The
  // limit being tested is the size of the caller's array, not the announced count.
  tuple(stream, {value(text("a")), value(text("b"))});
  tuple(stream, {value(text("a")), value(text("b")), null_field()});
  put16(stream, 0xFFFF);
  // Whole in one CopyData, and cut inside the third field's length.
  for (size_t chunk : {stream.size(), size_t{19 + 12 + 14}}) {
    SCOPED_TRACE(chunk);
    Session s(answer(3, stream, chunk));
    ASSERT_TRUE(s.begin(3).ok());
    Rows rows;
    EXPECT_EQ(read_tuples(s.reader, Reading::by_tuple, &s.row, &s.capacity, &rows, 2), ErrorCode::source_malformed);
    EXPECT_STREQ(s.reader.text, "pg copy: more fields in a tuple than asked for (protocol error)");
    EXPECT_EQ(rows, (Rows{{"a", "b"}}));
  }
}

// Random streams, whole and damaged, cut into CopyData messages at random
// places between notices: both readings give the same rows, the same
// failure and leave the source at the same place.
TEST(PgCopyStream, TupleAndFieldReadingsAgreeOnRandomStreams) {
  // The seed is fixed, and mt19937 gives the same numbers on every platform. `below` takes a plain
  // remainder instead of a library distribution, whose results may differ between libraries, so a
  // failing round can be repeated by its number.
  std::mt19937 random(20261229);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint16_t columns = static_cast<uint16_t>(1 + below(6));
    Bytes stream = copy_header(below(3) == 0 ? below(80) : 0);
    // Where the header ends. Damage is kept beyond this point, so pg_copy_begin succeeds in each
    // round and the two readings are what is compared.
    const uint32_t header = static_cast<uint32_t>(stream.size());
    const uint32_t tuples = below(12);
    for (uint32_t t = 0; t < tuples; ++t) {
      std::vector<Field> fields;
      for (uint16_t f = 0; f < columns; ++f) {
        const uint32_t pick = below(10);
        if (pick == 0) {
          fields.push_back(null_field());
        } else {
          // One pick in ten gives an empty value, one a value of 300 to 499 bytes, which is longer
          // than the largest message made below and so is always split, and the rest are 0 to 11
          // bytes.
          Bytes b(pick == 1 ? 0 : pick == 2 ? 300 + below(200) : below(12));
          for (uint8_t& x : b) x = static_cast<uint8_t>(below(256));
          fields.push_back(value(b));
        }
      }
      tuple(stream, fields);
    }
    put16(stream, 0xFFFF);
    // Damage: a byte changed, or the stream cut short.
    const uint32_t damage = below(4);
    // Flipping the top bit does the most harm in a length or a count. A null's 0xFFFFFFFF can
    // become 0x7FFFFFFF, and a small length can turn negative. Inside a value it changes just the
    // data, which must then still read alike.
    if (damage == 1) stream[header + below(static_cast<uint32_t>(stream.size()) - header)] ^= 0x80;
    // Drops at least one byte, so the trailer is never whole. The draw can't be from zero, as the
    // trailer's two bytes are always there.
    if (damage == 2) stream.resize(header + below(static_cast<uint32_t>(stream.size()) - header));
    Bytes wire;
    message(wire, 'H', copy_out_response(1, columns));
    for (size_t at = 0; at < stream.size();) {
      if (below(5) == 0) message(wire, 'N', error_response("01000", "notice"));
      // A draw of below(3) may be 0, which makes an empty CopyData and leaves `at` where it is.
      // The reader must pass over such a message, and the loop still ends because later draws move
      // on.
      const size_t n = std::min<size_t>(stream.size() - at, below(4) == 0 ? below(3) : 1 + below(200));
      message(wire, 'd', Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
      at += n;
    }
    // CopyDone is sent after a shortened stream too, so that case ends as a stream that stopped
    // early and not as a lost connection.
    message(wire, 'c', {});
    message(wire, 'Z', {'I'});

    Rows rows[2];
    ErrorCode codes[2];
    std::string texts[2];
    uint64_t places[2];
    for (Reading reading : kReadings) {
      const size_t k = reading == Reading::by_field ? 0 : 1;
      Session s(wire, reading);
      ASSERT_TRUE(s.begin(columns).ok()) << s.reader.text;
      // 0x7FFF is the largest count a signed 16-bit field count can hold, so no damaged count
      // exceeds the capacity. That matters because the two readings would refuse such a tuple with
      // different texts.
      codes[k] = read_tuples(s.reader, reading, &s.row, &s.capacity, &rows[k], 0x7FFF);
      // Compared just for failures.
      texts[k] = codes[k] == ErrorCode::none ? "" : s.reader.text;
      places[k] = s.buffer.at;
    }
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(codes[0], codes[1]);
    EXPECT_EQ(texts[0], texts[1]);
    // A reading that looked further ahead than the other before it failed would show here, even
    // with equal rows and texts.
    EXPECT_EQ(places[0], places[1]);
    if (damage == 0) {
      EXPECT_EQ(codes[1], ErrorCode::none) << texts[1];
      EXPECT_EQ(rows[1].size(), tuples);
    }
  }
}

// ---- over a connection -------------------------------------------------------

// A connection whose receive buffer holds `capacity` bytes, reading `wire`.
class WireConnection {
 public:
  // The feed stands in for the transport and hands out `wire` in pieces governed by `piece`. The
  // connection keeps using `feed_` and `token_` after this, so the object has to stay where it was
  // built.
  WireConnection(const Bytes& wire, uint64_t capacity, size_t piece) : bytes_(new uint8_t[wire.size() + 1]) {
    if (!wire.empty()) std::memcpy(bytes_.get(), wire.data(), wire.size());
    feed_ = PgWireFeed{bytes_.get(), wire.size(), 0, piece};
    attach_pg_byte_feed(c, feed_, token_);
    c.receive = static_cast<uint8_t*>(mem_alloc(capacity));
    c.receive_capacity = capacity;
  }
  // Runs before the members are destroyed, so the feed and the token still exist while the
  // connection is being closed.
  ~WireConnection() { pg_terminate(c); }
  const PgWireFeed& feed() const { return feed_; }
  PgConnection c;

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  TlsConnection token_{};
  PgWireFeed feed_;
};

TEST(PgCopyConnection, RowsReadOverTheConnectionAsFromTheBuffer) {
  Bytes stream = copy_header(10);
  for (int i = 0; i < 40; ++i) {
    // The texts grow from 0 to 273 bytes and every third row ends in a null, so borders between
    // fields and messages keep falling in new places.
    tuple(stream,
          {value(be32(static_cast<uint32_t>(i))), value(text(std::string(static_cast<size_t>(i * 7), 'a' + i % 26))),
           i % 3 == 0 ? null_field() : value(text("x"))});
  }
  tuple(stream, {value(be32(99)), value(text(std::string(5000, 'z'))), value({})});
  put16(stream, 0xFFFF);
  Bytes wire;
  // The literal is in two pieces because "\015" would be read as one octal escape instead of a NUL
  // followed by 15. The length is 14 + 1 + 4 + 1 = 20.
  message(wire, 'S',
          text(std::string("server_version\0"
                           "15.1\0",
                           20)));
  message(wire, 'H', copy_out_response(1, 3));
  // The sizes run 1, 4, 13, 40, 121, 364, 59 and so on and stay at or below 517. With its five
  // header bytes each message fits a receive buffer of 600, while many don't fit one of 64 or 16.
  for (size_t at = 0, n = 1; at < stream.size(); at += n, n = n * 3 % 517 + 1) {
    n = std::min(n, stream.size() - at);
    message(wire, 'd', Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    // True for just one message, the one that crosses byte 300 of the stream. With the sizes above
    // it covers bytes 179 to 543, and the changed version follows it.
    if (at < 300 && at + n >= 300)
      message(wire, 'S',
              text(std::string("server_version\0"
                               "15.2\0",
                               20)));
  }
  message(wire, 'c', {});
  message(wire, 'C', text(std::string("COPY 41\0", 8)));
  message(wire, 'Z', {'I'});

  Rows expected;
  {
    // The same wire read from memory is the reference, so the connection is held to what the
    // buffer source delivers.
    Session s(wire);
    ASSERT_TRUE(s.begin(3).ok()) << s.reader.text;
    ASSERT_EQ(s.read_all(&expected), ErrorCode::none) << s.reader.text;
    ASSERT_EQ(expected.size(), 41u);
  }
  struct Case {
    uint64_t capacity;
    size_t piece;
  };
  // Receive buffers smaller than many messages (each then goes through the
  // payload), and transports that hand out a byte, a few, or all at once.
  for (Reading reading : kReadings)
    for (Case k : {Case{16, 1}, Case{64, 7}, Case{600, 1000}, Case{65536, 1}, Case{65536, 333}, Case{65536, 1 << 20}}) {
      SCOPED_TRACE(reading_name(reading));
      SCOPED_TRACE(k.capacity);
      SCOPED_TRACE(k.piece);
      WireConnection w(wire, k.capacity, k.piece);
      PgCopyReader reader;
      ASSERT_TRUE(pg_copy_begin(reader, pg_connection_source(w.c), 3).ok()) << reader.text;
      // With the large receive buffer the second version may already lie in memory at this point.
      // It must not take effect before the reader comes to it, so the first one is still expected.
      EXPECT_STREQ(w.c.server_version, "15.1");
      uint8_t* row = nullptr;
      uint64_t row_capacity = 0;
      Rows rows;
      EXPECT_EQ(read_tuples(reader, reading, &row, &row_capacity, &rows), ErrorCode::none) << reader.text;
      // The cells are copies, so the row can go before they are compared.
      mem_free(row);
      EXPECT_EQ(rows, expected);
      EXPECT_STREQ(w.c.server_version, "15.2");
      ASSERT_TRUE(pg_copy_finish(reader).ok()) << reader.text;
      EXPECT_EQ(reader.transaction_status, 'I');
      // The transport has been drained exactly to the end of ReadyForQuery.
      EXPECT_EQ(w.feed().at, w.feed().length);
    }
}

TEST(PgCopyConnection, AServerErrorInsideTheStreamIsTheConnectionsError) {
  Bytes stream = copy_header();
  tuple(stream, {value(text("one"))});
  Bytes wire;
  message(wire, 'H', copy_out_response(1, 1));
  message(wire, 'd', stream);
  message(wire, 'E', error_response("57014", "canceling statement due to statement timeout"));
  message(wire, 'Z', {'I'});
  for (Reading reading : kReadings) {
    SCOPED_TRACE(reading_name(reading));
    // The CopyData takes 28 + 5 bytes and fits the 64, while the error message is longer than the
    // buffer and has to be gathered in the payload.
    WireConnection w(wire, 64, 5);
    PgCopyReader reader;
    ASSERT_TRUE(pg_copy_begin(reader, pg_connection_source(w.c), 1).ok()) << reader.text;
    uint8_t* row = nullptr;
    uint64_t row_capacity = 0;
    Rows rows;
    // Over a connection SQLSTATE 57014 becomes `cancelled`, with a text of its own. The same
    // message from a plain buffer source gives `invalid_value`, as the forged streams above show.
    EXPECT_EQ(read_tuples(reader, reading, &row, &row_capacity, &rows), ErrorCode::cancelled);
    mem_free(row);
    // The tuple that came before the error is still delivered.
    EXPECT_EQ(rows, (Rows{{"one"}}));
    EXPECT_STREQ(reader.text, "pg query cancelled: canceling statement due to statement timeout (SQLSTATE 57014)");
    // The connection records the failure too, as a plain integer, so code that holds just the
    // connection can see it.
    EXPECT_EQ(w.c.last_error, static_cast<int32_t>(ErrorCode::cancelled));
  }
}

// A message that fits the receive buffer is given where it lies, one that
// does not through the payload; either way its bytes are whole, and the
// messages around it are not disturbed.
TEST(PgCopyConnection, MessagesAtTheEdgeOfTheReceiveBuffer) {
  // A message needs its payload and five header bytes. So 59 bytes exactly fill a buffer of 64, 60
  // are one too many, and 58 leave one byte free.
  constexpr uint64_t kCapacity = 64;
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kCapacity - 6, kCapacity - 5, kCapacity - 4, kCapacity + 100}) {
    SCOPED_TRACE(size);
    Bytes big(size);
    // The pattern repeats only after 256 bytes, so bytes that are moved, lost or doubled don't
    // compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    Bytes wire;
    message(wire, 'd', {1, 2, 3});
    message(wire, 'd', big);
    message(wire, 'N', text(std::string("notice\0", 7)));
    message(wire, 'd', {4});
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(piece);
      WireConnection w(wire, kCapacity, piece);
      const uint8_t* payload = nullptr;
      uint64_t length = 0;
      ASSERT_TRUE(pg_read_message_view(w.c, 'd', &payload, &length).ok()) << w.c.message;
      // The view is copied at once, since the next read may reuse the memory it points into.
      EXPECT_EQ(Bytes(payload, payload + length), (Bytes{1, 2, 3}));
      ASSERT_TRUE(pg_read_message_view(w.c, 'd', &payload, &length).ok()) << w.c.message;
      EXPECT_EQ(Bytes(payload, payload + length), big);
      // At 59 bytes this holds only if the message starts at the very front of the buffer, so the
      // bytes of the message before it have to make way first.
      const bool in_place = size + 5 <= kCapacity;
      EXPECT_EQ(payload == w.c.payload, !in_place);
      // The upper bound is inclusive because an empty payload may begin right at the end of the
      // buffer, when its five header bytes are the last ones there.
      EXPECT_EQ(payload >= w.c.receive && payload <= w.c.receive + kCapacity, in_place);
      ASSERT_TRUE(pg_read_message_view(w.c, 'd', &payload, &length).ok()) << w.c.message;
      // Asking for 'd' does not filter. Another message is returned with success as well, so the
      // caller has to look at `message_type` before using the view.
      EXPECT_EQ(w.c.message_type, 'N');
      // The notice would fit the receive buffer, but a type that was not asked for goes to the
      // payload all the same.
      EXPECT_EQ(payload, w.c.payload);
      EXPECT_STREQ(reinterpret_cast<const char*>(w.c.payload), "notice");
      ASSERT_TRUE(pg_read_message_view(w.c, 'd', &payload, &length).ok()) << w.c.message;
      EXPECT_EQ(Bytes(payload, payload + length), (Bytes{4}));
      // The wire is used up, so a fifth read reports the closed connection.
      EXPECT_EQ(pg_read_message_view(w.c, 'd', &payload, &length).code, ErrorCode::stale_handle);
      EXPECT_STREQ(w.c.message, "pg: server closed the connection unexpectedly");
    }
  }
}

TEST(PgCopyConnection, AForgedMessageLengthIsRefusedBeforeAnyRead) {
  for (uint32_t declared : {uint32_t{3}, (uint32_t{1} << 30) + 1, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(declared);
    // The wire is just the type and the length, 5 bytes. An error about the closed connection
    // would mean the reader had gone on to the payload. The lengths tried are one below the
    // smallest, one above the largest, and the highest the field can hold.
    Bytes wire = {'d'};
    put32(wire, declared);
    WireConnection w(wire, 64, 64);
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(pg_read_message_view(w.c, 'd', &payload, &length).code, ErrorCode::source_malformed);
    EXPECT_STREQ(w.c.message, "pg: malformed message length (protocol error)");
    // Nothing was reserved for the declared size either.
    EXPECT_EQ(w.c.payload_capacity, 0u);
  }
}

// ---- values ----------------------------------------------------------------

enum class Want { integer, real, text, bytes, undecodable };

// `want` decides which of the last three members is compared: `integer`, `real`, or `text` for
// both text and bytes. For an undecodable value none is.
struct DecodeCase {
  const char* what;
  uint32_t oid;
  Bytes bytes;
  Want want;
  int64_t integer = 0;
  double real = 0;
  std::string text = {};
};

// A numeric on the wire: digit count, weight, sign, display scale, digits.
Bytes numeric(int16_t weight, uint16_t sign, int16_t dscale, const std::vector<uint16_t>& digits) {
  // The value is the sum of digits[i] * 10000^(weight - i), cut to `dscale` decimals. With weight
  // 0 the groups {12, 3400} and scale 2 give 12.34, and with weight -1 the group {100} gives 0.01.
  // Sign 0x4000 means negative.
  Bytes b;
  // Taken from the vector, so the header agrees with the groups. A value with missing digits is
  // made by cutting the bytes afterwards.
  put16(b, static_cast<uint16_t>(digits.size()));
  put16(b, static_cast<uint16_t>(weight));
  put16(b, sign);
  put16(b, static_cast<uint16_t>(dscale));
  for (uint16_t d : digits) put16(b, d);
  return b;
}

TEST(PgCopyValues, EveryBinaryTypeDecodesFromItsWireBytes) {
  // The server counts from 2000-01-01 and the decoded values from 1970-01-01, and this is the
  // distance in microseconds. Timestamps come out in microseconds but dates in seconds: day -1
  // gives 946684800 - 86400 = 946598400.
  const int64_t epoch_us = 946684800000000;
  // As a timestamp this bit pattern means infinity, and the lowest 64-bit value means -infinity,
  // so neither may decode as an instant. Finite timestamps near the top must be refused as well
  // when adding the epoch would overflow.
  const uint64_t int64_max = 0x7FFFFFFFFFFFFFFFull;
  Bytes f4;
  put32(f4, 0x3FC00000);  // 1.5f
  Bytes f8;
  put64(f8, 0xBFD0000000000000ull);  // -0.25
  Bytes f8_inf;
  put64(f8_inf, 0x7FF0000000000000ull);
  const std::vector<DecodeCase> cases = {
      {"bool true", kPgBool, {1}, Want::integer, 1},
      {"bool any nonzero", kPgBool, {2}, Want::integer, 1},
      {"bool false", kPgBool, {0}, Want::integer, 0},
      {"bool of two bytes", kPgBool, {0, 1}, Want::undecodable},
      {"bool empty", kPgBool, {}, Want::undecodable},
      {"bytea", kPgBytea, {0, 0xFF, 0}, Want::bytes, 0, 0, std::string("\0\xFF\0", 3)},
      {"bytea empty", kPgBytea, {}, Want::bytes},
      {"int2 -2", kPgInt2, {0xFF, 0xFE}, Want::integer, -2},
      {"int2 max", kPgInt2, {0x7F, 0xFF}, Want::integer, 32767},
      {"int2 of four bytes", kPgInt2, {0, 0, 0, 1}, Want::undecodable},
      {"int4 min", kPgInt4, {0x80, 0, 0, 0}, Want::integer, INT32_MIN},
      {"int4 -1", kPgInt4, {0xFF, 0xFF, 0xFF, 0xFF}, Want::integer, -1},
      {"int4 of two bytes", kPgInt4, {0, 1}, Want::undecodable},
      {"int8 min", kPgInt8, be64(0x8000000000000000ull), Want::integer, INT64_MIN},
      {"int8 max", kPgInt8, be64(int64_max), Want::integer, INT64_MAX},
      {"int8 of four bytes", kPgInt8, {0, 0, 0, 1}, Want::undecodable},
      {"float4", kPgFloat4, f4, Want::real, 0, 1.5},
      {"float4 of eight bytes", kPgFloat4, f8, Want::undecodable},
      {"float8", kPgFloat8, f8, Want::real, 0, -0.25},
      {"float8 infinity", kPgFloat8, f8_inf, Want::real, 0, HUGE_VAL},
      {"text", kPgText, text("a\"b'c"), Want::text, 0, 0, "a\"b'c"},
      {"varchar", kPgVarchar, text("v"), Want::text, 0, 0, "v"},
      {"bpchar keeps its padding", kPgBpchar, text("ab  "), Want::text, 0, 0, "ab  "},
      {"name", kPgName, text("pg_class"), Want::text, 0, 0, "pg_class"},
      {"date 0", kPgDate, be32(0), Want::integer, 946684800},
      {"date -1", kPgDate, be32(0xFFFFFFFF), Want::integer, 946598400},
      {"date infinity", kPgDate, be32(0x7FFFFFFF), Want::undecodable},
      {"date -infinity", kPgDate, be32(0x80000000), Want::undecodable},
      {"date of eight bytes", kPgDate, be64(0), Want::undecodable},
      {"time 0", kPgTime, be64(0), Want::text, 0, 0, "00:00:00"},
      {"time with a fraction", kPgTime, be64(45296789012ull), Want::text, 0, 0, "12:34:56.789012"},
      {"time one microsecond", kPgTime, be64(1), Want::text, 0, 0, "00:00:00.000001"},
      {"time end of day", kPgTime, be64(86400000000ull), Want::text, 0, 0, "24:00:00"},
      {"time past the end of day", kPgTime, be64(86400000001ull), Want::undecodable},
      {"time negative", kPgTime, be64(0xFFFFFFFFFFFFFFFFull), Want::undecodable},
      {"timestamp 0", kPgTimestamp, be64(0), Want::integer, epoch_us},
      {"timestamp before 1970", kPgTimestamp, be64(static_cast<uint64_t>(-epoch_us - 1)), Want::integer, -1},
      {"timestamp infinity", kPgTimestamp, be64(int64_max), Want::undecodable},
      {"timestamp -infinity", kPgTimestamp, be64(0x8000000000000000ull), Want::undecodable},
      {"timestamp at the last instant that fits", kPgTimestamp, be64(int64_max - 1 - 946684800000000ull), Want::integer,
       INT64_MAX - 1},
      {"timestamp past it", kPgTimestamp, be64(int64_max - 946684800000000ull + 1), Want::undecodable},
      {"timestamptz 0", kPgTimestamptz, be64(0), Want::integer, epoch_us},
      {"timestamptz infinity", kPgTimestamptz, be64(int64_max), Want::undecodable},
      {"timestamptz of four bytes", kPgTimestamptz, be32(0), Want::undecodable},
      {"numeric 0", kPgNumeric, numeric(0, 0, 0, {}), Want::text, 0, 0, "0"},
      {"numeric 0.00", kPgNumeric, numeric(0, 0, 2, {}), Want::text, 0, 0, "0.00"},
      {"numeric 12.34", kPgNumeric, numeric(0, 0, 2, {12, 3400}), Want::text, 0, 0, "12.34"},
      {"numeric -0.01", kPgNumeric, numeric(-1, 0x4000, 2, {100}), Want::text, 0, 0, "-0.01"},
      {"numeric 0.000001", kPgNumeric, numeric(-2, 0, 6, {100}), Want::text, 0, 0, "0.000001"},
      {"numeric 10000", kPgNumeric, numeric(1, 0, 0, {1}), Want::text, 0, 0, "10000"},
      {"numeric 10000.50", kPgNumeric, numeric(1, 0, 2, {1, 0, 5000}), Want::text, 0, 0, "10000.50"},
      {"numeric 1234567.891", kPgNumeric, numeric(1, 0, 3, {123, 4567, 8910}), Want::text, 0, 0, "1234567.891"},
      {"numeric scale cuts the last group", kPgNumeric, numeric(0, 0, 1, {7, 1234}), Want::text, 0, 0, "7.1"},
      {"numeric of 28 digits", kPgNumeric, numeric(6, 0x4000, 0, {9999, 9999, 9999, 9999, 9999, 9999, 9999}),
       Want::text, 0, 0, "-9999999999999999999999999999"},
      {"numeric of 31 characters", kPgNumeric, numeric(-1, 0x4000, 28, {1234, 5678, 9012, 3456, 7890, 1234, 5678}),
       Want::text, 0, 0, "-0.1234567890123456789012345678"},
      {"numeric NaN", kPgNumeric, numeric(0, 0xC000, 0, {}), Want::text, 0, 0, "NaN"},
      {"numeric Infinity", kPgNumeric, numeric(0, 0xD000, 0, {}), Want::text, 0, 0, "Infinity"},
      {"numeric -Infinity", kPgNumeric, numeric(0, 0xF000, 0, {}), Want::text, 0, 0, "-Infinity"},
      {"numeric of 32 digits", kPgNumeric, numeric(7, 0, 0, {1000, 0, 0, 0, 0, 0, 0, 0}), Want::undecodable},
      {"numeric of 29 digits", kPgNumeric, numeric(7, 0, 0, {1, 0, 0, 0, 0, 0, 0, 2}), Want::text, 0, 0,
       "10000000000000000000000000002"},
      {"numeric scale longer than its scratch", kPgNumeric, numeric(0, 0, 30, {1}), Want::undecodable},
      {"numeric weight far past it", kPgNumeric, numeric(32767, 0, 0, {1}), Want::undecodable},
      {"numeric negative scale", kPgNumeric, numeric(0, 0, -1, {1}), Want::undecodable},
      {"numeric of more groups than its scratch shows", kPgNumeric,
       numeric(0, 0, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), Want::undecodable},
      {"numeric digit past 9999", kPgNumeric, numeric(0, 0, 0, {10000}), Want::undecodable},
      {"numeric unknown sign", kPgNumeric, numeric(0, 0x8000, 0, {1}), Want::undecodable},
      {"numeric digits missing", kPgNumeric,
       [] {
         Bytes b = numeric(0, 0, 0, {1, 2});
         // Removes the second group while the header still counts two, so the decoder has to check
         // the count against the length it was given.
         b.resize(b.size() - 2);
         return b;
       }(),
       Want::undecodable},
      {"numeric header cut", kPgNumeric, {0, 0, 0, 0, 0, 0}, Want::undecodable},
      {"uuid is never binary", 2950, Bytes(16, 0), Want::undecodable},
      {"json is never binary", kPgJson, text("{}"), Want::undecodable},
      {"jsonb is never binary", kPgJsonb, text("\x01{}"), Want::undecodable},
      {"timetz is never binary", kPgTimetz, Bytes(12, 0), Want::undecodable},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An exactly sized block: a read past the value is a sanitizer failure.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size() + 1]);
    if (!c.bytes.empty()) std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    // Text and bytea values may point straight into the input, so the NUL that is checked below
    // must be there already, as it is behind each field the copy reader delivers.
    bytes[c.bytes.size()] = 0;
    // Times and numerics are written out here, so it has to outlive `v`. The longest numeric text
    // it takes has 31 characters and a NUL: "-0." with 28 decimals just fits, while a number of 32
    // digits is refused.
    char scratch[32];
    SourceValue v;
    const bool decoded = pg_decode_binary_value(c.oid, bytes.get(), static_cast<int32_t>(c.bytes.size()), scratch, &v);
    if (c.want == Want::undecodable) {
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_TRUE(decoded);
    switch (c.want) {
      case Want::integer:
        EXPECT_EQ(v.kind, SourceKind::integer);
        EXPECT_EQ(v.integer, c.integer);
        break;
      case Want::real:
        EXPECT_EQ(v.kind, SourceKind::real);
        // Exact equality is right here, because 1.5 and -0.25 have exact binary forms and the
        // remaining case is infinity.
        EXPECT_EQ(v.real, c.real);
        break;
      case Want::text:
      case Want::bytes:
        EXPECT_EQ(v.kind, c.want == Want::text ? SourceKind::text : SourceKind::bytes);
        EXPECT_EQ(std::string(v.data, v.length), c.text);
        EXPECT_EQ(v.data[v.length], 0);
        break;
      default: break;
    }
  }
}

TEST(PgCopyValues, NumericsTravelInBinaryWhenEveryTextFitsTheScratch) {
  // The border is 28 digits of precision, with a scale between 0 and the precision. At (28, 28)
  // the longest text is "-0." and 28 digits, 31 characters, which leaves room for the NUL. A scale
  // that is negative or above the precision goes as text.
  struct Case {
    int32_t precision, scale;
    bool binary;
  } cases[] = {{1, 0, true},   {28, 0, true},   {28, 28, true}, {6, 2, true},    {29, 0, false},
               {29, 2, false}, {10, 11, false}, {5, -2, false}, {1000, 0, false}};
  for (const Case& c : cases) {
    // The type modifier has the precision in its upper half and the scale in the low 11 bits, with
    // 4 added to the whole. So (6, 2) gives 6 * 65536 + 2 + 4 = 393222, and a scale of -2 is
    // stored as 0x7FE.
    const int32_t modifier = ((c.precision << 16) | (c.scale & 0x7FF)) + 4;
    EXPECT_EQ(pg_numeric_travels_binary(modifier), c.binary) << c.precision << "," << c.scale;
  }
  // An unconstrained numeric has no modifier.
  EXPECT_FALSE(pg_numeric_travels_binary(-1));
}

// The number a numeric's text reads as on the number road, or false when
// that road would not take the text whole.
bool plain_number_of_text(const Bytes& wire, Decimal64* out) {
  char scratch[32];
  SourceValue v;
  if (!pg_decode_binary_value(kPgNumeric, wire.data(), static_cast<int32_t>(wire.size()), scratch, &v)) return false;
  // The kind is checked first, and the parse happens while `scratch`, where the text lies, is
  // still alive.
  return v.kind == SourceKind::text && parse_plain_decimal(v.data, v.length, out);
}

TEST(PgCopyValues, ANumericDecimalIsTheNumberItsTextReads) {
  struct Case {
    const char* text;  // as the server prints it
    Bytes wire;
    bool decimal;
  };
  // The limit is 16 digits as printed. A zero before the point counts, so 15 decimals after "0."
  // pass and 16 don't, while the sign and the point are free. A group above 9999 is refused even
  // where the scale would hide it.
  const std::vector<Case> cases = {
      {"12.30 keeps no trailing zero", numeric(0, 0, 2, {12, 3000}), true},
      {"-0.00", numeric(0, 0x4000, 2, {}), true},
      {"0", numeric(0, 0, 0, {}), true},
      {"-0.01", numeric(-1, 0x4000, 2, {100}), true},
      {"7.1 from a longer last group", numeric(0, 0, 1, {7, 1234}), true},
      {"1234567890123.456: 16 digits", numeric(3, 0, 3, {1, 2345, 6789, 123, 4560}), true},
      {"-1234567890123.456: 18 characters", numeric(3, 0x4000, 3, {1, 2345, 6789, 123, 4560}), true},
      {"12345678901234.567: 17 digits", numeric(3, 0, 3, {12, 3456, 7890, 1234, 5670}), false},
      {"0.000000000000001: 16 digits", numeric(-4, 0, 15, {10}), true},
      {"0.0000000000000001: 17 digits", numeric(-4, 0, 16, {1}), false},
      {"9999999999999999", numeric(3, 0, 0, {9999, 9999, 9999, 9999}), true},
      {"10000000000000000", numeric(4, 0, 0, {1}), false},
      {"00001 from a forged zero group", numeric(1, 0, 0, {0, 1}), true},
      {"NaN", numeric(0, 0xC000, 0, {}), false},
      {"Infinity", numeric(0, 0xD000, 0, {}), false},
      {"digit past 9999", numeric(0, 0, 0, {10000}), false},
      {"digit past 9999 beyond the scale", numeric(0, 0, 0, {1, 10000}), false},
      {"unknown sign", numeric(0, 0x8000, 0, {1}), false},
      {"negative scale", numeric(0, 0, -1, {1}), false},
      {"header cut", {0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An exactly sized block: a read past the value is a sanitizer failure.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.wire.size()]);
    std::memcpy(bytes.get(), c.wire.data(), c.wire.size());
    uint64_t decimal = 0;
    // The quick road from the wire bytes has to accept exactly what the road through the text
    // accepts. The next assertion holds the text's road to the same expectation, so a wrong table
    // entry can't pass unnoticed.
    ASSERT_EQ(pg_numeric_decimal(bytes.get(), static_cast<int32_t>(c.wire.size()), &decimal), c.decimal);
    Decimal64 read = 0;
    ASSERT_EQ(plain_number_of_text(c.wire, &read), c.decimal);
    if (c.decimal) {
      // The encodings are compared, not just the values. 12.30 could be held as 1230 or as 123
      // with another exponent, and both roads must settle on the same one.
      EXPECT_EQ(decimal, read);
    }
  }
  // Every shape the wire can take, forged ones too: a decimal exactly when
  // the text's road takes it, and then the same bits.
  std::mt19937 random(20261229);
  uint32_t decimals = 0;
  for (int round = 0; round < 200000; ++round) {
    // From -6 to 5. With up to 8 groups and a scale of 0 to 21, this covers numbers that lie
    // wholly before the point, wholly behind it, or have gaps on either side of it.
    const int16_t weight = static_cast<int16_t>(static_cast<int>(random() % 12) - 6);
    const uint16_t sign = random() % 3 == 0 ? 0x4000 : 0;
    const int16_t dscale = static_cast<int16_t>(random() % 22);
    std::vector<uint16_t> digits(random() % 9);
    for (uint16_t& d : digits) {
      // Zeros, 9999 and whole thousands are drawn more often than chance would give them, since
      // leading and trailing zeros are where the two roads could part.
      const uint32_t pick = random() % 8;
      d = static_cast<uint16_t>(pick == 0   ? 0
                                : pick == 1 ? 9999
                                : pick == 2 ? (random() % 10) * 1000
                                            : random() % 10000);
    }
    const Bytes wire = numeric(weight, sign, dscale, digits);
    uint64_t decimal = 0;
    Decimal64 read = 0;
    const bool fast = pg_numeric_decimal(wire.data(), static_cast<int32_t>(wire.size()), &decimal);
    const bool slow = plain_number_of_text(wire, &read);
    ASSERT_EQ(fast, slow) << "weight " << weight << " scale " << dscale << " groups " << digits.size();
    if (fast) {
      ASSERT_EQ(decimal, read) << "weight " << weight << " scale " << dscale;
      ++decimals;
    }
  }
  // Agreement alone would also hold if both roads refused everything, so a fair share of the
  // rounds must have produced a decimal.
  EXPECT_GT(decimals, 10000u);
}

TEST(PgCopyValues, FloatNaNStaysNaN) {
  char scratch[32];
  SourceValue v;
  // NaN has a test of its own because it is unequal even to itself, so the equality check in the
  // table above would fail on a right result.
  const Bytes nan = be64(0x7FF8000000000000ull);
  ASSERT_TRUE(pg_decode_binary_value(kPgFloat8, nan.data(), 8, scratch, &v));
  EXPECT_TRUE(std::isnan(v.real));
  const Bytes nan4 = be32(0x7FC00000);
  ASSERT_TRUE(pg_decode_binary_value(kPgFloat4, nan4.data(), 4, scratch, &v));
  EXPECT_TRUE(std::isnan(v.real));
}

TEST(PgCopyValues, TypesTravelInBinaryOnlyForTargetsThatTakeThemAsTheyAre) {
  // `binary_targets` lists the targets for which a column of this type may stay binary. For the
  // rest of `every`, text must be asked for.
  struct Rule {
    uint32_t oid;
    std::vector<uint32_t> binary_targets;
  };
  const std::vector<uint32_t> every = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  // Text types stay binary for every target, as their bytes are the same in both formats. The
  // numeric has an empty list here because its type alone doesn't settle the matter:
  // pg_numeric_travels_binary judges it by its modifier.
  const std::vector<Rule> rules = {
      {kPgBool, {1, 3}},
      {kPgBytea, {14}},
      {kPgText, every},
      {kPgName, every},
      {kPgBpchar, every},
      {kPgVarchar, every},
      {kPgInt2, {1, 3, 8, 10, 11, 12}},
      {kPgInt4, {1, 3, 8, 10, 11, 12}},
      {kPgInt8, {1, 3, 8, 10, 11, 12}},
      {kPgFloat4, {1}},
      {kPgFloat8, {1}},
      {kPgDate, {8, 10, 11, 12}},
      {kPgTimestamp, {8, 10, 11, 12}},
      {kPgTimestamptz, {8, 10, 11, 12}},
      {kPgTime, {9}},
      {kPgNumeric, {}},
      {kPgJson, {}},
      {kPgJsonb, {}},
      {kPgTimetz, {}},
      {2950, {}},
  };
  for (const Rule& r : rules) {
    for (uint32_t t : every) {
      const bool binary = std::find(r.binary_targets.begin(), r.binary_targets.end(), t) != r.binary_targets.end();
      // The function answers the opposite question, whether text is needed, hence the negation.
      // Each pair is checked, so a target that wrongly becomes binary fails just as one that
      // wrongly stops being so.
      EXPECT_EQ(pg_needs_text_transfer(r.oid, t), !binary) << "oid " << r.oid << " target " << t;
    }
  }
}

}  // namespace
}  // namespace zeq::testing
