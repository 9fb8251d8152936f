#!/usr/bin/python3
"""Writes tests/data/decimal64_cases.txt, the oracle table of the Decimal64 tests.

Run from the repository root:  /usr/bin/python3 tools/gen_decimal_cases.py
The output is committed; neither the build nor the tests run this script.

Expected results come from Python's decimal module (a decimal64 context:
precision 16, half to even, Emin -383, Emax 384, clamp 1) and from Python's
correctly rounded float printing and parsing. Where the engine's rules are not
the IEEE context's, the script applies the engine's rule and says so:

- a zero result is the signed zero with exponent 0, whatever exponent the
  context would keep;
- comparison is a total order: -inf < numbers < +inf < NaN, all NaNs equal,
  all zeros equal;
- the canonical text never uses exponent notation and drops trailing fraction
  zeros; the fixed text drops the sign of a value that rounds to zero;
- a double becomes the decimal of the fewest digits (at most 16) whose
  correctly rounded text reads back exactly, found by bisection over the
  precision, its coefficient padded to 16 digits; no such text gives the
  16-digit rounding; -0.0 gives +0;
- every zero becomes +0.0 as a double, NaN the quiet NaN 0x7FF8000000000000.

Values are written as "nan", "inf", "-inf" or [-]<coefficient>e<exponent>
with the exponent unbiased, so that the table holds values, not bit words.

Lines (fields separated by one space):
  round <sign> <biased exponent> <128-bit coefficient> <value>
  parts <sign> <coefficient> <exponent> <value>
  fmt <value> <text>
  fixed <value> <decimals> <text>
  cmp <value> <value> <-1|0|1>
  int <value> <integer|false>
  todbl <value> <double bits, hex>
  fromdbl <double bits, hex> <value> <double bits of the value, hex>
"""

import decimal
import math
import os
import random
import struct
import sys
from decimal import Decimal

SEED = 20240611
ROUND_CASES = 1500
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "decimal64_cases.txt")

CTX = decimal.Context(prec=16, rounding=decimal.ROUND_HALF_EVEN, Emin=-383, Emax=384, clamp=1, traps=[])
# Wide enough to hold any decimal64 value exactly (for quantize and compares).
EXACT = decimal.Context(prec=2000, rounding=decimal.ROUND_HALF_EVEN, Emin=-10**6, Emax=10**6, traps=[])
QUIET_NAN_BITS = 0x7FF8000000000000
MAX_COEFF = 10**16 - 1

rng = random.Random(SEED)
lines = []


def dec_of(sign, coeff, exp):
    return Decimal((sign, tuple(int(c) for c in str(coeff)), exp))


def token(d):
    """Value token of a Decimal already in decimal64 range (the engine's zero rule)."""
    if d.is_nan():
        return "nan"
    if d.is_infinite():
        return "-inf" if d.is_signed() else "inf"
    sign, digits, exp = d.as_tuple()
    coeff = int("".join(map(str, digits)))
    if coeff == 0:
        return ("-" if sign else "") + "0e0"
    return "%s%de%d" % ("-" if sign else "", coeff, exp)


def parse_token(t):
    if t in ("nan", "inf", "-inf"):
        return Decimal(t.replace("nan", "NaN").replace("inf", "Infinity"))
    c, e = t.split("e")
    sign = 1 if c.startswith("-") else 0
    return dec_of(sign, int(c.lstrip("-")), int(e))


def encode_round(sign, biased, coeff):
    d = CTX.create_decimal(dec_of(sign, coeff, biased - 398))
    return token(d)


def canon_text(d):
    if d.is_nan():
        return "nan"
    if d.is_infinite():
        return "-inf" if d.is_signed() else "inf"
    if d.is_zero():
        return "0"
    s = format(d, "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def fixed_text(d, decimals):
    if d.is_nan() or d.is_infinite():
        return canon_text(d)
    places = min(max(decimals, 0), 16)
    q = d.quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_EVEN, context=EXACT)
    s = format(q, "f")
    if q.is_zero():
        s = s.lstrip("-")
    return s


def order(a, b):
    """The engine's total order of two value tokens' Decimals."""
    if a.is_nan() or b.is_nan():
        return (a.is_nan() > b.is_nan()) - (a.is_nan() < b.is_nan())
    c = EXACT.compare(a, b)
    return int(c)


def to_int(d):
    if d.is_nan() or d.is_infinite():
        return "false"
    if d != d.to_integral_value(context=EXACT):
        return "false"
    v = int(d)
    if v < -(2**63) or v > 2**63 - 1:
        return "false"
    return str(v)


def dbl_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bits_dbl(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def to_double_bits(d):
    if d.is_nan():
        return QUIET_NAN_BITS
    if d.is_zero():
        return 0
    return dbl_bits(float(d))


repr_disagreements = 0


def from_double(x):
    """The engine's rule, with Python's correctly rounded printing and parsing."""
    global repr_disagreements
    if math.isnan(x):
        return Decimal("NaN")
    sign = 1 if math.copysign(1.0, x) < 0 else 0
    if math.isinf(x):
        return Decimal("-Infinity" if sign else "Infinity")
    if x == 0.0:
        return Decimal(0)
    a = abs(x)
    lo, hi = 0, 15
    while lo < hi:
        mid = (lo + hi) // 2
        if float("%.*e" % (mid, a)) == a:
            hi = mid
        else:
            lo = mid + 1
    text = "%.*e" % (lo, a)
    mantissa, x10 = text.split("e")
    digits = mantissa.replace(".", "")
    # Cross-checks: the printed digits are the exact binary value rounded half
    # to even (Decimal(float) is exact), and repr finds no shorter read-back.
    exact = decimal.Context(prec=lo + 1, rounding=decimal.ROUND_HALF_EVEN).plus(Decimal(a))
    assert exact == Decimal(text), (x, text, exact)
    shortest = Decimal(repr(a)).normalize(EXACT)
    if len(shortest.as_tuple().digits) != len(Decimal(text).normalize(EXACT).as_tuple().digits) and lo < 15:
        repr_disagreements += 1
    coeff = int(digits) * 10 ** (16 - len(digits))
    return dec_of(sign, coeff, int(x10) - 15)


def exact_input(t):
    """Input values must be words as they stand: 16 digits, exponent in range."""
    if t in ("nan", "inf", "-inf"):
        return
    c, e = t.split("e")
    assert len(c.lstrip("-")) <= 16 and -398 <= int(e) <= 369, t


def emit(*fields):
    if fields[0] in ("fmt", "fixed", "int", "todbl"):
        exact_input(fields[1])
    elif fields[0] == "cmp":
        exact_input(fields[1])
        exact_input(fields[2])
    lines.append(" ".join(str(f) for f in fields))


# ---- Rounding of wide coefficients ------------------------------------------------


def random_coeff(max_bits=128):
    bits = rng.randint(1, max_bits)
    return rng.getrandbits(bits) | (1 << (bits - 1))


def ndigits(n):
    return len(str(n))


def round_case(sign, biased, coeff):
    emit("round", sign, biased, coeff, encode_round(sign, biased, coeff))


# The engine's own examples.
round_case(0, 770, 5)
round_case(0, 768, 10**15)
round_case(0, 398 + 370, 10**15)
round_case(0, -1, 15)
round_case(0, -2, 9)
round_case(0, 397, 99999999999999995)
round_case(1, 0, 0)
round_case(0, 2**31 - 1, 0)
round_case(1, -(2**31), 2**128 - 1)
round_case(0, 2**31 - 1, 1)
round_case(0, 2**31 - 1, 2**128 - 1)
round_case(1, -(2**31), 1)

count = 0
while count < ROUND_CASES:
    sign = rng.randint(0, 1)
    kind = rng.randrange(9)
    if kind == 0:  # anywhere in range
        coeff = random_coeff()
        biased = rng.randint(-40, 800)
    elif kind == 1:  # near the top: adjusted exponents 382..386
        coeff = random_coeff()
        biased = rng.randint(382, 386) - ndigits(coeff) + 1 + 398
    elif kind == 2:  # near the bottom: subnormal rounding and underflow to zero
        coeff = random_coeff(rng.choice([8, 20, 54, 64, 128]))
        biased = rng.randint(-402, -380) - ndigits(coeff) + 1 + 398
    elif kind == 3:  # exact ties at the cut and their neighbours
        keep = rng.randint(1, 16)
        drop = rng.randint(1, 22)
        q = rng.randint(10 ** (keep - 1), 10**keep - 1)
        coeff = q * 10**drop + 5 * 10 ** (drop - 1) + rng.choice([-1, 0, 0, 1])
        # 16 kept digits: cut by the precision; fewer: cut by the exponent floor.
        biased = rng.randint(0, 700) if keep == 16 else -drop
    elif kind == 4:  # carries: nines that round up to the next power of ten
        nines = rng.randint(16, 30)
        coeff = 10**nines - rng.randint(1, 5 * 10 ** max(0, nines - 17))
        biased = rng.choice([rng.randint(0, 700), 767 - (nines - 16), 768 - (nines - 16), rng.randint(-20, 2)])
    elif kind == 5:  # one rounding, not two: more than 16 digits cut below exponent 0
        keep = rng.randint(1, 15)
        extra = rng.randint(1, 6)
        q = rng.randint(10 ** (keep - 1), 10**keep - 1)
        tail_digits = 16 - keep + extra
        half = 5 * 10 ** (tail_digits - 1)
        # Just below a tie, where cutting `extra` digits first would make one.
        tail = rng.choice([half - rng.randint(1, 5 * 10 ** (extra - 1)), half, half + rng.randint(1, 9),
                           rng.randint(0, 10**tail_digits - 1)])
        coeff = q * 10**tail_digits + tail
        biased = -tail_digits
    elif kind == 6:  # short coefficients padded at the top
        coeff = rng.randint(1, 10**15)
        biased = rng.randint(760, 790)
    elif kind == 7:  # far outside the range
        coeff = random_coeff()
        biased = rng.choice([rng.randint(1100, 2**31 - 1), rng.randint(-(2**31), -1100)])
    else:  # ordinary 16-digit and shorter coefficients
        coeff = rng.randint(1, MAX_COEFF)
        biased = rng.randint(0, 767)
    if coeff <= 0 or coeff >= 2**128 or not -(2**31) <= biased < 2**31:
        continue
    round_case(sign, biased, coeff)
    count += 1

# ---- From parts -------------------------------------------------------------------

for sign, coeff, exp in [(0, 9999999999999999, 0), (0, 99999999999999995, -1), (3, 1, 0), (2, 1, 0),
                         (0, 2**64 - 1, 0), (1, 2**64 - 1, 369), (0, 1, 1100), (0, 1, 1101), (1, 1, -1100),
                         (1, 1, -1101), (0, 0, 5000), (1, 0, -5000), (0, 2**64 - 1, -1100), (0, 12345, -2**31),
                         (1, 12345, 2**31 - 1), (0, 5, -399), (0, 6, -399), (0, 2**53, 0), (0, 2**53 - 1, 0)]:
    d = CTX.create_decimal(dec_of(sign & 1, coeff, exp))
    if coeff != 0 and exp > 1100:
        assert d.is_infinite()
    if coeff != 0 and exp < -1100:
        assert d.is_zero()
    emit("parts", sign, coeff, exp, token(d))
for _ in range(200):
    sign = rng.randint(0, 1)
    coeff = rng.choice([rng.randint(0, 2**64 - 1), rng.randint(1, MAX_COEFF), rng.randint(1, 1000)])
    exp = rng.choice([rng.randint(-420, 400), rng.randint(-1200, 1200)])
    emit("parts", sign, coeff, exp, token(CTX.create_decimal(dec_of(sign, coeff, exp))))

# ---- Values for the text, order and conversion cases ------------------------------


def random_value():
    """A finite decimal64 value as (sign, coefficient, exponent), in many shapes."""
    sign = rng.randint(0, 1)
    kind = rng.randrange(8)
    if kind == 0:
        coeff = rng.randint(1, MAX_COEFF)
    elif kind == 1:
        coeff = rng.randint(2**53, MAX_COEFF)  # large form
    elif kind == 2:
        coeff = rng.randint(1, 999)
    elif kind == 3:
        coeff = rng.randint(1, 9999) * 10 ** rng.randint(0, 12)  # trailing zeros
    elif kind == 4:
        coeff = 0
    else:
        coeff = rng.randint(1, 10 ** rng.randint(1, 16) - 1)
    shape = rng.randrange(6)
    if shape == 0:
        exp = rng.randint(-398, 369)
    elif shape == 1:
        exp = rng.randint(-20, 5)
    elif shape == 2:
        exp = rng.randint(-398, -380)
    elif shape == 3:
        exp = rng.randint(360, 369)
    else:
        exp = rng.randint(-8, 3)
    return sign, coeff, exp


def value_token(v):
    sign, coeff, exp = v
    return "%s%de%d" % ("-" if sign else "", coeff, exp)


SPECIALS = ["nan", "inf", "-inf"]

# Canonical text.
fmt_values = [(0, 15, -1), (0, 150, -2), (0, 100, -2), (0, 1230, -1), (0, 1, -7), (1, 1, -1), (0, 1, 20),
              (1, 1, -398), (0, MAX_COEFF, 369), (1, MAX_COEFF, -398), (0, 0, 5), (1, 0, -3), (0, 2**53, -16),
              (0, 12345, 0), (1, 10**15, -15), (0, 1, 0)]
for t in SPECIALS:
    emit("fmt", t, canon_text(parse_token(t)))
for v in fmt_values:
    emit("fmt", value_token(v), canon_text(dec_of(*v)))
for _ in range(600):
    v = random_value()
    emit("fmt", value_token(v), canon_text(dec_of(*v)))

# Fixed decimals.
fixed_values = [((0, 125, -2), 1), ((0, 135, -2), 1), ((0, 25, -1), 0), ((0, 995, -3), 2), ((0, 999, -2), 1),
                ((1, 4, -2), 1), ((1, 0, 0), 2), ((0, 15, -1), 2), ((0, 1000, 0), 2), ((0, 5, -2), 1),
                ((0, 6, -2), 1), ((1, 5, -1), 0), ((1, 15, -1), 0), ((0, MAX_COEFF, 369), 16),
                ((1, 1, -398), 16), ((0, 5, -17), 16), ((0, 123, -1), -4), ((0, 123, -1), 40),
                ((0, 9999999999999995, -16), 15), ((0, 0, -10), 3), ((0, 0, 10), 0)]
for t in SPECIALS:
    emit("fixed", t, 2, fixed_text(parse_token(t), 2))
for v, places in fixed_values:
    emit("fixed", value_token(v), places, fixed_text(dec_of(*v), places))
for _ in range(600):
    sign, coeff, exp = random_value()
    if rng.random() < 0.6:
        exp = rng.randint(-20, 4)
    places = rng.choice([rng.randint(0, 16), rng.randint(0, 4), rng.randint(-3, 20)])
    if rng.random() < 0.3 and coeff:
        # A tie at the last kept place.
        cut = rng.randint(1, 6)
        coeff = (rng.randint(0, 10 ** (15 - cut) - 1) * 10 + 5) * 10 ** (cut - 1)
        exp = -(max(0, min(16, places)) + cut)
    v = (sign, coeff, exp)
    emit("fixed", value_token(v), places, fixed_text(dec_of(*v), places))

# Order.
cmp_pairs = [("nan", "inf"), ("inf", "nan"), ("nan", "nan"), ("nan", "-inf"), ("0e0", "-0e0"), ("10e-1", "1e0"),
             ("-2e0", "-10e0"), ("-inf", "-inf"), ("inf", "-inf"), ("0e5", "0e-300"), ("-0e0", "1e-398"),
             ("-1e-398", "0e0"), ("1e369", "inf"), ("-9999999999999999e369", "-inf"),
             ("9999999999999999e369", "1e369"), ("1e0", "1000000000000000e-15"),
             ("9007199254740992e0", "9007199254740991e0"), ("9007199254740993e-1", "9007199254740992e-1")]
for a, b in cmp_pairs:
    emit("cmp", a, b, order(parse_token(a), parse_token(b)))
for _ in range(600):
    kind = rng.randrange(5)
    a = random_value()
    if kind == 0:  # the same value under another exponent
        sign, coeff, exp = a
        if coeff:
            shift = rng.randint(0, 16 - ndigits(coeff))
            b = (sign, coeff * 10**shift, exp - shift)
            if b[2] < -398:
                b = a
        else:
            b = (rng.randint(0, 1), 0, rng.randint(-398, 369))
    elif kind == 1:  # neighbours
        sign, coeff, exp = a
        b = (sign, max(0, min(MAX_COEFF, coeff + rng.choice([-1, 1]))), exp)
        if rng.random() < 0.5 and b[1] * 10 <= MAX_COEFF and b[2] > -398:
            b = (b[0], b[1] * 10 + rng.choice([-1, 0, 1]) if b[1] else 0, b[2] - 1)
    elif kind == 2:  # same leading position, other exponent
        sign, coeff, exp = a
        b = (rng.choice([sign, sign, 1 - sign]), rng.randint(1, MAX_COEFF), exp + ndigits(coeff) - 16)
        if not -398 <= b[2] <= 369:
            b = a
    elif kind == 3:
        b = random_value()
    else:
        a_t, b_t = rng.choice(SPECIALS + ["0e0", "-0e0"]), value_token(random_value())
        if rng.random() < 0.5:
            a_t, b_t = b_t, a_t
        emit("cmp", a_t, b_t, order(parse_token(a_t), parse_token(b_t)))
        continue
    emit("cmp", value_token(a), value_token(b), order(dec_of(*a), dec_of(*b)))

# Whole numbers.
int_values = ["150e-2", "100e-2", "93e17", "-9e18", "9223372036854775e3", "-9223372036854775e3",
              "9223372036854776e3", "-9223372036854776e3", "1844674407370955e4", "1844674407370956e4", "-0e0", "0e300", "1e19", "12e-1", "1200e-2",
              "1000000000000000e-15", "1e-398", "nan", "inf", "-inf", "5e18", "-5e18", "9e18", "-92e17"]
for t in int_values:
    emit("int", t, to_int(parse_token(t)))
for _ in range(300):
    sign = rng.randint(0, 1)
    coeff = rng.choice([rng.randint(1, MAX_COEFF), rng.randint(1, 9999) * 10 ** rng.randint(0, 12)])
    exp = rng.choice([rng.randint(-16, 4), rng.randint(19 - ndigits(coeff) - 1, 19 - ndigits(coeff) + 1),
                      -rng.randint(0, 12)])
    v = (sign, coeff, exp)
    emit("int", value_token(v), to_int(dec_of(*v)))

# To double.
todbl_values = ["1e-1", "-0e0", "0e0", "nan", "inf", "-inf", "9999999999999999e369", "1e-398",
                "1797693134862315e293", "1797693134862316e293", "4940656458412465e-339", "2470328229206232e-339",
                "2470328229206233e-339", "9007199254740993e0", "123456789012345e-22", "123456789012345e22",
                "1234567890123456e-3", "-25e-1"]
for t in todbl_values:
    emit("todbl", t, "%016X" % to_double_bits(parse_token(t)))
for _ in range(400):
    sign, coeff, exp = random_value()
    shape = rng.randrange(5)
    if shape == 0:
        exp = rng.randint(-22, 22)
        coeff = rng.randint(1, 2**53 - 1)
    elif shape == 1:
        exp = rng.randint(292, 300) - ndigits(coeff) + 16
    elif shape == 2:
        exp = rng.randint(-345, -320)
    if not -398 <= exp <= 369:
        exp = max(-398, min(369, exp))
    v = (sign, coeff, exp)
    emit("todbl", value_token(v), "%016X" % to_double_bits(dec_of(*v)))

# From double and back.
doubles = [0.1, 0.5, -0.0, 0.0, float("inf"), float("-inf"), float("nan"), 1.0, -1.0, 1e22, 1e23, 5e-324,
           2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 0.30000000000000004,
           9007199254740992.0, 9007199254740993.0, 9007199254740991.0, 123456789012345680.0, 1234567890123456.5,
           2.0**-1074, 2.0**1023, 1 / 3, 2 / 3, math.pi, math.e, 100.0, 1e15, 1e16, 1e17, 4.35, 0.1 + 0.2, 1e-7]
for k in range(-1074, 1024, 37):
    doubles.append(2.0**k)
    doubles.append(math.nextafter(2.0**k, 0.0))
    doubles.append(math.nextafter(2.0**k, math.inf))
for _ in range(250):
    doubles.append(bits_dbl(rng.getrandbits(63) | (rng.randint(0, 1) << 63)))
for _ in range(150):
    doubles.append(float("%de%d" % (rng.randint(1, 10 ** rng.randint(1, 17)), rng.randint(-330, 300))))
for _ in range(60):
    doubles.append(float(rng.randint(-(2**60), 2**60)))
for _ in range(60):
    doubles.append(float(rng.choice([rng.randint(-(2**53), 2**53), rng.randint(-1000, 1000)])))
for _ in range(300):
    doubles.append(10.0 ** rng.uniform(-26, 40) * rng.choice([1, -1]))
for _ in range(200):
    doubles.append(rng.randint(1, 10**7) / 10.0 ** rng.randint(1, 8))
for x in doubles:
    b = QUIET_NAN_BITS if math.isnan(x) else dbl_bits(x)
    d = from_double(x)
    emit("fromdbl", "%016X" % b, token(d), "%016X" % to_double_bits(d))

with open(OUT, "w", newline="\n") as f:
    f.write("# Decimal64 oracle cases, written by tools/gen_decimal_cases.py (seed %d); do not edit.\n" % SEED)
    f.write("# Python %s, decimal %s. %d cases.\n" % (sys.version.split()[0], decimal.__version__, len(lines)))
    for line in lines:
        f.write(line + "\n")
print("%d cases written to %s; %d doubles whose repr is shorter than the bisection's text"
      % (len(lines), os.path.normpath(OUT), repr_disagreements))
