#!/usr/bin/env python3
"""Lists quoted texts of a reference folder that the sources hold only nearly.

A one-off helper, never run by the build:

    python3 tools/sweep_quoted_texts.py <reference folder> [min ratio]

Every double-quoted text of the folder's markdown files that looks like a
message (three words or more, or a printf conversion) is looked for among the
string literals of src/ (adjacent literals joined). A text found verbatim is
fine, and so is one that differs only in conversions that print alike
(%s and %.*s, %d and %u); a text that no literal holds but one resembles closely (difflib ratio at
or above the minimum, 0.8 unless given) is printed with that literal, as a
probable misspelling in one of the two.
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
JOINED = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')


def unescape(body):
    """C escapes to text; \\x runs are bytes, read back as UTF-8."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "x":
                j = i + 2
                while j < len(body) and j < i + 4 and body[j] in "0123456789abcdefABCDEF":
                    j += 1
                out.append(int(body[i + 2 : j], 16))
                i = j
                continue
            out += {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}.get(n, "\\" + n).encode()
            i += 2
            continue
        out += c.encode()
        i += 1
    return out.decode(errors="replace")


CONVERSION = re.compile(r"%[-+ #0]*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|z|j|t)?([diouxXsc])")


def normal(text):
    """Conversions that print the same for the values at hand count as one."""
    def one(m):
        kind = m.group(5)
        width = m.group(1) or ""
        if kind in "diu":
            kind = "d"
        return "%" + width + kind
    return CONVERSION.sub(one, text)


def source_literals():
    found = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h", ".c", ".inc"):
            continue
        text = path.read_text(errors="replace")
        # drop line comments so that quotes in them do not pair up wrongly
        text = re.sub(r"//[^\n]*", "", text)
        for m in JOINED.finditer(text):
            lit = "".join(unescape(b) for b in LITERAL.findall(m.group(0)))
            if lit:
                found.setdefault(lit, f"{path.relative_to(ROOT)}:{text.count(chr(10), 0, m.start()) + 1}")
    return found


def quoted_texts(folder):
    texts = {}
    for path in sorted(pathlib.Path(folder).glob("*.md")):
        for n, line in enumerate(path.read_text().splitlines(), 1):
            line = line.replace('\\"', "\x01")
            for m in re.finditer(r'"([^"]+)"', line):
                t = m.group(1).replace("\x01", '"').replace("\\n", "\n").replace("\\t", "\t")
                if len(t.split()) >= 3 or "%" in t:
                    texts.setdefault(t, f"{path.name}:{n}")
    return texts


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[0])
        return 2
    ratio = float(sys.argv[2]) if len(sys.argv) == 3 else 0.8
    lits = source_literals()
    normals = {}
    for lit in lits:
        normals.setdefault(normal(lit), lit)
    pool = list(normals)
    shown = 0
    for t, place in quoted_texts(sys.argv[1]).items():
        n = normal(t)
        if n in normals or any(n in lit for lit in pool if len(lit) > len(n)):
            continue
        near = difflib.get_close_matches(n, pool, n=1, cutoff=ratio)
        if near:
            shown += 1
            lit = normals[near[0]]
            print(f"{place}\n    quoted: {t!r}\n    ours:   {lit!r}  ({lits[lit]})")
    print(f"{shown} near misses", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
