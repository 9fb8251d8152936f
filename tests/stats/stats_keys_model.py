# An independent model of the statistics' encodings: order keys, text keys,
# quantile prefixes, XXH64, folded-text hashes and split-block Bloom filters.
# Reads one case a line (tab-separated, bytes as hex) and prints the answer.
import decimal
import struct
import sys

M64 = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                      0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
SALT = [0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d, 0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31]


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def rnd(acc, lane):
    return (rotl((acc + lane * P2) & M64, 31) * P1) & M64


def xxh64(data):
    n = len(data)
    i = 0
    if n >= 32:
        v = [(P1 + P2) & M64, P2, 0, (-P1) & M64]
        while n - i >= 32:
            for k in range(4):
                v[k] = rnd(v[k], struct.unpack_from('<Q', data, i + 8 * k)[0])
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M64
        for k in range(4):
            h = ((h ^ rnd(0, v[k])) * P1 + P4) & M64
    else:
        h = P5
    h = (h + n) & M64
    while n - i >= 8:
        h ^= rnd(0, struct.unpack_from('<Q', data, i)[0])
        h = (rotl(h, 27) * P1 + P4) & M64
        i += 8
    if n - i >= 4:
        h ^= (struct.unpack_from('<I', data, i)[0] * P1) & M64
        h = (rotl(h, 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h ^= (data[i] * P5) & M64
        h = (rotl(h, 11) * P1) & M64
        i += 1
    h ^= h >> 33
    h = (h * P2) & M64
    h ^= h >> 29
    h = (h * P3) & M64
    h ^= h >> 32
    return h


def decode_lenient(b):
    """Characters of UTF-8 bytes; a byte that starts no complete sequence is Latin-1."""
    out, i = [], 0
    while i < len(b):
        c = b[i]
        need = 1 if 0xC0 <= c < 0xE0 else 2 if 0xE0 <= c < 0xF0 else 3 if 0xF0 <= c < 0xF8 else 0
        if need and i + need < len(b) + 0 and all(0x80 <= x < 0xC0 for x in b[i + 1:i + 1 + need]) \
                and len(b[i + 1:i + 1 + need]) == need:
            cp = c & (0x3F >> need)
            for x in b[i + 1:i + 1 + need]:
                cp = (cp << 6) | (x & 0x3F)
            out.append(cp)
            i += need + 1
        else:
            out.append(c)
            i += 1
    return out


def fold(b):
    if all(x < 0x80 for x in b):
        return bytes(x + 32 if 65 <= x <= 90 else x for x in b)
    # The cases use letters whose simple case folding is their lower case.
    return ''.join(chr(cp).lower() for cp in decode_lenient(b)).encode('utf-8', 'surrogatepass')


def text_key(b, bigrams):
    f = fold(b)
    if len(f) > 1544:
        return None
    hi = int.from_bytes(f[0:8].ljust(8, b'\0'), 'big')
    lo = int.from_bytes(f[8:16].ljust(8, b'\0'), 'big')
    suffix = int.from_bytes(f[::-1][0:8].ljust(8, b'\0'), 'big')
    bits = bytearray(32)
    if bigrams:
        for x, y in zip(f, f[1:]):
            bits[((y - 125 * x) % 256) >> 3] |= 1 << ((3 * x + y) % 8)
    return '%016x %016x %016x %d %s' % (hi, lo, suffix, min(len(f), 65535), bits.hex())


def quantile(b):
    if not b:
        return 0
    head = b[:8]
    if all(x < 0x80 for x in head):
        return int.from_bytes(fold(head).ljust(8, b'\0'), 'big')
    return int(text_key(b[:64], False).split()[0], 16)


def double_key(d):
    if d == 0.0:
        d = 0.0
    bits = struct.unpack('<Q', struct.pack('<d', d))[0]
    return bits | (1 << 63) if bits >> 63 == 0 else (~bits) & M64


def moment_key(day, h, mi, s):
    return ((((day & 0xFFFFFFFF) ^ 0x80000000) * 86400 + h * 3600 + mi * 60 + s) << 15) & M64


def sbbf_insert(blocks, n, h):
    b = (n * (h >> 32)) >> 32
    key = h & 0xFFFFFFFF
    for i in range(8):
        bit = ((key * SALT[i]) & 0xFFFFFFFF) >> 27
        off = 32 * b + 4 * i
        w = struct.unpack_from('<I', blocks, off)[0] | (1 << bit)
        struct.pack_into('<I', blocks, off, w)


def sbbf_contains(blocks, n, h):
    b = (n * (h >> 32)) >> 32
    key = h & 0xFFFFFFFF
    for i in range(8):
        bit = ((key * SALT[i]) & 0xFFFFFFFF) >> 27
        if not (struct.unpack_from('<I', blocks, 32 * b + 4 * i)[0] >> bit) & 1:
            return False
    return True


def answer(f):
    kind = f[0]
    if kind == 'number':
        sign, coeff, exp = int(f[1]), int(f[2]), int(f[3])
        d = float(decimal.Decimal((sign, tuple(int(c) for c in str(coeff)), exp)))
        return '%016x' % double_key(d)
    if kind == 'rowid':
        return '%016x' % double_key(float(int(f[1])))
    if kind == 'date':
        return '%016x' % (((int(f[1]) & 0xFFFFFFFF) ^ 0x80000000))
    if kind == 'time':
        h, mi, s = map(int, f[1:4])
        return '%016x' % ((h << 12) | (mi << 6) | s)
    if kind == 'datetime':
        return '%016x' % moment_key(*map(int, f[1:5]))
    if kind == 'datetime_ms':
        return '%016x' % (moment_key(*map(int, f[1:5])) | ((int(f[5]) << 5) & 0x7FE0))
    if kind == 'datetime_ns':
        return '%016x' % (moment_key(*map(int, f[1:5])) | ((int(f[5]) >> 15) & 0x7FFF))
    if kind == 'keyhash':
        return '%016x' % xxh64(struct.pack('<Q', int(f[1], 16)))
    if kind == 'xxh64':
        return '%016x' % xxh64(bytes.fromhex(f[1]) if len(f) > 1 else b'')
    if kind == 'sbbf':
        n = int(f[1])
        inserted = [int(x, 16) for x in f[2].split(',')]
        probes = [int(x, 16) for x in f[3].split(',')]
        blocks = bytearray(32 * n)
        for h in inserted:
            sbbf_insert(blocks, n, h)
        return blocks.hex() + ' ' + ''.join('1' if sbbf_contains(blocks, n, h) else '0' for h in probes)
    b = bytes.fromhex(f[1]) if len(f) > 1 else b''
    if kind == 'textkey':
        return text_key(b, f[2] == '1') if len(f) > 2 else text_key(b'', False)
    if kind == 'quantile':
        return '%016x' % quantile(b)
    if kind == 'texthash':
        return '%016x' % xxh64(fold(b))
    raise SystemExit('unknown case ' + kind)


with open(sys.argv[1]) as cases:
    for line in cases:
        print(answer(line.rstrip('\n').split('\t')))
