/*
 * Drives the TLS record layer against an in-memory peer: bytes are queued as a server would send
 * them, read back through tls_read_record, tls_read_handshake_record or tls_read, and compared
 * with what went in. Sealed records open because the fixture derives two copies of the same keys,
 * one that the test seals with and one that the connection reads with. Each copy counts its own
 * sequence number, so records have to be opened in the order they were sealed. Refusals are told
 * apart by the connection's error text. The send tests look at the bytes the peer collected.
 */
#include "net/tls_record.h"

#include <gtest/gtest.h>

#include <string>

#include "net/tls_client.h"
#include "net/tls_memory_peer.h"

namespace zeq {
namespace {

using testing::MemoryPeer;
using testing::record;
using testing::sealed;
using Bytes = std::vector<uint8_t>;

// Both ends derive their traffic keys from this one secret, so they agree without running a
// handshake.
const uint8_t kSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The connection keeps a raw pointer to peer, so peer is declared before conn and a fixture has to
// stay where it was built.
struct Fixture {
  MemoryPeer peer;
  std::unique_ptr<TlsConnection> conn = testing::memory_connection(peer);
  TrafficKeys server{};  // the peer's sealing copy of the client's read keys

  // With protect set, the connection expects sealed records from the start. The keys are derived
  // twice because sealing and opening each advance a sequence of their own.
  explicit Fixture(bool protect) {
    if (protect) {
      tls_derive_traffic_keys(kSecret, conn->server_handshake_keys);
      tls_derive_traffic_keys(kSecret, server);
      conn->read_keys = &conn->server_handshake_keys;
      conn->protected_records = 1;
    }
  }
  Status read(uint8_t& type, size_t& length) {
    return tls_read_record(*conn, conn->protected_records != 0, type, length);
  }
  std::string error() const { return conn->error; }
};

// 16640 is 16384 + 256, the largest body a TLS 1.3 record may declare. One byte more is refused,
// on a clear connection too.
TEST(TlsRecord, RecordLengthLimit) {
  for (size_t length : {size_t{16640}, size_t{16641}}) {
    Fixture f(false);
    f.peer.queue(record(22, Bytes(length, 7)));
    uint8_t type = 0;
    size_t got = 0;
    const Status s = f.read(type, got);
    if (length == 16640) {
      ASSERT_TRUE(s) << f.error();
      EXPECT_EQ(got, length);
      EXPECT_EQ(type, 22);
    } else {
      EXPECT_EQ(s.code, ErrorCode::tls_error);
      EXPECT_EQ(f.error(), "tls: oversized record");
    }
  }
}

TEST(TlsRecord, ProtectedRecordsOpenAndStripPadding) {
  Fixture f(true);
  f.peer.chunk = 3;  // every read crosses piece boundaries
  // The inner plaintext is 4 data bytes, the type byte and 300 zeros, 305 in all, and the tag
  // makes it 321. The reader has to walk back over the zeros to find the type.
  f.peer.queue(sealed(f.server, 22, {'d', 'a', 't', 'a'}, 300));
  // An empty payload is still a valid record: its inner plaintext is the type byte alone.
  f.peer.queue(sealed(f.server, 23, {}));
  uint8_t type = 0;
  size_t length = 0;
  ASSERT_TRUE(f.read(type, length)) << f.error();
  EXPECT_EQ(type, 22);
  EXPECT_EQ(std::string(f.conn->plaintext, f.conn->plaintext + length), "data");
  ASSERT_TRUE(f.read(type, length)) << f.error();
  EXPECT_EQ(type, 23);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(f.conn->server_handshake_keys.sequence, 2u);
}

TEST(TlsRecord, MalformedProtectedRecords) {
  struct Case {
    const char* what;
    std::function<Bytes(TrafficKeys&)> make;
    const char* error;
    uint64_t sequence_after;  // an open that passed its tag counts
  } cases[] = {
      {"tag only",
       [](TrafficKeys& k) {
         // An empty inner plaintext: no content type at all.
         Bytes out = {0x17, 0x03, 0x03, 0x00, 0x10};
         // 5 header bytes and a 16-byte tag, with no ciphertext between them. The header is the
         // additional data, so the tag is genuine and the record fails after it has been opened.
         out.resize(21);
         uint8_t nonce[12];
         tls_record_nonce(k, nonce);
         gcm_seal(k.aes, 12, nonce, 5, out.data(), 0, nullptr, 0, out.data() + 5, 16, out.data() + 5);
         return out;
       },
       "tls: decrypted record has no content type", 1},
      {"all zeros inside",
       [](TrafficKeys& k) {
         // Type 0 after three zeros leaves four zero bytes, so the search for the last nonzero
         // byte finds nothing.
         return sealed(k, 0, {0, 0, 0});
       },
       "tls: decrypted record has no content type", 1},
      {"shorter than a tag", [](TrafficKeys&) { return record(23, Bytes(15, 1)); }, "tls: encrypted record too short",
       0},
      {"one bit flipped",
       [](TrafficKeys& k) {
         Bytes r = sealed(k, 23, {'x', 'y', 'z'});
         // Byte 6 is the second ciphertext byte, just behind the 5-byte header.
         r[6] ^= 0x10;
         return r;
       },
       "tls: record authentication failed (bad key/tag)", 0},
      {"cleartext handshake",
       [](TrafficKeys&) {
         return record(22, {8, 0, 0, 2, 0, 0});
       },
       "tls: unexpected encrypted record type", 0},
      {"cleartext alert",
       [](TrafficKeys&) {
         return record(21, {2, 40});
       },
       "tls: unexpected encrypted record type", 0},
  };
  // A new fixture for each case starts both sequences at 0, so sequence_after does not depend on
  // the cases before.
  for (const Case& c : cases) {
    Fixture f(true);
    f.peer.queue(c.make(f.server));
    uint8_t type = 0;
    size_t length = 0;
    const Status s = f.read(type, length);
    EXPECT_EQ(s.code, ErrorCode::tls_error) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
    EXPECT_EQ(f.conn->server_handshake_keys.sequence, c.sequence_after) << c.what;
  }
}

TEST(TlsRecord, TransportFailures) {
  {
    Fixture f(false);
    // Three of the five header bytes arrive, then the peer returns 0, which the reader takes as a
    // close.
    f.peer.queue({22, 3, 3});  // the peer closes inside a header
    uint8_t type;
    size_t length;
    EXPECT_FALSE(f.read(type, length));
    EXPECT_EQ(f.error(), "tls: server closed the connection");
  }
  {
    Fixture f(false);
    f.peer.fail_receive = true;
    uint8_t type;
    size_t length;
    EXPECT_FALSE(f.read(type, length));
    EXPECT_EQ(f.error(), "tls: socket receive failed");
  }
  {
    Fixture f(false);
    f.peer.fail_send = true;
    EXPECT_FALSE(tls_send_change_cipher_spec(*f.conn));
    EXPECT_EQ(f.error(), "tls: socket send failed");
    const uint8_t hello[3] = {1, 0, 0};
    EXPECT_FALSE(tls_send_plaintext_handshake(*f.conn, sizeof hello, hello));
  }
}

TEST(TlsRecord, SendsAreFramedAsTheWireExpects) {
  Fixture f(false);
  const uint8_t hello[4] = {1, 0, 0, 0};
  ASSERT_TRUE(tls_send_plaintext_handshake(*f.conn, sizeof hello, hello));
  ASSERT_TRUE(tls_send_change_cipher_spec(*f.conn));
  // Three sends: the handshake goes out as a header and then its body, change_cipher_spec as one
  // piece of six bytes. The hello's header carries version 3, 1 and the other 3, 3.
  ASSERT_EQ(f.peer.sent.size(), 3u);
  EXPECT_EQ(f.peer.sent[0], (Bytes{22, 3, 1, 0, 4}));
  EXPECT_EQ(f.peer.sent[1], Bytes(hello, hello + 4));
  EXPECT_EQ(f.peer.sent[2], (Bytes{20, 3, 3, 0, 1, 1}));
}

// The client's sealing and a reader with the same keys agree for every
// sequence number, and the nonce carries the sequence in its last 8 bytes.
TEST(TlsRecord, SequenceNumbersDriveTheNonce) {
  Fixture writer(false);
  // The same secret as the reader's handshake keys, so what these keys seal the reader can open.
  tls_derive_traffic_keys(kSecret, writer.conn->client_application_keys);
  TrafficKeys& keys = writer.conn->client_application_keys;
  uint8_t nonce[12];
  // 999 is 0x03E7: E7 is mixed into nonce byte 11 and 03 into byte 10. Byte 3 lies before the 8
  // sequence bytes and stays equal to the IV.
  keys.sequence = 999;
  tls_record_nonce(keys, nonce);
  EXPECT_EQ(nonce[11] ^ keys.iv[11], 999 & 0xff);
  EXPECT_EQ(nonce[10] ^ keys.iv[10], 999 >> 8);
  EXPECT_EQ(nonce[3], keys.iv[3]);
  keys.sequence = 0;

  Fixture reader(true);
  // A thousand records carry the sequence past 255 into its second byte. The last send is queued
  // as a whole record, so tls_send_protected has to hand over header, ciphertext and tag together.
  for (int i = 0; i < 1000; ++i) {
    const uint8_t payload[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    ASSERT_TRUE(tls_send_protected(*writer.conn, keys, 23, sizeof payload, payload));
    reader.peer.queue(writer.peer.sent.back());
  }
  EXPECT_EQ(keys.sequence, 1000u);
  for (int i = 0; i < 1000; ++i) {
    uint8_t type = 0;
    size_t length = 0;
    ASSERT_TRUE(reader.read(type, length)) << i << ": " << reader.error();
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(reader.conn->plaintext[0] | reader.conn->plaintext[1] << 8, i);
  }
}

TEST(TlsRecord, HandshakeRecordsGatherIntoTheFlight) {
  for (bool protect : {false, true}) {
    Fixture f(protect);
    auto wrap = [&](uint8_t type, const Bytes& body) {
      return protect ? sealed(f.server, type, body) : record(type, body);
    };
    // change_cipher_spec comes in the clear even on a protected connection. It is skipped and does
    // not advance the read sequence.
    f.peer.queue(record(20, {1}));
    f.peer.queue(wrap(22, {1, 2, 3}));
    f.peer.queue(record(20, {1}));
    f.peer.queue(wrap(22, {4, 5}));
    ASSERT_TRUE(tls_read_handshake_record(*f.conn)) << f.error();
    // The flight holds 1, 2, 3 with one byte unread. The next read moves that 3 to the front,
    // resets flight_pos and appends 4, 5.
    f.conn->flight_pos = 2;  // two bytes consumed
    ASSERT_TRUE(tls_read_handshake_record(*f.conn)) << f.error();
    EXPECT_EQ(f.conn->flight_pos, 0u);
    EXPECT_EQ(Bytes(f.conn->flight, f.conn->flight + f.conn->flight_end), (Bytes{3, 4, 5})) << protect;
  }
}

TEST(TlsRecord, HandshakeReadsRefuseOtherRecords) {
  struct Case {
    uint8_t type;
    const char* error;
  } cases[] = {{21, "tls: server sent an alert during the handshake"}, {23, "tls: expected a handshake record"}};
  for (const Case& c : cases) {
    Fixture f(true);
    f.peer.queue(sealed(f.server, c.type, {2, 40}));
    EXPECT_FALSE(tls_read_handshake_record(*f.conn));
    EXPECT_EQ(f.error(), c.error);
  }
  Fixture f(false);
  // 65436 bytes held and 101 more make 65537, one over what the flight may hold. flight_pos is 0,
  // so there is nothing to reclaim.
  f.conn->flight_end = 65536 - 100;
  f.peer.queue(record(22, Bytes(101, 0)));
  EXPECT_FALSE(tls_read_handshake_record(*f.conn));
  EXPECT_EQ(f.error(), "tls: handshake flight too large");
}

// A stream of data records of every size up to the largest, padded, empty
// and between post-handshake messages, read through buffers smaller than,
// exactly one short of, and larger than a record, with the transport
// handing out pieces of every size: the bytes come out whole and in order,
// and no read writes past the caller's buffer (each is its exact size).
TEST(TlsRecord, DataReadsDeliverTheStreamWhateverTheBufferAndPieces) {
  const size_t sizes[] = {1, 2, 99, 100, 101, 4000, 16383, 16384, 16384, 7, 16384, 12000, 3};
  for (const size_t capacity : {size_t{1}, size_t{100}, size_t{101}, size_t{16384}, size_t{16385}, size_t{65536}}) {
    for (const size_t chunk : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(capacity) + " byte reads, " + std::to_string(chunk) + " byte pieces");
      Fixture f(true);
      // Only the flag changes here; the records are still opened with the handshake keys the
      // fixture installed.
      f.conn->established = 1;
      f.peer.chunk = chunk;
      Bytes expected;
      uint32_t next = 0;
      for (int round = 0; round < 3; ++round) {
        for (const size_t size : sizes) {
          Bytes payload(size);
          // The counter runs on across payloads (3, then 10, 17, ...), so bytes lost or swapped at
          // a record boundary show up in the comparison.
          for (uint8_t& b : payload) b = static_cast<uint8_t>(next++ * 7 + 3);
          expected.insert(expected.end(), payload.begin(), payload.end());
          // Padding only where the record still fits its limit.
          f.peer.queue(sealed(f.server, 23, payload, size <= 16000 ? size % 5 * 60 : 0));
          if (size == 7) f.peer.queue(sealed(f.server, 22, {4, 0, 0, 1, 0}));  // a session ticket
          // An empty record must not end the stream: tls_read has to go on to the next one,
          // because a result of 0 means close_notify.
          if (size == 99) f.peer.queue(sealed(f.server, 23, {}));
          if (size == 2) f.peer.queue(record(20, {1}));
        }
      }
      f.peer.queue(sealed(f.server, 21, {1, 0}));  // close_notify
      Bytes got;
      for (;;) {
        std::vector<uint8_t> buffer(capacity);
        const int64_t n = tls_read(*f.conn, buffer.size(), buffer.data());
        ASSERT_GE(n, 0) << f.error();
        if (n == 0) break;
        ASSERT_LE(static_cast<size_t>(n), capacity);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      }
      EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    }
  }
}

// A record cut off by the peer, or one that fails its tag, after others
// that were read ahead with it: the ones before arrive, then the failure.
TEST(TlsRecord, DataReadsStopAtABrokenRecordAfterTheGoodOnes) {
  for (const bool cut : {true, false}) {
    Fixture f(true);
    f.conn->established = 1;
    f.peer.queue(sealed(f.server, 23, Bytes(500, 1)));
    f.peer.queue(sealed(f.server, 23, Bytes(600, 2)));
    Bytes last = sealed(f.server, 23, Bytes(700, 3));
    if (cut) {
      // 300 of the record's 722 bytes (5 + 700 + 1 + 16) remain, so the header promises more than
      // the peer delivers.
      last.resize(300);
    } else {
      last[40] ^= 1;
    }
    f.peer.queue(last);
    std::vector<uint8_t> buffer(65536);
    // The buffer could hold both good records, yet each call returns one record's data.
    EXPECT_EQ(tls_read(*f.conn, buffer.size(), buffer.data()), 500);
    EXPECT_EQ(buffer[499], 1);
    EXPECT_EQ(tls_read(*f.conn, buffer.size(), buffer.data()), 600);
    EXPECT_EQ(buffer[599], 2);
    EXPECT_EQ(tls_read(*f.conn, buffer.size(), buffer.data()), -static_cast<int64_t>(ErrorCode::tls_error));
    EXPECT_EQ(f.error(), cut ? std::string("tls: server closed the connection")
                             : std::string("tls: record authentication failed (bad key/tag)"));
  }
}

}  // namespace
}  // namespace zeq
