#!/usr/bin/python3
"""Writes tests/data/moment_cases.txt, the oracle table of the moment
arithmetic tests: shifts of dates and datetimes by nanoseconds, differences
of two moments under a session offset, and datetime texts read in a zone.

Run from the repository root:  /usr/bin/python3 tools/gen_moment_cases.py
The output is committed; neither the build nor the tests run this script.

Calendar dates come from Python's datetime (proleptic Gregorian, 0001-01-01 to
9999-12-31; the Julian day number is the ordinal plus 1721425) and zone
arithmetic from datetime.timezone; nanoseconds are exact integers. Engine
rules applied here: a date moves by whole days rounded down; a datetime keeps
only the fraction its kind holds (milliseconds or nanoseconds), truncated; a
date meeting a datetime is local midnight moved to UTC; intervals span at most
2^63 - 1 nanoseconds each way.

Lines (fields separated by one space; a moment is <kind> <ordinal> <seconds
of day> <fraction> with kind 5 date, 7 datetime, 8 with milliseconds, 9 with
nanoseconds, the fraction in the kind's unit):
  shift <moment> <nanoseconds> <moment|calendar|range>
  diff <moment> <moment> <offset minutes> <nanoseconds|range>
  text <hex text> <offset minutes> <ordinal> <seconds of day>|refused
"""

import datetime
import os
import random

SEED = 20241227
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "moment_cases.txt")
D = 86400 * 10 ** 9
FIRST, LAST = 1, datetime.date.max.toordinal()
rng = random.Random(SEED)


def tod_ns(kind, sec, frac):
    if kind == 5:
        return 0
    return sec * 10 ** 9 + (frac * 10 ** 6 if kind == 8 else frac if kind == 9 else 0)


def moment_text(kind, ordinal, sec, frac):
    return f"{kind} {ordinal} {sec} {frac}"


def random_moment():
    kind = rng.choice([5, 7, 8, 9])
    ordinal = rng.choice([rng.randint(FIRST, LAST), rng.randint(730000, 740000), FIRST, LAST])
    sec = 0 if kind == 5 else rng.randint(0, 86399)
    frac = rng.randint(0, 999) if kind == 8 else rng.randint(0, 999999999) if kind == 9 else 0
    return kind, ordinal, sec, frac


def shift(m, n):
    kind, ordinal, sec, frac = m
    b = tod_ns(kind, sec, frac)
    if not -(2 ** 63) <= n + b < 2 ** 63:
        return "range"
    if kind == 5:
        new = ordinal + (n // D)
        return "calendar" if not FIRST <= new <= LAST else moment_text(5, new, 0, 0)
    t = n + b
    new = ordinal + t // D
    if not FIRST <= new <= LAST:
        return "calendar"
    rest = t % D
    s, below = divmod(rest, 10 ** 9)
    f = below // 10 ** 6 if kind == 8 else below if kind == 9 else 0
    return moment_text(kind, new, s, f)


def diff(a, b, offset):
    def as_ns(m, other_kind):
        kind, ordinal, sec, frac = m
        if kind == 5 and other_kind != 5:
            return ordinal * D - offset * 60 * 10 ** 9
        return ordinal * D + tod_ns(kind, sec, frac)
    days = a[1] - b[1]
    if a[0] == 5 and b[0] != 5:
        pass
    x = as_ns(a, b[0]) - as_ns(b, a[0])
    # The engine checks the day difference of the (shifted) day numbers first.
    def day_of(m, other_kind):
        if m[0] == 5 and other_kind != 5:
            return (m[1] * D - offset * 60 * 10 ** 9) // D
        return m[1]
    days = day_of(a, b[0]) - day_of(b, a[0])
    if not -106751 <= days <= 106751 or not -(2 ** 63) <= x < 2 ** 63:
        return "range"
    return str(x)


def main():
    out = []
    edges = [
        ((5, datetime.date(2024, 3, 1).toordinal(), 0, 0), -1),
        ((5, datetime.date(2024, 3, 1).toordinal(), 0, 0), 23 * 3600 * 10 ** 9),
        ((7, LAST, 86399, 0), 10 ** 9),
        ((5, FIRST, 0, 0), -D),
        ((7, FIRST, 0, 0), -1),
        ((8, 738000, 100, 5), 1500000),
        ((9, 738000, 86399, 999999999), 1),
        ((7, 738000, 0, 0), 2 ** 63 - 1),
        ((7, 738000, 1, 0), 2 ** 63 - 10 ** 9),
        ((7, 738000, 0, 0), -(2 ** 63)),
    ]
    for m, n in edges:
        out.append(f"shift {moment_text(*m)} {n} {shift(m, n)}")
    for _ in range(1500):
        m = random_moment()
        n = rng.choice([rng.randint(-10 ** 12, 10 ** 12), rng.randint(-(2 ** 63), 2 ** 63 - 1),
                        rng.randint(-D * 400, D * 400)])
        out.append(f"shift {moment_text(*m)} {n} {shift(m, n)}")
    offsets = [0, 60, -60, 840, -720, 330, 345]
    day = datetime.date(2024, 5, 1).toordinal()
    diff_edges = [((5, day, 0, 0), (7, day, 6 * 3600, 0), 60), ((5, day, 0, 0), (5, day - 3, 0, 0), 0),
                  ((7, day, 0, 0), (7, day - 300 * 366, 0, 0), 0), ((9, day, 0, 1), (8, day, 0, 1), 0)]
    for a, b, o in diff_edges:
        out.append(f"diff {moment_text(*a)} {moment_text(*b)} {o} {diff(a, b, o)}")
    for _ in range(1000):
        a = random_moment()
        b = random_moment() if rng.random() < 0.3 else (rng.choice([5, 7, 8, 9]), a[1] + rng.randint(-200000, 200000), rng.randint(0, 86399), rng.randint(0, 999))
        if not FIRST <= b[1] <= LAST:
            continue
        if b[0] == 5:
            b = (5, b[1], 0, 0)
        o = rng.choice(offsets)
        out.append(f"diff {moment_text(*a)} {moment_text(*b)} {o} {diff(a, b, o)}")
    utc = datetime.timezone.utc
    texts = ["2024-03-01 10:00:00+05:30", "2024-03-01T10:00:00.5Z", "2024-03-01T10:00:00Z", "2024.02.29",
             "2024.02.30", "2024-02-29", "2023-02-29", "0001-01-01T00:00:00Z", "9999-12-31 23:59:59",
             "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z", "2024-01-01 00:00:00+14:00", "2024-01-01 00:00:00-12:00",
             "2024-01-01 00:00:00+14:15", "2024-01-01 00:00:00+05:20", "2024-01-01X00:00:00", "2024-01-01T00:00:00z",
             "2024-01-01T00:00:00+0530", "2024-1-01", "0000-01-01", "2024-01-01T00:00:00 ", " 2024-01-01",
             "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32", "2024-04-31", "1900-02-29", "2000-02-29",
             "2024-01-01T12:00:00+00:00", "2024-01-01T12:00:00-00:30", "2024-01-01T12:00:00UTC"]
    for _ in range(600):
        y, mo, d = rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 31)
        h, mi, s = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
        sep = rng.choice(["-", "-", "."])
        date_text = f"{y:04d}{sep}{mo:02d}{sep}{d:02d}"
        form = rng.randint(0, 3)
        if form == 0:
            texts.append(date_text)
        else:
            body = f"{date_text}{rng.choice(['T', ' '])}{h:02d}:{mi:02d}:{s:02d}"
            if form == 1:
                texts.append(body)
            elif form == 2:
                texts.append(body + "Z")
            else:
                z = rng.choice([-720, -345, 0, 60, 330, 840, 855, -735])
                texts.append(body + ("+" if z >= 0 else "-") + f"{abs(z) // 60:02d}:{abs(z) % 60:02d}")
    for t in texts:
        o = rng.choice(offsets)
        out.append(f"text {t.encode().hex()} {o} {read_text(t, o)}")
    with open(OUT, "w") as f:
        f.write(f"# Moment arithmetic oracle cases, written by tools/gen_moment_cases.py (seed {SEED}); do not edit.\n")
        for line in out:
            f.write(line + "\n")


def read_text(t, offset):
    def civil(s):
        if len(s) != 10 or s[4] != s[7] or s[4] not in "-.":
            return None
        digits = s[0:4] + s[5:7] + s[8:10]
        if not digits.isdigit() or not digits.isascii():
            return None
        try:
            return datetime.date(int(s[0:4]), int(s[5:7]), int(s[8:10]))
        except ValueError:
            return None
    if len(t) == 10:
        d = civil(t)
        if d is None:
            return "refused"
        zone = offset
        h = mi = s = 0
    elif len(t) >= 19:
        d = civil(t[:10])
        if d is None or t[10] not in "T " or t[13] != ":" or t[16] != ":":
            return "refused"
        parts = t[11:13] + t[14:16] + t[17:19]
        if not parts.isdigit() or not parts.isascii():
            return "refused"
        h, mi, s = int(t[11:13]), int(t[14:16]), int(t[17:19])
        if h > 23 or mi > 59 or s > 59:
            return "refused"
        if len(t) == 19:
            zone = offset
        elif len(t) == 20 and t[19] == "Z":
            zone = 0
        elif len(t) == 25 and t[19] in "+-" and t[22] == ":" and (t[20:22] + t[23:25]).isdigit():
            zone = int(t[20:22]) * 60 + int(t[23:25])
            if t[19] == "-":
                zone = -zone
            if int(t[23:25]) not in (0, 15, 30, 45) or not -720 <= zone <= 840:
                return "refused"
        else:
            return "refused"
    else:
        return "refused"
    local = datetime.datetime(d.year, d.month, d.day, h, mi, s,
                              tzinfo=datetime.timezone(datetime.timedelta(minutes=zone)))
    try:
        u = local.astimezone(datetime.timezone.utc)
        ordinal, sec = u.toordinal(), u.hour * 3600 + u.minute * 60 + u.second
    except OverflowError:
        # Before 0001-01-01 UTC: count the day below the first one.
        delta = (datetime.datetime(d.year, d.month, d.day, h, mi, s) - datetime.datetime(1, 1, 1)).total_seconds() - zone * 60
        ordinal, sec = 1 + int(delta // 86400), int(delta % 86400)
    return f"{ordinal} {sec}"


if __name__ == "__main__":
    main()
