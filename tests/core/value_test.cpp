/*
 * Checks the helpers around Value: kind names, the column-type map, time-zone offsets in both
 * directions, and who owns a value's bytes. The ownership tests install CountingHooks before they
 * allocate, then read its counters to show that blocks are reserved only when expected and given
 * back in the end. A value there usually starts as a borrowed view of a local string, gains its
 * own block through value_make_owned or value_clone, and ends in free_values. Comparing whole
 * values with memcmp shows that a call changed nothing at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/ast_hooks.h"
#include "support/values.h"
#include "core/ast_alloc.h"
#include "core/value.h"

namespace zeq {
namespace {

using testing::borrowed_value;

TEST(ValueKindName, ShownNames) {
  const struct {
    uint32_t kind;
    const char* name;
  } cases[] = {
      {0, "none"},       {1, "number"},    {2, "number"},   {3, "bool"},     {4, "text"},
      {5, "date"},       {6, "time"},      {7, "datetime"}, {8, "datetime"}, {9, "datetime"},
      {10, "geo-point"}, {11, "interval"}, {12, "blob"},    {0x104, "text"},  // only the low byte counts
  };
  for (const auto& c : cases) EXPECT_STREQ(value_kind_name(c.kind), c.name) << c.kind;
  // A kind past the last known one must still give a printable string; which string is left open.
  EXPECT_NE(value_kind_name(13), nullptr);
}

TEST(ColumnTypeValueKind, Map) {
  // The map is not one to one: codes 3 to 6 all become text. Codes beyond 12 give none, tried up
  // to the largest byte, 255.
  const struct {
    uint8_t code;
    ValueKind kind;
  } cases[] = {
      {0, ValueKind::none},       {1, ValueKind::number},   {2, ValueKind::boolean},      {3, ValueKind::text},
      {4, ValueKind::text},       {5, ValueKind::text},     {6, ValueKind::text},         {7, ValueKind::date},
      {8, ValueKind::time},       {9, ValueKind::datetime}, {10, ValueKind::datetime_ms}, {11, ValueKind::datetime_ns},
      {12, ValueKind::geo_point}, {13, ValueKind::none},    {14, ValueKind::none},        {255, ValueKind::none},
  };
  // The braces turn the uint8_t into an int, as a stream would otherwise print it as a character.
  for (const auto& c : cases) EXPECT_EQ(column_type_value_kind(c.code), c.kind) << int{c.code};
}

TEST(TimeZoneOffset, ParseTable) {
  // An offset is a sign and two-digit hours, optionally a colon and two-digit minutes, within
  // -12:00 to +14:00. "-03:30" gives -(3 * 60 + 30) = -210. "+05:45" passes and "+03:10" does not,
  // and neither spaces nor a missing colon are tolerated.
  const struct {
    const char* text;
    bool ok;
    int32_t minutes;
  } cases[] = {
      {"z", true, 0},         {"Z", true, 0},        {"utc", true, 0},      {"Utc", true, 0},
      {"UTC", true, 0},       {"+00", true, 0},      {"-00", true, 0},      {"+05", true, 300},
      {"-03:30", true, -210}, {"+05:45", true, 345}, {"+14:00", true, 840}, {"-12:00", true, -720},
      {"-09:30", true, -570}, {"+14:15", false, 0},  {"-12:15", false, 0},  {"+15", false, 0},
      {"+23:00", false, 0},   {"UTC+1", false, 0},   {" +03:00", false, 0}, {"+03:00 ", false, 0},
      {"+3:00", false, 0},    {"+03:10", false, 0},  {"+0300", false, 0},   {"", false, 0},
      {"x", false, 0},        {"UTX", false, 0},     {"03:00", false, 0},   {"+03-00", false, 0},
      {"+0a", false, 0},      {"+03:4a", false, 0},  {"*03", false, 0},
  };
  for (const auto& c : cases) {
    // The odd start value shows that a refused text also stores 0: the refused rows expect 0, so
    // leaving the variable alone would fail.
    int32_t minutes = 12345;
    EXPECT_EQ(parse_tz_offset(std::strlen(c.text), c.text, &minutes), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(minutes, c.minutes) << '"' << c.text << '"';
  }
}

TEST(TimeZoneOffset, ParseReadsOnlyTheGivenLength) {
  int32_t minutes = 1;
  // The text need not end where the length does: only "+02:00" is read, giving 2 * 60 = 120.
  EXPECT_TRUE(parse_tz_offset(6, "+02:00trailing", &minutes));
  EXPECT_EQ(minutes, 120);
  EXPECT_FALSE(parse_tz_offset(0, nullptr, &minutes));
  EXPECT_EQ(minutes, 0);
  // A null text is refused even when the length claims three bytes, so the pointer must be checked
  // before it is read.
  EXPECT_FALSE(parse_tz_offset(3, nullptr, &minutes));
}

TEST(TimeZoneOffset, FormatTable) {
  // The sign has to come from the whole value, not from the hours: -15 has zero hours and must
  // still read "-00:15". For -570, 570 / 60 gives 9 hours and 30 minutes remain.
  const struct {
    int32_t minutes;
    const char* text;
  } cases[] = {
      {0, "+00:00"},   {345, "+05:45"}, {-570, "-09:30"}, {-720, "-12:00"},
      {840, "+14:00"}, {60, "+01:00"},  {-15, "-00:15"},  {615, "+10:15"},
  };
  for (const auto& c : cases) {
    char buffer[8];
    // Filling with x makes each written byte visible; six characters and the NUL take seven bytes,
    // so the eighth must stay x.
    std::memset(buffer, 'x', sizeof(buffer));
    format_tz_offset(c.minutes, sizeof(buffer), buffer);
    EXPECT_STREQ(buffer, c.text) << c.minutes;
    EXPECT_EQ(buffer[7], 'x') << "wrote past seven bytes";
    // The round trip ties the two functions together: what the formatter writes, the parser must
    // accept and turn back into the same minutes.
    int32_t back = 0;
    EXPECT_TRUE(parse_tz_offset(6, buffer, &back));
    EXPECT_EQ(back, c.minutes);
  }
}

TEST(TimeZoneOffset, FormatRefusesASmallBuffer) {
  char buffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  // Six bytes would hold "+01:00" but not its NUL, so the result is an empty string and nothing
  // after the first byte is touched.
  format_tz_offset(60, sizeof(buffer), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
}

TEST(ValueOwnership, OwnedEmptyTextIsOneByteBlock) {
  testing::CountingHooks hooks;
  std::string empty;
  Value v = borrowed_value(ValueKind::text, empty);
  v.data = 0;  // an empty text may come without a pointer
  ASSERT_TRUE(value_make_owned(&v));
  EXPECT_EQ(v.owned, 1);
  EXPECT_EQ(v.payload, 0u);
  ASSERT_NE(v.data, 0u);
  // Even an empty text gets a real block of one byte, so an owned value has a pointer to release,
  // while its payload still says 0.
  EXPECT_EQ(ast_block_size(value_bytes(v)), 1u);
  EXPECT_EQ(hooks.counts().reserved, 1u);
  free_values(1, &v);
  EXPECT_EQ(hooks.counts().released, 1u);
  EXPECT_EQ(v.kind, ValueKind::none);
  EXPECT_EQ(v.data, 0u);
}

TEST(ValueOwnership, MakeOwnedCopiesABorrowedText) {
  testing::CountingHooks hooks;
  std::string text = "h\xC3\xA9llo";
  Value v = borrowed_value(ValueKind::text, text);
  ASSERT_TRUE(value_make_owned(&v));
  EXPECT_EQ(v.owned, 1);
  EXPECT_EQ(v.kind, ValueKind::text);
  // The payload of a text counts bytes, not characters: the accented letter takes two, so this is
  // 6.
  EXPECT_EQ(v.payload, text.size());
  EXPECT_NE(value_bytes(v), text.data());
  EXPECT_EQ(std::string(value_bytes(v), v.payload), text);
  EXPECT_EQ(ast_block_size(value_bytes(v)), text.size());
  text[0] = 'X';  // the source may now go
  EXPECT_EQ(value_bytes(v)[0], 'h');
  free_values(1, &v);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(ValueOwnership, MakeOwnedLeavesOthersAlone) {
  testing::CountingHooks hooks;
  std::string bytes(10, 'b');
  std::string longest(65535, 't');
  std::string too_long(65536, 't');
  Value number;
  number.kind = ValueKind::number;
  number.payload = 0x31C0000000000000ULL;
  Value blob = borrowed_value(ValueKind::blob, bytes);
  Value owned = borrowed_value(ValueKind::text, bytes);
  ASSERT_TRUE(value_make_owned(&owned));
  const uint64_t reserved = hooks.counts().reserved;

  // Nothing to do counts as success: a number has no bytes to copy, a borrowed blob is left
  // borrowed, and a text that is already owned must not be copied again.
  for (Value* v : {&number, &blob, &owned}) {
    const Value before = *v;
    EXPECT_TRUE(value_make_owned(v));
    EXPECT_EQ(std::memcmp(&before, v, sizeof(Value)), 0);
  }
  // 65535 bytes is the longest text that can be made owned. One byte more is refused before any
  // memory is reserved, and the value keeps borrowing.
  Value big = borrowed_value(ValueKind::text, too_long);
  const Value before = big;
  EXPECT_FALSE(value_make_owned(&big));
  EXPECT_EQ(std::memcmp(&before, &big, sizeof(Value)), 0);
  EXPECT_EQ(hooks.counts().reserved, reserved);

  Value edge = borrowed_value(ValueKind::text, longest);
  EXPECT_TRUE(value_make_owned(&edge));
  EXPECT_EQ(edge.owned, 1);

  // When the allocation itself is refused, the value must stay as usable as before: still
  // borrowed, still pointing at the source bytes.
  hooks.refuse_all(true);
  Value refused = borrowed_value(ValueKind::text, bytes);
  EXPECT_FALSE(value_make_owned(&refused));
  EXPECT_EQ(refused.owned, 0);
  EXPECT_EQ(value_bytes(refused), bytes.data());
  hooks.refuse_all(false);

  free_values(1, &owned);
  free_values(1, &edge);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(ValueOwnership, CloneSharesBorrowedAndCopiesOwned) {
  testing::CountingHooks hooks;
  std::string bytes = "\x01\x02\x00\x03";
  bytes.resize(4);
  Value text = borrowed_value(ValueKind::text, bytes);
  Value shared;
  ASSERT_TRUE(value_clone(&shared, &text));
  EXPECT_EQ(std::memcmp(&shared, &text, sizeof(Value)), 0);
  // Cloning a borrowed value copies only the pointer and reserves nothing, so the source string
  // has to outlive both values.
  EXPECT_EQ(hooks.counts().reserved, 0u);

  Value blob = borrowed_value(ValueKind::blob, bytes);
  // The owned blob is built by hand because value_make_owned leaves blobs alone. Its block comes
  // from ast_alloc so that free_values can give it back.
  blob.owned = 1;
  void* block = ast_alloc(bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  value_set_bytes(blob, block);
  Value copy;
  ASSERT_TRUE(value_clone(&copy, &blob));
  EXPECT_EQ(copy.kind, ValueKind::blob);
  EXPECT_EQ(copy.owned, 1);
  EXPECT_EQ(copy.payload, 4u);
  EXPECT_NE(copy.data, blob.data);
  EXPECT_EQ(std::memcmp(value_bytes(copy), value_bytes(blob), 4), 0);

  // A clone onto itself still ends up with bytes of its own.
  Value self = copy;
  // Until this call self and copy point at the same block, and freeing both would release it
  // twice. The clone has to read its source before overwriting the destination, since they are one
  // object here.
  ASSERT_TRUE(value_clone(&self, &self));
  EXPECT_NE(self.data, copy.data);

  free_values(1, &blob);
  // The copy is read after its source was freed, which shows that it does not lean on the source's
  // block.
  EXPECT_EQ(std::memcmp(value_bytes(copy), bytes.data(), 4), 0);
  free_values(1, &copy);
  free_values(1, &self);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(ValueOwnership, CloneFailureLeavesANoneValue) {
  testing::CountingHooks hooks;
  Value owned;
  owned.kind = ValueKind::text;
  owned.owned = 1;
  // The block really is this large, so the clone fails on the length limit alone while the hooks
  // still grant memory.
  owned.payload = 65536;
  value_set_bytes(owned, ast_alloc(65536));
  std::memset(const_cast<char*>(value_bytes(owned)), 'a', 65536);

  Value destination;
  destination.kind = ValueKind::number;
  destination.payload = 7;
  EXPECT_FALSE(value_clone(&destination, &owned));
  EXPECT_EQ(destination.kind, ValueKind::none);
  EXPECT_EQ(destination.payload, 0u);
  EXPECT_EQ(destination.data, 0u);

  // Three bytes are within the limit, so this time only the refused allocation can make the clone
  // fail. In both cases the destination loses its old number rather than keeping a stale one.
  owned.payload = 3;
  hooks.refuse_all(true);
  destination.kind = ValueKind::number;
  EXPECT_FALSE(value_clone(&destination, &owned));
  EXPECT_EQ(destination.kind, ValueKind::none);
  hooks.refuse_all(false);

  // The whole 65536-byte block must go back although the payload now says 3.
  free_values(1, &owned);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(ValueOwnership, FreeValuesClearsOnlyOwnedBytes) {
  testing::CountingHooks hooks;
  std::string a = "alpha", b = "beta";
  Value values[5];
  values[0] = borrowed_value(ValueKind::text, a);
  ASSERT_TRUE(value_make_owned(&values[0]));
  values[1] = borrowed_value(ValueKind::text, b);
  values[2].kind = ValueKind::number;
  values[2].payload = 42;
  values[3] = borrowed_value(ValueKind::blob, b);
  // Cloning an owned text and then changing the kind gives an owned blob without filling a block
  // by hand.
  ASSERT_TRUE(value_clone(&values[4], &values[0]));  // an owned text, cloned
  values[4].kind = ValueKind::blob;                  // now an owned blob
  const Value keep1 = values[1], keep2 = values[2], keep3 = values[3];

  free_values(5, values);
  EXPECT_EQ(hooks.outstanding(), 0u);
  // The counter is in bytes: two owned copies of "alpha" make 2 * 5 = 10.
  EXPECT_EQ(hooks.counts().released, 2 * a.size());
  const Value none;
  EXPECT_EQ(std::memcmp(&values[0], &none, sizeof(Value)), 0);
  EXPECT_EQ(std::memcmp(&values[4], &none, sizeof(Value)), 0);
  // Values that own nothing are not reset: they keep their kind, payload and pointer, unlike the
  // two freed ones, which now equal a default Value.
  EXPECT_EQ(std::memcmp(&values[1], &keep1, sizeof(Value)), 0);
  EXPECT_EQ(std::memcmp(&values[2], &keep2, sizeof(Value)), 0);
  EXPECT_EQ(std::memcmp(&values[3], &keep3, sizeof(Value)), 0);
}

}  // namespace
}  // namespace zeq
