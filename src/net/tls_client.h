// The TLS 1.3 client's three calls: open a connection over the caller's
// transport callbacks (running the whole handshake, with the verify-full
// checks when asked), then write and read application data.
//
// The caller owns an open connection and gives it back with
// tls_connection_release, which wipes every key, secret and plaintext buffer
// before the block returns to the network allocator. The server name and the
// caller's root certificate are borrowed until tls_client_open returns.
// Calls are synchronous and blocking on the caller's thread; one thread uses a
// connection at a time. No close_notify is sent: closing the transport is the
// caller's business.
//
// After a failed tls_read or tls_write the connection is only fit to be
// released; its error holds the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "net/tls_connection.h"

namespace zeq {

// verify_full 1: authenticate the server against ca (one DER certificate) or,
// with ca_length 0, the process-wide trusted roots. Null on failure with the
// reason in the error buffer (cut to capacity - 1 bytes and NUL-terminated;
// an empty text when even the connection could not be allocated).
TlsConnection* tls_client_open(TlsSendFn send, TlsReceiveFn receive, void* user, size_t server_name_length,
                               const uint8_t* server_name, uint8_t verify_full, size_t ca_length, const uint8_t* ca,
                               size_t error_capacity, char* error);

// Sends the bytes in records of at most 2^14 bytes; 0 bytes send nothing.
Status tls_write(TlsConnection& conn, size_t count, const uint8_t* bytes);

// Bytes delivered (at most one record's payload per call), 0 at the end of
// the stream (close_notify), or -50005. Empty data records, change_cipher_spec
// and post-handshake handshake messages are read past. A record that fits the
// buffer whole is opened in it, so bytes past those delivered may change.
int64_t tls_read(TlsConnection& conn, size_t capacity, uint8_t* buffer);

// Wipes and frees a connection from tls_client_open; nothing for null.
void tls_connection_release(TlsConnection* conn);

}  // namespace zeq
