#!/usr/bin/env python3
"""Compares the catalogue's messages with texts quoted in a reference folder.

A one-off helper, never run by the build:

    python3 tools/sweep_catalogue_texts.py <reference folder>

It reads every markdown file of the folder, collects catalogue messages
(rows that start with a five-digit code, of tables with a "catalogue message"
column or introduced by a line on the general or specific codes, and sentences of the form
`NNNNN (..., catalogue message "...")` or `NNNNN "..." (the catalogue
message)`), and prints each code whose text differs from
src/core/error_catalogue.cpp, with every place that quotes it.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def catalogue():
    text = (ROOT / "src/core/error_catalogue.cpp").read_text()
    entries = {}
    for m in re.finditer(r'\{(\d+), \d+, \d+, \d+, \d+, -?\d+, "([a-z_0-9]+)",\s*((?:"(?:[^"\\]|\\.)*"\s*)+),', text):
        parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(3))
        msg = "".join(parts).encode().decode("unicode_escape").encode("latin-1").decode()
        entries[int(m.group(1))] = (m.group(2), msg)
    return entries


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


QUOTED = re.compile(r'^"(.*)"$')


def quoted_catalogue_texts(folder):
    found = {}  # code -> list of (text, place)

    def add(code, text, place):
        found.setdefault(code, []).append((text, place))

    for path in sorted(pathlib.Path(folder).glob("*.md")):
        lines = path.read_text().splitlines()
        col = None
        for n, line in enumerate(lines, 1):
            place = f"{path.name}:{n}"
            if line.startswith("|"):
                c = cells(line)
                if c and c[0] == "code":
                    col = None
                    for i, h in enumerate(c):
                        if h in ("message", "catalogue message"):
                            col = i
                    # Only the catalogue's own tables: other tables quote the texts of
                    # single call sites, which differ from the catalogue on purpose.
                    intro = next((l for l in reversed(lines[: n - 1]) if l.strip()), "")
                    if "catalogue message" not in c and not re.search(r"(general|specific) codes", intro):
                        col = None
                    continue
                if col is not None and re.fullmatch(r"\d{5}", c[0]) and len(c) > col:
                    m = QUOTED.match(c[col])
                    if m:
                        add(int(c[0]), m.group(1).replace('\\"', '"'), place)
                continue
            col = None
            for m in re.finditer(r'(\d{5}) \([^()]*?catalogue message "([^"]*)"\)', line):
                add(int(m.group(1)), m.group(2), place)
            for m in re.finditer(r'(\d{5}) "([^"]*)" \(the catalogue message\)', line):
                add(int(m.group(1)), m.group(2), place)
            for m in re.finditer(r'the catalogue message of (\d{5}) \("([^"]*)"\)', line):
                add(int(m.group(1)), m.group(2), place)
            for m in re.finditer(r'catalogue message of their code \(([^)]*)\)', line):
                for q in re.finditer(r'"([^"]*)" for (\d{5})', m.group(1)):
                    add(int(q.group(2)), q.group(1), place)
            for m in re.finditer(r'(\d{5}) \(`[a-z_]+`\)[^"]*?the catalogue message "([^"]*)"', line):
                add(int(m.group(1)), m.group(2), place)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0])
        return 2
    ours = catalogue()
    quoted = quoted_catalogue_texts(sys.argv[1])
    bad = 0
    for code in sorted(quoted):
        texts = {t for t, _ in quoted[code]}
        if code not in ours:
            print(f"{code}: not in the catalogue; quoted at {', '.join(p for _, p in quoted[code])}")
            bad += 1
            continue
        mine = ours[code][1]
        if len(texts) > 1 or mine not in texts:
            bad += 1
            print(f"{code} {ours[code][0]}:")
            print(f"    ours:   {mine!r}")
            for t, p in quoted[code]:
                print(f"    {p}: {t!r}")
    print(f"{len(quoted)} codes quoted, {len(ours)} in the catalogue, {bad} to look at", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
