#!/usr/bin/env python3
"""A scripted TLS 1.3 server on 127.0.0.1 for what a real server will not
send: each scenario bends one step of an otherwise sound handshake.

Usage: fake_tls_server.py SCENARIO
Prints the listening port on the first line, serves one connection, then
prints "client finished ok" when the client's Finished verified and exits.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HRR_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()


def expand(secret, info, length):
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + bytes([len(context)]) + context
    return expand(secret, info, length)


def extract(salt, key):
    return hmac.new(salt, key, hashlib.sha256).digest()


def handshake_message(kind, body):
    return bytes([kind]) + struct.pack(">I", len(body))[1:] + body


class Keys:
    def __init__(self, secret):
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, (b"\0" * 4) + struct.pack(">Q", self.seq)))
        self.seq += 1
        return n

    def seal(self, inner_type, data, padding=0):
        inner = data + bytes([inner_type]) + b"\0" * padding
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\0")
        return inner[-1], inner[:-1]


class Conn:
    def __init__(self, sock):
        self.sock = sock

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_record(self):
        header = self.recv_exact(5)
        return header, self.recv_exact(struct.unpack(">H", header[3:5])[0])

    def send(self, data):
        self.sock.sendall(data)


def plain_record(kind, body):
    return bytes([kind]) + b"\x03\x03" + struct.pack(">H", len(body)) + body


def parse_client_hello(body):
    at = 2 + 32
    session = body[at + 1 : at + 1 + body[at]]
    at += 1 + body[at]
    at += 2 + struct.unpack(">H", body[at : at + 2])[0]
    at += 1 + body[at]
    end = at + 2 + struct.unpack(">H", body[at : at + 2])[0]
    at += 2
    shares = {}
    while at < end:
        kind, length = struct.unpack(">HH", body[at : at + 4])
        data = body[at + 4 : at + 4 + length]
        if kind == 0x33:
            p = 2
            while p < len(data):
                group, klen = struct.unpack(">HH", data[p : p + 4])
                shares[group] = data[p + 4 : p + 4 + klen]
                p += 4 + klen
        at += 4 + length
    return session, shares


def main():
    scenario = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.settimeout(30)
    c = Conn(sock)
    header, hello = c.read_record()
    transcript = hello
    session, shares = parse_client_hello(hello[4:])

    if scenario == "p256":
        group = 0x17
        private = ec.generate_private_key(ec.SECP256R1())
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), shares[0x17])
        shared = private.exchange(ec.ECDH(), peer)
        public = private.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
    else:
        group = 0x1D
        private = x25519.X25519PrivateKey.generate()
        shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(shares[0x1D]))
        public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    random = HRR_RANDOM if scenario == "hrr" else os.urandom(32)
    suite = 0x1302 if scenario == "wrong_suite" else 0x1301
    echo = bytes(32) if scenario == "session_id" else session
    extensions = struct.pack(">HHH", 0x2B, 2, 0x0304)
    extensions += struct.pack(">HHHH", 0x33, 4 + len(public), group, len(public)) + public
    body = b"\x03\x03" + random + bytes([len(echo)]) + echo + struct.pack(">HB", suite, 0)
    body += struct.pack(">H", len(extensions)) + extensions
    server_hello = handshake_message(2, body)
    transcript += server_hello
    if scenario == "split":
        c.send(plain_record(22, server_hello[:7]) + plain_record(20, b"\x01") + plain_record(22, server_hello[7:]))
    else:
        c.send(plain_record(22, server_hello))
    if scenario == "oversize":
        c.send(b"\x17\x03\x03\x41\x01" + bytes(16641))
        return

    early = extract(bytes(32), bytes(32))
    derived = expand_label(early, b"derived", hashlib.sha256(b"").digest(), 32)
    hs = extract(derived, shared)
    hello_hash = hashlib.sha256(transcript).digest()
    c_hs = expand_label(hs, b"c hs traffic", hello_hash, 32)
    s_hs = expand_label(hs, b"s hs traffic", hello_hash, 32)
    server_keys, client_keys = Keys(s_hs), Keys(c_hs)

    flight = []
    ee = handshake_message(8, b"\x00\x00")
    certificate = handshake_message(11, b"\x00" + b"\x00\x00\x00")
    verify = handshake_message(15, b"\x08\x04\x00\x00")
    order = {
        "ee_twice": [ee, ee],
        "cert_before_ee": [certificate, ee],
        "cv_without_cert": [ee, verify],
        "cert_twice": [ee, certificate, certificate, verify],
        "cv_twice": [ee, certificate, verify, verify],
        "cert_without_cv": [ee, certificate],
        "finished_first": [],
        "certificate_request": [ee, handshake_message(13, b"\x00\x00\x04\x00\x0d\x00\x00")],
        "with_certificate": [ee, certificate, verify],
    }.get(scenario, [ee])
    for m in order:
        transcript += m
        flight.append(m)
    finished_key = expand_label(s_hs, b"finished", b"", 32)
    verify_data = hmac.new(finished_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest()
    if scenario == "bad_finished":
        verify_data = bytes([verify_data[0] ^ 1]) + verify_data[1:]
    finished = handshake_message(20, verify_data)
    transcript += finished
    flight.append(finished)
    if scenario == "cleartext_after_keys":
        c.send(plain_record(22, b"".join(flight)))
    elif scenario == "split":
        # Finished split over two records, with padding and a CCS between.
        data = b"".join(flight)
        c.send(server_keys.seal(22, data[:-10], padding=300) + plain_record(20, b"\x01"))
        c.send(server_keys.seal(22, data[-10:]))
    else:
        c.send(server_keys.seal(22, b"".join(flight)))

    derived = expand_label(hs, b"derived", hashlib.sha256(b"").digest(), 32)
    master = extract(derived, bytes(32))
    finished_hash = hashlib.sha256(transcript).digest()
    c_ap = expand_label(master, b"c ap traffic", finished_hash, 32)
    s_ap = expand_label(master, b"s ap traffic", finished_hash, 32)

    header, body = c.read_record()
    if header[0] == 20:
        header, body = c.read_record()
    kind, message = client_keys.open(header, body)
    client_key = expand_label(c_hs, b"finished", b"", 32)
    expected = hmac.new(client_key, finished_hash, hashlib.sha256).digest()
    if kind != 22 or message != handshake_message(20, expected):
        print("client finished wrong", flush=True)
        return
    print("client finished ok", flush=True)

    app_server, app_client = Keys(s_ap), Keys(c_ap)
    if scenario == "key_update":
        c.send(app_server.seal(22, handshake_message(24, b"\x00")))
        app_server = Keys(expand_label(s_ap, b"traffic upd", b"", 32))
        c.send(app_server.seal(23, b"after update"))
    elif scenario == "ticket":
        ticket = struct.pack(">IIB", 300, 7, 1) + b"\x00" + struct.pack(">H", 4) + b"tick" + b"\x00\x00"
        c.send(app_server.seal(22, handshake_message(4, ticket)) + app_server.seal(23, b"after ticket"))
    elif scenario == "empty_data":
        c.send(app_server.seal(23, b"") + app_server.seal(23, b"after empty"))
    elif scenario == "odd_type":
        c.send(app_server.seal(24, b"heartbeat"))
    elif scenario == "alert":
        c.send(app_server.seal(21, b"\x02\x28"))
    elif scenario == "close_notify":
        c.send(app_server.seal(23, b"bye") + app_server.seal(21, b"\x01\x00"))
    elif scenario == "thousand":
        c.send(app_server.seal(23, bytes(range(250)) * 4))
    elif scenario == "bad_tag":
        record = bytearray(app_server.seal(23, b"tampered"))
        record[7] ^= 1
        c.send(bytes(record))
    else:
        # Echo each data record until the client goes away.
        try:
            while True:
                header, body = c.read_record()
                kind, data = app_client.open(header, body)
                if kind == 23:
                    c.send(app_server.seal(23, data))
        except EOFError:
            pass
    sock.shutdown(socket.SHUT_WR)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


if __name__ == "__main__":
    try:
        main()
    except (EOFError, ConnectionError, socket.timeout):
        pass
