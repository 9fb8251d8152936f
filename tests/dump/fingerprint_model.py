# The table fingerprint, computed from a description of the bytes it feeds:
# columns [[type, name]], rows [[row number, [[state, hex] per stored cell]]]
# and pairs [[link column, owner row, target row]]. Prints it in decimal.
import json
import struct
import sys

POLY = 0xC96C5795D7870F42
TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ POLY if c & 1 else c >> 1
    TABLE.append(c)

MASK = (1 << 64) - 1


def feed(reg, data):
    for b in data:
        reg = TABLE[(reg ^ b) & 0xFF] ^ (reg >> 8)
    return reg


def main():
    d = json.load(open(sys.argv[1]))
    layout = feed(MASK, struct.pack("<H", len(d["columns"])))
    for t, name in d["columns"]:
        layout = feed(layout, bytes([t]) + name.encode())
    row_sum = 0
    for n, cells in d["rows"]:
        reg = feed(MASK, struct.pack("<Q", n))
        for state, hexbytes in cells:
            reg = feed(reg, bytes([state]) + bytes.fromhex(hexbytes))
        row_sum = (row_sum + (reg ^ MASK)) & MASK
    pair_sum = 0
    for e, owner, target in d["pairs"]:
        reg = feed(MASK, struct.pack("<HQQ", e, owner, target))
        pair_sum = (pair_sum + (reg ^ MASK)) & MASK
    layout = feed(layout, struct.pack("<QQQQ", len(d["rows"]), row_sum, len(d["pairs"]), pair_sum))
    print(layout ^ MASK)


main()
