#!/usr/bin/env python3
"""A scripted Postgres server on 127.0.0.1 for what a real server will not
send. The user name of the start-up packet picks how the start-up goes; the
text of each query picks its answer.

Usage: fake_pg_server.py [--tls CERT KEY]
Prints the listening port on the first line, then serves connections one
after another until it has been idle for 30 seconds. After each connection it
prints one line: "client sent: " and the type bytes of every message the
client sent after its start-up packet, then " password=" and the cleartext
password when one came.
"""
import base64
import hashlib
import hmac
import socket
import ssl
import struct
import sys

RFC_SALT = "W22ZaJ0SNY7soEsUEjb6gQ=="
RFC_SERVER_PART = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"
PASSWORD = "pencil"


def msg(kind, body=b""):
    return kind + struct.pack(">I", len(body) + 4) + body


def auth(code, data=b""):
    return msg(b"R", struct.pack(">I", code) + data)


def param(name, value):
    return msg(b"S", name.encode() + b"\0" + value.encode() + b"\0")


def error(sqlstate, text):
    return msg(b"E", b"SERROR\0C" + sqlstate.encode() + b"\0M" + text.encode() + b"\0\0")


def ready():
    return msg(b"Z", b"I")


def row_description(names, oid=25):
    body = struct.pack(">h", len(names))
    for n in names:
        body += n.encode() + b"\0" + struct.pack(">IhIhih", 0, 0, oid, -1, -1, 0)
    return msg(b"T", body)


def data_row(values):
    body = struct.pack(">h", len(values))
    for v in values:
        if v is None:
            body += struct.pack(">i", -1)
        else:
            body += struct.pack(">i", len(v)) + v.encode()
    return msg(b"D", body)


def welcome(extra=b""):
    return (auth(0) + param("server_version", "15.99 (fake)") + param("integer_datetimes", "on") + extra +
            msg(b"K", struct.pack(">ii", 4242, 77)) + ready())


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.sent = ""
        self.password = None

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def message(self):
        kind = self.exact(1)
        length = struct.unpack(">I", self.exact(4))[0]
        body = self.exact(length - 4)
        self.sent += kind.decode("latin-1")
        return kind, body

    def send(self, data):
        self.sock.sendall(data)


def scram(conn, user):
    kind, body = conn.message()
    mech, rest = body.split(b"\0", 1)
    assert mech == b"SCRAM-SHA-256", mech
    length = struct.unpack(">i", rest[:4])[0]
    first = rest[4:4 + length].decode()
    assert first.startswith("n,,n=,r="), first
    client_nonce = first[len("n,,n=,r="):]
    first_bare = first[3:]
    nonce = client_nonce + RFC_SERVER_PART
    salt, iterations = RFC_SALT, "4096"
    if user == "scram_badnonce":
        nonce = "x" + nonce
    if user == "scram_samenonce":
        nonce = client_nonce
    if user == "scram_nonce968":
        nonce = client_nonce + "a" * (968 - len(client_nonce))
    if user == "scram_nonce969":
        nonce = client_nonce + "a" * (969 - len(client_nonce))
    if user == "scram_iter0":
        iterations = "0"
    if user == "scram_iterbig":
        iterations = "16000001"
    if user == "scram_iter10":
        iterations = "0000004096"
    if user == "scram_badsalt":
        salt = "W22ZaJ0SNY7soEsUEjb6gQ="
    server_first = "r=%s,s=%s,i=%s" % (nonce, salt, iterations)
    if user == "scram_order":
        server_first = "i=%s,r=%s,s=%s" % (iterations, nonce, salt)
    if user == "scram_oversize":
        server_first += ",x=" + "y" * 1100
    if user == "scram_error":
        conn.send(error("28P01", 'password authentication failed for user "%s"' % user))
        return
    conn.send(auth(11, server_first.encode()))
    kind, body = conn.message()
    final = body.decode()
    without_proof, proof = final.rsplit(",p=", 1)
    auth_message = ",".join([first_bare, server_first, without_proof]).encode()
    salted = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), base64.b64decode(RFC_SALT), 4096)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    stored = hashlib.sha256(client_key).digest()
    signature = hmac.new(stored, auth_message, hashlib.sha256).digest()
    expected = bytes(a ^ b for a, b in zip(client_key, signature))
    fits = user != "scram_nonce968" or len(final) == 1024
    if base64.b64decode(proof) != expected or without_proof != "c=biws,r=" + nonce or not fits:
        conn.send(error("28P01", 'password authentication failed for user "%s"' % user))
        return
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    server_signature = hmac.new(server_key, auth_message, hashlib.sha256).digest()
    if user == "scram_badsig":
        server_signature = bytes([server_signature[0] ^ 1]) + server_signature[1:]
    if user == "scram_short":
        server_signature = server_signature[:31]
    final_text = "v=" + base64.b64encode(server_signature).decode()
    if user == "scram_final_e":
        final_text = "e=invalid-proof"
    conn.send(auth(12, final_text.encode()))
    conn.send(welcome())


def startup(conn, user):
    if user.startswith("scram"):
        conn.send(auth(10, b"SCRAM-SHA-256\0\0"))
        scram(conn, user)
    elif user == "md5":
        conn.send(auth(5, b"salt"))
    elif user == "plus_only":
        conn.send(auth(10, b"SCRAM-SHA-256-PLUS\0\0"))
    elif user == "sasl_unended":
        conn.send(auth(10, b"SCRAM-SHA-1\0SCRAM-SHA-256-PLUS\0"))
    elif user == "sasl_runaway":
        conn.send(auth(10, b"SCRAM-SHA"))
    elif user == "cleartext":
        conn.send(auth(3))
        kind, body = conn.message()
        if kind == b"p":
            conn.password = body.rstrip(b"\0").decode()
            conn.send(welcome())
    elif user == "unknown_auth":
        conn.send(auth(7))
    elif user == "auth_short":
        conn.send(msg(b"R", b"\0\0"))
    elif user == "idt_off":
        conn.send(param("integer_datetimes", "off") + auth(0) + ready())
    elif user == "idt_capital":
        conn.send(auth(0) + param("integer_datetimes", "On") + ready())
    elif user == "key6":
        conn.send(auth(0) + msg(b"K", struct.pack(">ih", 99, 5)) + ready())
    elif user == "bad_password":
        conn.send(error("28P01", 'password authentication failed for user "bad_password"'))
    elif user == "no_database":
        conn.send(error("3D000", 'database "nope" does not exist'))
    elif user == "unexpected":
        conn.send(auth(0) + data_row(["1"]))
    elif user == "cut":
        conn.send(auth(0) + b"S\0\0\0\x40server_ver")
        raise EOFError
    elif user == "scs_off":
        conn.send(welcome(param("standard_conforming_strings", "off")))
    else:
        conn.send(welcome())


def answer(conn, query):
    q = query
    if q == "rows":
        return row_description(["a", "b"]) + data_row(["1", "x"]) + data_row(["2", None]) + msg(b"C", b"SELECT 2\0")
    if q == "none":
        return row_description(["a"]) + msg(b"C", b"SELECT 0\0")
    if q == "err":
        return msg(b"N", b"SNOTICE\0Mhello\0\0") + error("42P01", 'relation "t" does not exist')
    if q == "errs":
        return error("22P02", "invalid input syntax") + error("42P01", "second")
    if q == "early":
        return data_row(["dropped"]) + row_description(["a"]) + data_row(["kept"]) + msg(b"C", b"SELECT 1\0")
    if q == "wide80":
        return row_description(["c%d" % i for i in range(80)]) + data_row([str(i) for i in range(80)])
    if q == "wide81":
        return row_description(["c"]) + data_row([str(i) for i in range(81)]) + data_row(["after"])
    if q == "desc81":
        return row_description(["c%d" % i for i in range(81)]) + data_row(["x"])
    if q == "stop":
        return row_description(["a"]) + data_row(["1"]) + data_row(["2"]) + data_row(["3"])
    if q == "badrow":
        return row_description(["a"]) + msg(b"D", struct.pack(">hi", 1, 50) + b"short")
    if q == "weird":
        return msg(b"x", b"??") + error("42P01", "after the weird one")
    if q == "empty_query":
        return msg(b"I")
    if q == "badE":
        return msg(b"E", b"SERROR\0C42P01\0Mno closing zero\0")
    if q == "unended_field":
        return msg(b"E", b"SERROR\0C42P01\0Mruns off")
    if q == "scs_off_now":
        return param("standard_conforming_strings", "off") + msg(b"C", b"SET\0")
    if q == "len3":
        return b"Z\0\0\0\x03"
    if q == "len4":
        return msg(b"C") + ready()
    if q == "oversize":
        return b"D" + struct.pack(">I", (1 << 30) + 1)
    if q == "big_claim":
        return b"D" + struct.pack(">I", 1 << 30) + b"abc"
    if q == "trunc":
        return b"D" + struct.pack(">I", 100) + b"0123456789"
    if q == "big":
        value = "v" * 200000
        return row_description(["a"]) + data_row([value]) + msg(b"C", b"SELECT 1\0")
    return msg(b"C", b"SELECT 0\0")


def serve(conn, tls_context):
    length = struct.unpack(">I", conn.exact(4))[0]
    body = conn.exact(length - 4)
    code = struct.unpack(">I", body[:4])[0]
    if code == 80877103:
        if tls_context is None:
            conn.send(b"N")
            return
        conn.send(b"S")
        try:
            conn.sock = tls_context.wrap_socket(conn.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print("tls failed: %s" % e, file=sys.stderr)
            return
        length = struct.unpack(">I", conn.exact(4))[0]
        body = conn.exact(length - 4)
        code = struct.unpack(">I", body[:4])[0]
    assert code == 196608, code
    fields = body[4:].split(b"\0")
    pairs = dict(zip(fields[0::2], fields[1::2]))
    user = pairs.get(b"user", b"").decode("utf-8", "replace")
    conn.sent = ""
    startup(conn, user)
    while True:
        kind, body = conn.message()
        if kind == b"X":
            return
        if kind == b"Q":
            query = body.rstrip(b"\0").decode("utf-8", "replace")
            reply = answer(conn, query)
            conn.send(reply)
            if query in ("len3", "oversize", "big_claim", "trunc"):
                return
            if not reply.endswith(ready()) and query != "len4":
                conn.send(ready())


def main():
    tls_context = None
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.minimum_version = ssl.TLSVersion.TLSv1_3
        tls_context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    while True:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            return
        sock.settimeout(20)
        conn = Conn(sock)
        try:
            serve(conn, tls_context)
        except (EOFError, OSError, ssl.SSLError, AssertionError, ValueError) as e:
            print("connection ended: %r" % e, file=sys.stderr)
        finally:
            line = "client sent: " + conn.sent
            if conn.password is not None:
                line += " password=" + conn.password
            print(line, flush=True)
            try:
                sock.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
