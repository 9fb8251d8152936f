#!/usr/bin/env python3
"""An independent reader of the binary dump format, written from its byte
layout with struct alone. Prints the dump as JSON: header, every table's
definition, rows (each cell as the hex of its marker and value bytes) and
pairs. Exits 1 with a message when the bytes do not parse."""
import json
import struct
import sys

FIXED = {1: 8, 3: 1, 8: 4, 9: 3, 10: 7, 11: 9, 12: 11, 13: 16, 15: 8192, 16: 8192, 17: 16384}
PREFIXED = {4, 5, 6, 7, 14}


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Short("short at %d (wanted %d)" % (self.pos, n))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def name(self):
        n = self.u16()
        return self.take(n).decode("utf-8")


def crc64_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ (0xC96C5795D7870F42 if crc & 1 else 0)
        table.append(crc)
    return table


CRC64_TABLE = crc64_table()


def crc64(data):
    """CRC-64/XZ from its reflected polynomial 0x42F0E1EBA9EA3693."""
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc = CRC64_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def column_attrs(block):
    return {"flags": block[0], "decimals": block[1], "tag": text(block[10:26]), "comment": text(block[26:282])}


def table_attrs(block):
    source_id, next_id = struct.unpack_from("<HQ", block, 0)
    n = block[588]
    return {
        "source_id": source_id,
        "next_id": next_id,
        "reserved": [text(block[10 + 64 * i:74 + 64 * i]) for i in range(4)],
        "sort_column": text(block[266:330]),
        "sort_descending": block[330],
        "comment": text(block[331:587]),
        "colour": block[587],
        "category": block[589:589 + n].decode("utf-8"),
        "category_order": struct.unpack_from("<H", block, 637)[0],
        "category_bytes_zero": block[588:639] == bytes(51),
    }


def parse(data):
    r = Reader(data)
    magic, version, flags, zone, count = struct.unpack("<4sHHhH", r.take(12))
    if magic != b"ZQDB":
        raise ValueError("magic %r" % magic)
    out = {"version": version, "flags": flags, "zone": zone, "tables": []}
    for _ in range(count):
        t = {"name": r.name(), "id_rule": r.u8(), "system": r.u8(), "columns": [], "links": []}
        for _ in range(r.u16()):
            c = {"type": r.u8(), "name": r.name()}
            c.update(column_attrs(r.take(282)))
            t["columns"].append(c)
        for _ in range(r.u16()):
            link = {"name": r.name(), "target": r.name(), "max_links": r.u16()}
            link.update(column_attrs(r.take(282)))
            t["links"].append(link)
        t.update(table_attrs(r.take(639)))
        t["unique"] = [r.name() for _ in range(r.u8())]
        out["tables"].append(t)
    for t in out["tables"]:
        rows = []
        for _ in range(r.u32()):
            row = []
            for c in t["columns"]:
                start = r.pos
                marker = r.u8()
                if marker == 1:
                    if c["type"] in PREFIXED:
                        r.take(r.u16())
                    else:
                        r.take(FIXED[c["type"]])
                elif marker > 2:
                    raise ValueError("marker %d" % marker)
                row.append(data[start:r.pos].hex())
            rows.append(row)
        t["rows"] = rows
    for t in out["tables"]:
        t["pairs"] = []
        for _ in t["links"]:
            t["pairs"].append([[r.u64(), r.u64()] for _ in range(r.u32())])
    if version >= 2:
        # The end record: "ZQEN", the rows and pairs of all tables, and the
        # CRC-64/XZ of every byte before the CRC.
        magic, rows, pairs = struct.unpack("<4sQQ", r.take(20))
        crc = r.u64()
        out["end_ok"] = (magic == b"ZQEN" and crc == crc64(data[:r.pos - 8])
                         and rows == sum(len(t["rows"]) for t in out["tables"])
                         and pairs == sum(len(p) for t in out["tables"] for p in t["pairs"]))
    out["trailing"] = len(data) - r.pos
    out["size"] = len(data)
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        result = parse(data)
    except (Short, ValueError, UnicodeDecodeError, KeyError) as e:
        print("unparsable: %s" % e)
        return 1
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
