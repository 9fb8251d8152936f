#!/usr/bin/python3
"""Writes tests/data/decimal_arith_cases.txt, the oracle table of the Decimal64
arithmetic tests (sum, product, quotient, remainder, number text, whole part
and scaling of an integer by a fraction).

Run from the repository root:  /usr/bin/python3 tools/gen_decimal_arith_cases.py
The output is committed; neither the build nor the tests run this script.

Expected results come from Python's decimal module in a decimal64 context
(precision 16, half to even, Emin -383, Emax 384, clamp 1). Where the
engine's rules are not the context's, the script applies the engine's rule:

- every zero result is the signed zero with exponent 0, and a sum with one
  zero operand is the other operand unchanged;
- a quotient is rounded to 16 digits before the range edge, so quotients and
  number texts whose results fall below the normal range (rounded twice by
  the engine) are left out;
- the remainder is computed exactly (the engine has no limit on the integer
  quotient) and has the sign of the dividend, as Python's %;
- a whole part of 2^64 or more saturates at 2^64 - 1, which is then rounded
  to 16 digits before it is subtracted;
- scaling: |n| below 10^15 rounds the decimal product half away from zero,
  larger |n| truncates the product of the two doubles.

Values: "nan", "inf", "-inf" or [-]<coefficient>e<exponent> (unbiased).
Lines (fields separated by one space):
  add|mul|rem <a> <b> <result>        exponent and coefficient as written
  div <a> <b> <result>                compared as values
  parse x<text in hex> <result|false>
  whole <a> <whole> <rest>
  scale <fraction> <n> <result>
"""

import decimal
import os
import random
import sys
from decimal import Decimal

SEED = 20241227
N = 1200
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "decimal_arith_cases.txt")

CTX = decimal.Context(prec=16, rounding=decimal.ROUND_HALF_EVEN, Emin=-383, Emax=384, clamp=1, traps=[])
EXACT = decimal.Context(prec=2000, rounding=decimal.ROUND_HALF_EVEN, Emin=-999999, Emax=999999, traps=[])
rng = random.Random(SEED)


def fmt(d):
    if d.is_nan():
        return "nan"
    if d.is_infinite():
        return "-inf" if d.is_signed() else "inf"
    sign, digits, exp = d.as_tuple()
    coef = int("".join(map(str, digits)))
    if coef == 0:
        return ("-" if sign else "") + "0e0"
    return ("-" if sign else "") + f"{coef}e{exp}"


def subnormal(d):
    return d.is_finite() and not d.is_zero() and d.adjusted() < -383


def value(coef, exp, sign=0):
    return Decimal((sign, tuple(int(c) for c in str(coef)), exp))


def random_value(wide=False):
    r = rng.random()
    if r < 0.03:
        return rng.choice([Decimal("NaN"), Decimal("Infinity"), Decimal("-Infinity")])
    if r < 0.06:
        return value(0, rng.randint(-5, 5), rng.randint(0, 1))
    digits = rng.randint(1, 16)
    coef = rng.randint(10 ** (digits - 1), 10 ** digits - 1)
    if rng.random() < 0.2:
        coef = int("9" * digits)
    exp = rng.randint(-398, 369) if wide else rng.randint(-20, 12)
    return value(coef, exp, rng.randint(0, 1))


def hard_pairs():
    v = Decimal
    pairs = [
        (v("1"), v("-1")), (v("-1"), v("-2")), (v("-0"), v("-0")), (v("-0"), v("0")), (v("0"), v("1.50")),
        (v("1E16"), v("1")), (v("9999999999999999"), v("1")), (v("1"), v("5E-16")),
        (v("1.000000000000001"), v("5E-16")), (v("1"), v("1E-40")), (v("1"), v("-1E-40")),
        (v("9999999999999999"), v("9999999999999999")), (v("-5"), v("0")), (v("1"), v("3")), (v("2"), v("3")),
        (v("9.999999999999999E384"), v("1E369")), (v("1E-398"), v("1E-398")), (v("1E-398"), v("-1E-398")),
        (v("1234567890123456"), v("0.5")), (v("1234567890123455"), v("0.5")), (v("1234567890123456"), v("0.5000001")),
        (v("7"), v("2.5")), (v("1.5"), v("10")), (v("1"), v("2.5")), (v("-7"), v("2")), (v("5"), v("0")),
        (v("5"), v("Infinity")), (v("1E300"), v("7")), (v("1E369"), v("3")), (v("123456789"), v("1E-300")),
    ]
    # Leading digits 18 and 19 apart: the exact path and the sticky path.
    for gap in (17, 18, 19, 20):
        for sign in (0, 1):
            for last in ("1", "5", "9"):
                pairs.append((v("1234567890123456"), value(int(last + "5"), -gap - 1 + 16 - 2, sign)))
                pairs.append((v("9999999999999999"), value(int(last), -gap + 15, sign)))
    return pairs


def engine_zero_fix(d):
    if d.is_finite() and d.is_zero():
        return Decimal((d.as_tuple().sign, (0,), 0))
    return d


def remainder(a, b):
    if a.is_nan() or a.is_infinite() or b.is_nan():
        return Decimal("NaN")
    if b.is_infinite():
        return a
    if b.is_zero():
        return Decimal("NaN")
    if a.is_zero():
        return Decimal((a.as_tuple().sign, (0,), 0))
    return EXACT.remainder(a, b)


def write_binary(out, name, a, b):
    if name == "add":
        if a.is_finite() and b.is_finite() and (a.is_zero() != b.is_zero()):
            r = b if a.is_zero() else a
        else:
            r = CTX.add(a, b)
    elif name == "mul":
        r = CTX.multiply(a, b)
    elif name == "div":
        r = CTX.divide(a, b)
        if subnormal(r):
            return
        if a.is_finite() and b.is_finite() and b.is_zero() and not a.is_zero():
            r = Decimal("-Infinity") if a.is_signed() != b.is_signed() else Decimal("Infinity")
    else:
        r = remainder(a, b)
    out.append(f"{name} {fmt(a)} {fmt(b)} {fmt(engine_zero_fix(r))}")


def parse_texts():
    texts = ["0", "-0", "-0.00", "2.5", "5.", ".5", "-.5", "+7", "007.50", "12345678901234567",
             "12345678901234565", "12345678901234575", "0.1234567890123456789", "1e1101", "1e-1200",
             "9.999999999999999e384", "9.9999999999999995e384", "1e-398", "1E369", "1e370", "123e-5",
             "99999999999999995", "99999999999999985", "1.000000000000000500001", "0.000", "1e+5", "1E-0"]
    bad = ["", "1e", "+", "-", ".", "1.2.3", "inf", "nan", " 1", "1 ", "1e+", "e5", "1_000", "0x10", "--1"]
    for _ in range(N):
        digits = rng.randint(1, 24)
        body = "".join(rng.choice("0123456789") for _ in range(digits))
        if rng.random() < 0.5:
            cut = rng.randint(0, digits)
            body = body[:cut] + "." + body[cut:]
            if body == ".":
                body = "0."
        if rng.random() < 0.3:
            body += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 420))
        texts.append(rng.choice(["", "", "-", "+"]) + body)
    return texts, bad


def main():
    out = []
    pairs = hard_pairs()
    for _ in range(N):
        pairs.append((random_value(), random_value()))
    for _ in range(N // 4):
        pairs.append((random_value(True), random_value(True)))
    for a, b in pairs:
        for name in ("add", "mul", "div", "rem"):
            write_binary(out, name, a, b)
    texts, bad = parse_texts()
    for t in texts:
        r = CTX.create_decimal(t)
        if subnormal(r):
            continue
        out.append(f"parse x{t.encode().hex()} {fmt(engine_zero_fix(r))}")
    for t in bad:
        out.append(f"parse x{t.encode().hex()} false")
    wholes = [Decimal("12.75"), Decimal("-3"), Decimal("0"), Decimal("-0"), Decimal("Infinity"), Decimal("NaN"),
              Decimal("18446744073709551615"), Decimal("18446744073709551616"), Decimal("1E300"), Decimal("0.999"),
              Decimal("1E-20"), Decimal("123456789.0123456"), Decimal("9999999999999999E4")]
    for _ in range(N // 2):
        wholes.append(random_value())
    wholes = [CTX.plus(a) if a.is_finite() and not a.is_zero() else a for a in wholes]
    for a in wholes:
        if a.is_nan() or a.is_infinite() or a.is_signed() or a.is_zero():
            rest = a  # a + (-0): a zero operand leaves the other unchanged
            if a.is_zero():
                rest = Decimal("-0") if a.is_signed() else Decimal("0")
            out.append(f"whole {fmt(a)} 0 {fmt(rest)}")
            continue
        w = int(a)
        if w >= 2 ** 64:
            w = 2 ** 64 - 1
        rest = CTX.subtract(a, CTX.plus(Decimal(w))) if w else a
        out.append(f"whole {fmt(a)} {w} {fmt(engine_zero_fix(rest))}")
    scales = [(Decimal("0.5"), 3), (Decimal("0.5"), -3), (Decimal("0.25"), 10), (Decimal("0.1"), 10 ** 15),
              (Decimal("0.3333333333333333"), -(2 ** 63)), (Decimal("1"), 2 ** 63 - 1), (Decimal("0"), 5)]
    for _ in range(N // 2):
        digits = rng.randint(1, 16)
        f = value(rng.randint(0, 10 ** digits - 1), -digits)
        n = rng.choice([rng.randint(-1000, 1000), rng.randint(-10 ** 15 + 1, 10 ** 15 - 1),
                        rng.randint(-2 ** 63, 2 ** 63 - 1)])
        scales.append((f, n))
    for f, n in scales:
        if n == 0:
            r = 0
        elif abs(n) < 10 ** 15:
            p = CTX.multiply(f, Decimal(abs(n)))
            w = int(p)
            r = w + (1 if p - w >= Decimal("0.5") else 0)
            r = -r if n < 0 else r
        else:
            r = int(float(n) * float(f))
            r = max(-(2 ** 63), min(2 ** 63 - 1, r))
        out.append(f"scale {fmt(f)} {n} {r}")
    with open(OUT, "w") as f:
        f.write(f"# Decimal64 arithmetic oracle cases, written by tools/gen_decimal_arith_cases.py (seed {SEED}); do not edit.\n")
        f.write(f"# Python {sys.version.split()[0]}, decimal {decimal.__version__}. {len(out)} cases.\n")
        for line in out:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
