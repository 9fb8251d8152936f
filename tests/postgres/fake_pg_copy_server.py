#!/usr/bin/env python3
"""A scripted Postgres server on 127.0.0.1 that answers the catalog queries
of an import for a table of two columns (a int4, b text) and then its binary
COPY, broken as the start-up's user name says:
  cut    300 tuples, then the connection closes
  fields 10 tuples, then one with a single field
  whole  1000 tuples and a proper end
  badtext  like whole, but the text of tuple 500 is not UTF-8 and that of
         tuple 501 is (two bytes for its last letter)
  scs_off  like whole, and the server reads backslashes in literals as escapes
Prints the listening port, then serves connections until idle for 30 s.
"""
import socket
import struct
import sys


def msg(kind, body=b""):
    return kind + struct.pack(">I", len(body) + 4) + body


def ready():
    return msg(b"Z", b"I")


def row_description(names):
    body = struct.pack(">h", len(names))
    for n in names:
        body += n.encode() + b"\0" + struct.pack(">IhIhih", 0, 0, 25, -1, -1, 0)
    return msg(b"T", body)


def data_row(values):
    body = struct.pack(">h", len(values))
    for v in values:
        body += struct.pack(">i", len(v)) + v.encode()
    return msg(b"D", body)


def tuple_bytes(i, user=""):
    text = ("value %d" % i).encode()
    if user == "badtext" and i == 500:
        text = b"bad \xff\xfe"
    if user == "badtext" and i == 501:
        text = "ok \u00e9".encode()
    return struct.pack(">hi", 2, 4) + struct.pack(">i", i) + struct.pack(">i", len(text)) + text


def exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(sock):
    length = struct.unpack(">I", exact(sock, 4))[0]
    body = exact(sock, length - 4)
    if struct.unpack(">I", body[:4])[0] == 80877103:
        sock.sendall(b"N")
        length = struct.unpack(">I", exact(sock, 4))[0]
        body = exact(sock, length - 4)
    fields = body[4:].split(b"\0")
    user = dict(zip(fields[0::2], fields[1::2])).get(b"user", b"").decode()
    sock.sendall(msg(b"R", struct.pack(">I", 0)) + msg(b"S", b"server_version\x0015.99 (fake)\0") +
                 msg(b"S", b"integer_datetimes\0on\0") +
                 (msg(b"S", b"standard_conforming_strings\0off\0") if user == "scs_off" else b"") +
                 msg(b"K", struct.pack(">ii", 1, 2)) + ready())
    while True:
        kind = exact(sock, 1)
        length = struct.unpack(">I", exact(sock, 4))[0]
        query = exact(sock, length - 4).rstrip(b"\0").decode()
        if kind == b"X":
            return
        if query.startswith("SELECT a.attname, a.atttypid"):
            sock.sendall(row_description(["attname", "atttypid", "atttypmod", "attnotnull", "format_type"]) +
                         data_row(["a", "23", "-1", "false", "integer"]) +
                         data_row(["b", "25", "-1", "false", "text"]) + msg(b"C", b"SELECT 2\0") + ready())
        elif query.startswith("SELECT c.reltuples"):
            sock.sendall(row_description(["reltuples"]) + data_row(["1000"]) + msg(b"C", b"SELECT 1\0") + ready())
        elif query.startswith("COPY"):
            out = msg(b"H", struct.pack(">bhhh", 1, 2, 1, 1))
            out += msg(b"d", b"PGCOPY\n\xff\r\n\0" + struct.pack(">ii", 0, 0))
            count = {"cut": 300, "fields": 10}.get(user, 1000)
            for i in range(1, count + 1):
                out += msg(b"d", tuple_bytes(i, user))
            if user == "cut":
                sock.sendall(out)
                raise EOFError
            if user == "fields":
                out += msg(b"d", struct.pack(">hi", 1, 1) + b"x")
            out += msg(b"d", struct.pack(">h", -1)) + msg(b"c") + msg(b"C", b"COPY %d\0" % count) + ready()
            sock.sendall(out)
        else:
            sock.sendall(row_description(["x"]) + msg(b"C", b"SELECT 0\0") + ready())


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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
        try:
            serve(sock)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            sock.close()


if __name__ == "__main__":
    main()
