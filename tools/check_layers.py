#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it in the layer order.

The folders of src/ are layers, listed bottom up in LAYERS (the README's
layout gives the same order). A file may include its own folder and any
folder below it; a folder missing from the list is an error too, so that a
new folder gets its place before its first include.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside tools/)
"""
import pathlib
import re
import sys

LAYERS = [
    "platform",
    "core",
    "crypto",
    "net",
    "colors",
    "schema",
    "storage",
    "table",
    "systables",
    "database",
    "handle",
    "lang/parse",
    "lang/resolve",
    "lang/tools",
    "eval",
    "query",
    "mutation",
    "rows",
    "text",
    "exec",
    "stats",
    "watch",
    "dump",
    "loader/zip",
    "loader/csv",
    "loader/ndjson",
    "loader/html",
    "loader/xlsx",
    "loader/sqlite",
    "loader/postgres",
    "loader",
    "auth",
    "api",
    "cli",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(relative: str):
    """The longest listed folder that holds the path, or None."""
    best = None
    for name in LAYERS:
        if relative == name or relative.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c", ".inc"):
            continue
        relative = path.relative_to(root).as_posix()
        own = layer_of(relative.rsplit("/", 1)[0]) if "/" in relative else None
        if own is None:
            faults.append(f"{relative}: its folder has no place in the layer order (tools/check_layers.py)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                continue  # a header beside the file
            other = layer_of(target.rsplit("/", 1)[0])
            if other is None:
                if (root / target).exists():
                    faults.append(f"{relative}:{number}: includes {target}, whose folder has no place in the layer order")
                continue
            if rank[other] > rank[own]:
                faults.append(f"{relative}:{number}: {own} includes {target} from the higher layer {other}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} upward or unplaced include(s)", file=sys.stderr)
        return 1
    print("layer check: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
