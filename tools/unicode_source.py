"""What the Unicode table generators share: the command line, reading the
source file, its Unicode version, its data lines and writing the output."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_source(default_input, default_output):
    """The source and target paths from the command line (or the defaults)
    and the source's lines."""
    source = sys.argv[1] if len(sys.argv) > 1 else default_input
    target = sys.argv[2] if len(sys.argv) > 2 else default_output
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return source, target, lines


def unicode_version(path, lines, head):
    """The first X.Y.Z in a comment among the first `head` lines (official
    files open with one, other copies name it there or in the file name),
    else in the file name."""
    for line in lines[:head]:
        if line.startswith("#"):
            m = re.search(r"(\d+\.\d+\.\d+)", line)
            if m:
                return m.group(1)
    m = re.search(r"(\d+\.\d+\.\d+)", os.path.basename(path))
    if m:
        return m.group(1)
    sys.exit("cannot tell the Unicode version of " + path)


def data_fields(lines):
    """(line number, fields) of every line that holds data once its comment
    is cut off, the fields split at ';' and stripped."""
    for number, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if line:
            yield number, [f.strip() for f in line.split(";")]


def write_output(target, out):
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out))
