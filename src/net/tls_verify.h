// Verify-full: the checks that authenticate a TLS server before any
// application data flows. They prove that the CertificateVerify signature was
// made with the leaf certificate's key over this handshake, that the leaf
// names the host asked for, that every certificate on the path is within its
// validity now, and that the path leads by signatures to a trusted root (the
// caller's own root certificate, or the process-wide set).
//
// The order of the checks decides which message a server with several faults
// gets: the messages' presence, the Certificate framing, each certificate's
// parse, the CertificateVerify scheme and signature, the roots, then the host
// name, validity and path. Every failure is 50005 with a message beginning
// "tls verify-full: " in the connection's error.
//
// Host names are matched against the leaf's DNS subjectAltNames only (never
// the subject's common name), and no IP-address subjectAltName is read: a
// host given as an IPv4 or IPv6 literal never verifies.
//
// Runs on the caller's thread; the chain lives on its stack and points into
// the connection's copy of the Certificate message.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "crypto/x509.h"
#include "net/tls_connection.h"

namespace zeq {

inline constexpr int kTlsMaxChain = 10;

// verify_chain results.
inline constexpr int kChainValid = 0;
inline constexpr int kChainHostMismatch = 1;
inline constexpr int kChainNoPath = 2;
inline constexpr int kChainOutOfValidity = 3;
inline constexpr int kChainBadSignature = 4;
inline constexpr int kChainUnsupported = 5;
inline constexpr int kChainNoCertificate = 6;

// The whole check over the kept Certificate and CertificateVerify of a
// connection, after its server Finished was checked.
Status tls_verify_server(TlsConnection& connection);

// The chain (leaf first, in message order) against the roots (DER slices),
// the host and the time (YYYYMMDDhhmmss, UTC): one of the kChain* results.
int verify_chain(int32_t count, const X509Certificate* chain, const X509Slice* roots, int32_t root_count,
                 uint64_t host_length, const uint8_t* host, int64_t now);

// One dNSName against a host: ASCII letters without regard to case, other
// bytes exactly; "*." followed by a name stands for exactly one left-most
// label, an asterisk anywhere else is an ordinary character.
bool host_name_matches(uint64_t name_length, const uint8_t* name, uint64_t host_length, const uint8_t* host);

// Whether the host is an address literal: it holds a colon, or only digits
// and dots.
bool host_is_ip_literal(uint64_t host_length, const uint8_t* host);

// The current UTC time as YYYYMMDDhhmmss.
int64_t tls_clock_now();

}  // namespace zeq
