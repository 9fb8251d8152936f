#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it in the layer order,
or when two modules include each other.

The folders of src/ are layers, listed bottom up in LAYERS (the README's
layout gives the same order). A file may include its own folder and any
folder below it; a folder missing from the list is an error too, so that a
new folder gets its place before its first include.

A module is the .h, .cpp, .c and .inc files of one path stem under src/
(query/eval.h and query/eval.cpp are the module query/eval). Module A
depends on module B when a file of A includes a file of B; an include with a
slash is read from src/, a bare "x.h" from the including file's folder, and
an include that names no file under src/ (a system or public header) is
left out. Two modules that depend on each other are a fault, one line per
pair; longer cycles are not looked for.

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
    "loader/files",
    "loader/frame",
    "loader/zip",
    "loader/csv",
    "loader/ndjson",
    "loader/html",
    "loader/xlsx",
    "loader/sqlite",
    "loader/postgres",
    "loader",
    "auth",
    "session",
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


def module_of(relative: str) -> str:
    """The path stem: the module that a file under src/ belongs to."""
    return relative.rsplit(".", 1)[0]


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    depends = {}  # module -> {included module: "file:line" of its first include}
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
                beside = relative.rsplit("/", 1)[0] + "/" + target
                if (root / beside).is_file():
                    depends.setdefault(module_of(relative), {}).setdefault(module_of(beside), f"{relative}:{number}")
                continue  # a header beside the file is in its own layer
            if (root / target).is_file():
                depends.setdefault(module_of(relative), {}).setdefault(module_of(target), f"{relative}:{number}")
            other = layer_of(target.rsplit("/", 1)[0])
            if other is None:
                if (root / target).exists():
                    faults.append(f"{relative}:{number}: includes {target}, whose folder has no place in the layer order")
                continue
            if rank[other] > rank[own]:
                faults.append(f"{relative}:{number}: {own} includes {target} from the higher layer {other}")
    pairs = 0
    for module in sorted(depends):
        for other in sorted(depends[module]):
            if module < other and module in depends.get(other, {}):
                pairs += 1
                faults.append(f"{depends[module][other]}: {module} and {other} include each other "
                              f"(back at {depends[other][module]})")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults) - pairs} upward or unplaced include(s), "
              f"{pairs} pair(s) of modules that include each other", file=sys.stderr)
        return 1
    print("layer check: every include points down and no two modules include each other")
    return 0


if __name__ == "__main__":
    sys.exit(main())
