// The connection record's own parts without a server: the exact bytes of
// the messages the client writes, the root CA file reader, the parameter
// checks of the connect, and the quoting of names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/memory.h"
#include "loader/postgres/pg_messages.h"
#include "postgres/pg_test_support.h"

namespace zeq {
namespace {

using testing::shell_output;

// Takes the length from the buffer, since the messages contain zero bytes that would end a C
// string early.
std::string bytes_of(const PgMessageBuffer& b) { return std::string(reinterpret_cast<char*>(b.data), b.length); }

TEST(PgConnection, MessageBytes) {
  PgConnection c;
  pg_put_ssl_request(c.send);
  EXPECT_EQ(bytes_of(c.send), std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));
  c.send.length = 0;
  pg_put_startup_message(c.send, "u", "");
  // The startup message has no type byte. Its length 0x57 is 87 and counts itself: 8 bytes of
  // header, 17 for user and database, 62 for the settings and the closing zero. The empty database
  // name is still sent, as an empty value.
  const std::string startup = std::string("\0\0\0\x57\0\x03\0\0", 8) + std::string("user\0u\0database\0\0", 17) +
                              std::string("client_encoding\0UTF8\0application_name\0zeq\0DateStyle\0ISO, MDY\0\0", 62);
  EXPECT_EQ(bytes_of(c.send), startup);
  c.send.length = 0;
  pg_put_query(c.send, "select 1");
  pg_put_terminate(c.send);
  // Both messages queue up in one buffer. The length leaves out the type byte: 4 for itself, 8 for
  // the text and 1 for its zero make 0x0d, so the query takes 14 bytes and the terminate message
  // 5.
  EXPECT_EQ(bytes_of(c.send), std::string("Q\0\0\0\x0dselect 1\0X\0\0\0\x04", 19));
  c.send.length = 0;
  pg_put_sasl_initial_response(c.send, "M", "ab", 2);
  // 0x0c is 4 for the length, 2 for the name with its zero, 4 for the size of the data and 2 for
  // the data. The literal is split because \x02ab would be read as one hex escape.
  EXPECT_EQ(bytes_of(c.send), std::string("p\0\0\0\x0cM\0\0\0\0\x02"
                                          "ab",
                                          13));
  pg_terminate(c);
}

TEST(PgConnection, BufferGrowsPastItsFirstSize) {
  PgConnection c;
  const std::string query(5000, 'q');
  pg_put_query(c.send, query.c_str());
  // One type byte and a four-byte length, then 5000 characters and their zero. The length field
  // holds 5005, as it does not count the type byte.
  ASSERT_EQ(c.send.length, 5u + 5001u);
  EXPECT_EQ(c.send.capacity, 8192u);
  EXPECT_EQ(bytes_of(c.send).substr(1, 4), std::string("\0\0\x13\x8d", 4));  // 5005
  // Without a transport the flush fails and empties the buffer.
  const Status s = pg_flush(c);
  EXPECT_EQ(s.code, ErrorCode::io_error);
  EXPECT_STREQ(c.message, "pg: network send failed");
  EXPECT_EQ(c.send.length, 0u);
  // The buffer is empty here, so the flag alone must make the flush fail, and with a different
  // code than a failed send.
  c.send.oom = 1;
  EXPECT_EQ(pg_flush(c).code, ErrorCode::out_of_memory);
  EXPECT_STREQ(c.message, "pg: message buffer oom");
  pg_terminate(c);
}

// Gives each test a folder of its own, removed afterwards; read() turns the outcome of
// pg_read_root_ca into strings that are easy to compare.
class RootCaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zeq_pg_ca.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { shell_output("rm -rf '" + dir_ + "'"); }
  std::string write(const char* name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }
  struct Read {
    int32_t result;
    std::string data;
    std::string error;
  };
  Read read(const std::string& path) {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    char error[128];
    Read r;
    r.result = pg_read_root_ca(path.c_str(), &data, &length, error, sizeof error);
    if (data != nullptr) r.data.assign(reinterpret_cast<char*>(data), length);
    // The caller owns the buffer that pg_read_root_ca hands back, so it is released once its bytes
    // are copied.
    mem_free(data);
    r.error = error;
    return r;
  }
  std::string dir_;
};

TEST_F(RootCaFile, SizesAndForms) {
  // Text before the first marker is skipped and line breaks inside the body are ignored, so the
  // two lines decode to ABC and DEF. The second certificate must not be appended.
  const std::string pem =
      "junk before\n-----BEGIN CERTIFICATE-----\nQUJD\r\nREVG\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nWFla\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(read(write("two.pem", pem)).data, "ABCDEF");  // the first only
  // Exactly 1 MiB is still accepted; over.der below is one byte longer and is refused.
  const std::string der(1048576, '\x30');
  Read whole = read(write("exact.der", der));
  EXPECT_EQ(whole.result, 0);
  EXPECT_EQ(whole.data, der);  // no markers: taken as DER
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    const char* error;
  };
  // QUJDR has five characters, which is no multiple of four. QU*D has a fitting length but a
  // character outside base64, so it gets as far as the decoder: the same code with another
  // message.
  const Case cases[] = {
      {"over.der", std::string(1048577, '\x30'), -50002, "pg connect: root CA file is empty or too large"},
      {"empty.der", "", -50002, "pg connect: root CA file is empty or too large"},
      {"odd.pem", "-----BEGIN CERTIFICATE-----\nQUJDR\n-----END CERTIFICATE-----\n", -13201,
       "pg connect: malformed PEM root CA"},
      {"ctl.pem", "-----BEGIN CERTIFICATE-----\nQU\x01JD\n-----END CERTIFICATE-----\n", -13201,
       "pg connect: malformed PEM root CA"},
      {"bad.pem", "-----BEGIN CERTIFICATE-----\nQU*D\n-----END CERTIFICATE-----\n", -13201,
       "pg connect: cannot base64-decode the PEM root CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(write(c.name, c.text));
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.data.empty());
  }
  const Read missing = read(dir_ + "/none.pem");
  EXPECT_EQ(missing.result, -50002);
  EXPECT_EQ(missing.error, "pg connect: cannot open root CA file");
}

// The reader's code and message come through pg_connect unchanged, and no connection is handed
// out.
TEST_F(RootCaFile, ConnectStopsAtABadRootFile) {
  const std::string path = write("empty.pem", "");
  ZeqPgConnectParams p = testing::pg_params("localhost", 1, "d", "u", nullptr, 3, path.c_str());
  PgConnection* c = nullptr;
  char error[128];
  EXPECT_EQ(pg_connect(&p, &c, error, sizeof error), -50002);
  EXPECT_STREQ(error, "pg connect: root CA file is empty or too large");
  EXPECT_EQ(c, nullptr);
}

TEST(PgConnect, ParameterChecks) {
  ZeqPgConnectParams p = testing::pg_params("localhost", 1, "d", "u", nullptr, 1);
  // Any non-null value will do; it is never followed. It shows that pg_connect clears the out
  // pointer even when the parameters are null.
  PgConnection* c = reinterpret_cast<PgConnection*>(&p);
  char error[64];
  EXPECT_EQ(pg_connect(nullptr, &c, error, sizeof error), -10001);
  EXPECT_STREQ(error, "pg connect: params/out is null");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(pg_connect(&p, nullptr, error, sizeof error), -10001);
  p.version = 2;
  EXPECT_EQ(pg_connect(&p, &c, error, sizeof error), -80002);
  EXPECT_STREQ(error, "pg connect: unsupported params version");
  char one[1] = {'x'};
  // A one-byte error buffer has room for the closing zero only, and a null buffer of size 0 is
  // accepted; the result code stays the same.
  EXPECT_EQ(pg_connect(&p, &c, one, 1), -80002);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(pg_connect(&p, &c, nullptr, 0), -80002);
  pg_disconnect(nullptr);
}

TEST(PgQuoting, IdentifiersAndLiterals) {
  PgConnection c;
  // The identifier takes 6 characters, the dot 1 and the literal 5: 12 of the 16 bytes, the most
  // that fits. The offset moves on with each call, so the pieces join up.
  char buffer[16];
  size_t at = 0;
  EXPECT_EQ(pg_quote_ident(c, buffer, sizeof buffer, &at, "a\"b"), PgQuote::ok);
  EXPECT_STREQ(buffer, "\"a\"\"b\"");
  EXPECT_EQ(at, 6u);
  buffer[at++] = '.';
  EXPECT_EQ(pg_quote_literal(c, buffer, sizeof buffer, &at, "x'"), PgQuote::ok);
  EXPECT_STREQ(buffer, "\"a\"\"b\".'x'''");
  // Four bytes always stay free behind the last character written.
  size_t fits = 0;
  // Ten letters and two quotes make 12 and fit; eleven letters make 13, which is refused with the
  // offset unmoved.
  EXPECT_EQ(pg_quote_ident(c, buffer, sizeof buffer, &fits, "abcdefghij"), PgQuote::ok);
  size_t over = 0;
  EXPECT_EQ(pg_quote_ident(c, buffer, sizeof buffer, &over, "abcdefghijk"), PgQuote::too_long);
  EXPECT_EQ(over, 0u);
}

}  // namespace
}  // namespace zeq
