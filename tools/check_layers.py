#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it in the layer order,
when two modules include each other, or (with --hooks) when a hook can be
planted at run time.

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

A hook is a call that one module stores for another to make later, held
where any code can reach it: a lower layer that calls through one calls up
into whatever was planted, which no include shows. Services a lower layer
may call travel down with the object they serve (a handle's services
record, a callback argument). So, reading each file with its comments and
literals blanked, these are faults:
  - a variable at namespace scope, or a static or thread_local one inside a
    function, that is not const or constexpr and whose type is a function
    pointer, a function-pointer alias, a hook table (a record whose data
    members are all function pointers, beside at most void* contexts), or a
    pointer to such a table, also inside std::atomic<> or as an array;
  - a function at namespace scope named set_..hook(s) or install_..hook(s)
    (also after a prefix: pg_install_hooks) that takes no object to keep the
    hook in: nothing but function pointers, hook tables and void*.
A constant table, a record member, a parameter and an ordinary local are
not faults: they cannot be planted from elsewhere.

The hook rule runs with --hooks. The tree still holds one hook that cannot
go without a redesign of the shared page cache's memory (the memory
budget's reclaim call into the page cache), so CI runs the include checks
alone until it is gone; tools/check_layers_test.py runs the hook rule on its
fixture trees.

Usage: check_layers.py [--hooks] [SRC_DIR]   (default: the src/ beside
tools/; the include/ beside SRC_DIR is read for types too)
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
    "calls",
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


# ---- Hooks -------------------------------------------------------------------------

IDENT = re.compile(r"[A-Za-z_]\w*")
# A function-pointer declarator or type: (*name)( , (*)( , (Class::*name)(
RAW_FP = re.compile(r"\(\s*(?:\w+\s*::\s*)?\*\s*(?:const\s+)?\w*\s*\)\s*\(")
RECORD_HEAD = re.compile(r"(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\b[^=(]*")
HOOK_SETTER = re.compile(r"(?:^|_)(?:set|install)_\w*hooks?$")


def strip_code(text: str) -> str:
    """The text with comments and the insides of literals blanked, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s"]*)\(', text[i:])
            close = ")" + (m.group(1) if m else "") + '"'
            end = text.find(close, i + 2)
            j = n if end < 0 else end + len(close)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
        else:
            out.append(c)
            j = i + 1
        i = j
    lines = "".join(out).split("\n")
    directive = False
    for k, line in enumerate(lines):
        if directive or line.lstrip().startswith("#"):
            directive = line.endswith("\\")
            lines[k] = ""
    return "\n".join(lines)


def without_angles(text: str) -> str:
    """The text without its template arguments (balanced <...>)."""
    out, depth = [], 0
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def words_of(text: str) -> set:
    return set(IDENT.findall(text))


def record_bodies(code: str):
    """(name, body) of every struct, class or union defined in the text."""
    head = re.compile(r"\b(?:struct|class|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^{;()]*)?\{")
    for m in head.finditer(code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[j], 0)
            j += 1
        yield m.group(1), code[m.end():j - 1]


def data_members(body: str):
    """The data member declarations at the top level of a record body."""
    top, depth = [], 0
    for c in body:
        depth += {"{": 1, "}": -1}.get(c, 0)
        top.append(c if depth == 0 or c == "{" and depth == 1 else " ")
    for part in re.split(r"[;{}]", "".join(top)):
        part = " ".join(part.split())
        part = re.sub(r"^(?:public|private|protected)\s*:\s*", "", part)
        if not part or re.match(r"(?:using|typedef|friend|static_assert|enum|struct|class|union|static|template)\b", part):
            continue
        declarator = re.split(r"=", part, 1)[0]
        if "(" in without_angles(declarator) and not RAW_FP.search(declarator):
            continue  # a member function
        yield declarator


def is_function_pointer(declaration: str, aliases: set) -> bool:
    """A declaration of a function pointer: raw, through an alias, in std::atomic."""
    if RAW_FP.search(declaration) or "std::function" in declaration:
        return True
    plain = without_angles(declaration)
    if "*" in plain or "&" in plain:
        return False  # a pointer to an alias is a slot of slots: rare, and named by its table
    return bool(words_of(declaration.replace("<", " ").replace(">", " ")) & aliases)


def hook_types(codes):
    """Function-pointer aliases, and hook tables: records whose data members
    are all function pointers beside at most void* contexts."""
    aliases = set()
    for code in codes:
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*([^;]*)", code):
            if RAW_FP.search(m.group(2)) or "std::function" in m.group(2):
                aliases.add(m.group(1))
        aliases.update(re.findall(r"\btypedef\s+[^;]*?\(\s*\*\s*(\w+)\s*\)\s*\(", code))
    tables = set()
    for code in codes:
        for name, body in record_bodies(code):
            members = list(data_members(body))
            pointers = [m for m in members if is_function_pointer(m, aliases)]
            contexts = [m for m in members if re.fullmatch(r"(?:const\s+)?void\s*\*\s*\w+", m.strip())]
            if pointers and len(pointers) + len(contexts) == len(members):
                tables.add(name)
    return aliases, tables


def variable_fault(declaration: str, aliases: set, tables: set, scope: str):
    """The fault of one variable declaration, or None."""
    flat = " ".join(declaration.split())
    lhs = re.split(r"=|\{", flat, 1)[0].strip()
    plain = re.sub(r"\[[^\]]*\]", "", without_angles(lhs))
    raw = re.search(r"\(\s*(?:\w+\s*::\s*)?\*\s*(const\s+)?(\w+)\s*\)\s*\(", plain)
    if "constexpr" in words_of(lhs):
        return None
    if raw:
        return None if raw.group(1) else f"{scope} {raw.group(2)} holds a function pointer that can be planted at run time"
    names = IDENT.findall(plain)
    if len(names) < 2:
        return None
    name = names[-1]
    type_text = lhs[:lhs.rfind(name)]
    star = type_text.rfind("*")
    if "const" in words_of(type_text[star + 1:] if star >= 0 else type_text):
        return None  # a constant, or a constant pointer
    inner = type_text.replace("<", " ").replace(">", " ")
    if RAW_FP.search(type_text) or "std::function" in type_text or words_of(inner) & (aliases | tables):
        return f"{scope} {name} holds a function pointer that can be planted at run time"
    return None


def declaration_fault(declaration: str, aliases: set, tables: set):
    """The fault of one declaration at namespace scope, or None."""
    flat = " ".join(declaration.split())
    if not flat or "operator" in flat:
        return None
    if re.match(r"(?:using|typedef|friend|static_assert|namespace|template|struct|class|union|enum)\b", flat):
        return None
    lhs = re.split(r"=|\{", flat, 1)[0]
    plain = without_angles(lhs)
    paren = plain.find("(")
    if paren >= 0 and not re.match(r"\(\s*(?:\w+\s*::\s*)?\*", plain[paren:]):
        names = IDENT.findall(plain[:paren])
        name = names[-1] if names else ""
        if not HOOK_SETTER.search(name):
            return None
        params = plain[paren + 1:plain.rfind(")")]
        params = RAW_FP.sub("(*)(", re.sub(r"\(\s*\*\s*\w*\s*\)\s*\([^()]*\)", "(*)()", params))
        for param in filter(None, (p.strip() for p in params.split(","))):
            if "(*)(" in param or re.match(r"(?:const\s+)?void\s*\*", param):
                continue
            if words_of(param) & (aliases | tables):
                continue
            return None  # an object to keep it in
        return f"the function {name} sets a hook with nothing to keep it in but a global"
    return variable_fault(declaration, aliases, tables, "the namespace-scope variable")


def hook_faults(text: str, aliases: set, tables: set):
    """(line, fault) of the hooks that one file can plant."""
    code = strip_code(text)
    faults = []
    stack = []  # what each open brace opened: ns, record, init, func, inner
    bodies = []  # where each open function body starts
    start = 0

    def at_namespace_scope():
        return all(kind == "ns" for kind in stack)

    def report(begin, end, fault):
        if fault:
            skipped = len(code[begin:end]) - len(code[begin:end].lstrip())
            faults.append((code.count("\n", 0, begin + skipped) + 1, fault))

    for i, c in enumerate(code):
        if c == ";" and at_namespace_scope():
            report(start, i, declaration_fault(code[start:i], aliases, tables))
            start = i + 1
        elif c == "{" and not at_namespace_scope():
            stack.append("inner")
        elif c == "{":
            head = " ".join(code[start:i].split())
            if re.search(r"\bnamespace\b", head) and "(" not in head or re.fullmatch(r'extern\s*"[^"]*"', head):
                stack.append("ns")
                start = i + 1
            elif RECORD_HEAD.fullmatch(head):
                stack.append("record")
            elif head.endswith("=") or re.search(r"[\w\]]$", head) and "(" not in without_angles(head):
                stack.append("init")
            else:
                report(start, i, declaration_fault(head, aliases, tables))
                stack.append("func")
                bodies.append(i)
        elif c == "}":
            kind = stack.pop() if stack else "ns"
            if kind == "func":
                begin = bodies.pop()
                body = code[begin:i]
                for m in re.finditer(r"(?:^|[;{}])\s*((?:static|thread_local)\b[^;{}()=]*(?:\([^;{}]*)?)", body):
                    if re.match(r"(?:static|thread_local)\s+(?:const\w*\s+)?\w[\w:]*\s+\w+\s*\(", m.group(1)):
                        continue
                    fault = variable_fault(m.group(1), aliases, tables, "the static local")
                    report(begin + m.start(1), begin + m.end(1), fault)
            if at_namespace_scope() and kind in ("ns", "func"):
                start = i + 1
    return faults


def main() -> int:
    arguments = sys.argv[1:]
    with_hooks = "--hooks" in arguments
    arguments = [a for a in arguments if a != "--hooks"]
    root = pathlib.Path(arguments[0]) if arguments else pathlib.Path(__file__).resolve().parent.parent / "src"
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
    codes = [] if not with_hooks else [strip_code(path.read_text(encoding="utf-8", errors="replace"))
             for folder in (root, root.parent / "include") if folder.is_dir()
             for path in sorted(folder.rglob("*")) if path.suffix in (".h", ".cpp", ".c", ".inc")]
    aliases, tables = hook_types(codes)
    hooks = 0
    for path in sorted(root.rglob("*")) if with_hooks else []:
        if path.suffix not in (".h", ".cpp", ".c", ".inc"):
            continue
        relative = path.relative_to(root).as_posix()
        for number, fault in hook_faults(path.read_text(encoding="utf-8", errors="replace"), aliases, tables):
            hooks += 1
            faults.append(f"{relative}:{number}: {fault}")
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
        print(f"layer check: {len(faults) - pairs - hooks} upward or unplaced include(s), "
              f"{pairs} pair(s) of modules that include each other, {hooks} hook(s)", file=sys.stderr)
        return 1
    print("layer check: every include points down, no two modules include each other"
          + (" and nothing plants a hook" if with_hooks else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
