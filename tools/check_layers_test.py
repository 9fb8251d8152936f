#!/usr/bin/env python3
"""The layer check's hook rule against fixture trees: the planted tree's
every hook is reported where it is, the handed-down tree passes, and each
form in CASES is judged alone in a one-file tree.

Usage: check_layers_test.py   (exit 0 when every case holds)
"""
import pathlib
import subprocess
import sys
import tempfile

TOOLS = pathlib.Path(__file__).resolve().parent
CHECK = TOOLS / "check_layers.py"
FIXTURES = TOOLS / "layer_fixtures"

PLANTED = [
    "core/budget.cpp:6: the namespace-scope variable g_reclaim holds a function pointer",
    "core/budget.cpp:7: the namespace-scope variable g_cache_hooks holds a function pointer",
    "core/budget.cpp:8: the namespace-scope variable t_on_refusal holds a function pointer",
    "core/budget.cpp:13: the function set_reclaim_hook sets a hook",
    "core/budget.cpp:16: the static local fallback holds a function pointer",
    "core/budget.h:11: the function set_reclaim_hook sets a hook",
    "storage/cache.cpp:10: the function install_cache_hooks sets a hook",
]

# (what the case shows, the text of core/case.cpp, the names reported; none: it passes)
CASES = [
    ("a raw pointer", "void (*g_hook)(int) = nullptr;", ["g_hook"]),
    ("an alias in an atomic", "using Hook = int (*)();\nstd::atomic<Hook> g_hook{nullptr};", ["g_hook"]),
    ("a raw type in an atomic", "std::atomic<int32_t (*)(Handle&)> g_settle{nullptr};", ["g_settle"]),
    ("a pointer to a table", "struct T { void (*f)(); };\nstd::atomic<const T*> g_table{nullptr};", ["g_table"]),
    ("a table of aliases", "using F = void (*)();\nstruct T {\n  std::atomic<F> f{nullptr};\n  F g;\n};\nT& t();\nT g_table;",
     ["g_table"]),
    ("a table with a context", "struct T { void (*f)(void*); void* user; };\nT g_table;", ["g_table"]),
    ("an array of slots", "using Hook = void (*)();\nHook g_hooks[4];", ["g_hooks"]),
    ("a thread_local slot", "namespace {\nthread_local void (*t_cb)(const char*) = nullptr;\n}", ["t_cb"]),
    ("a static member defined", "using Hook = void (*)();\nHook Holder::hook = nullptr;", ["hook"]),
    ("a static local table", "struct T { void (*f)(); };\nT& table() {\n  static T t;\n  return t;\n}", ["t"]),
    ("a setter of a raw pointer", "void set_batch_hook(int32_t (*hook)(Handle& h));", ["set_batch_hook"]),
    ("a prefixed installer", "void pg_install_hooks() {}", ["pg_install_hooks"]),
    ("a const pointer slot is fixed", "void (*const g_fixed)(int) = &f;", []),
    ("a constexpr table", "struct T { void (*f)(); };\nconstexpr T kTable{&g};", []),
    ("a const table", "struct T { void (*f)(); };\nconst T kTable{&g};", []),
    ("a constant pointer to a const table", "struct T { void (*f)(); };\nconst T* const kTable = &g;", []),
    ("a record that only holds one", "struct B { uint64_t used; void (*on_full)(); };\nB g_budget;", []),
    ("a member", "struct R {\n  void (*f)(int) = nullptr;\n  std::atomic<void*> p{nullptr};\n};", []),
    ("a parameter", "int run(void* a, int (*step)(void*, Handle&));", []),
    ("a local", "int f() {\n  void (*g)(int) = nullptr;\n  return g == nullptr;\n}", []),
    ("a setter of an object", "void rowmap_set_release_hook(RowMap& map, void (*hook)(void*), void* user);", []),
    ("a name that plants nothing", "void install_view(Handle& h, View& v);\nvoid set_color(int c);", []),
    ("text in a comment", "// std::atomic<Hook> g_hook;\n/* void (*g)(int); */", []),
    ("text in a literal", 'const char* kText = "void (*g)(int) = nullptr;";', []),
    ("a macro", "#define SLOT(n) void (*n)(int) = nullptr;\nint g_count = 0;", []),
]


def run(tree: pathlib.Path):
    done = subprocess.run([sys.executable, str(CHECK), "--hooks", str(tree)], capture_output=True, text=True)
    return done.returncode, done.stderr.splitlines()


def main() -> int:
    failures = []
    code, lines = run(FIXTURES / "planted")
    reported = [line for line in lines if not line.startswith("layer check:")]
    if code == 0:
        failures.append("planted: the tree passed")
    for expected in PLANTED:
        if not any(line.startswith(expected) for line in reported):
            failures.append(f"planted: not reported: {expected}")
    if len(reported) != len(PLANTED):
        failures.append(f"planted: {len(reported)} faults reported, {len(PLANTED)} expected: {reported}")
    code, lines = run(FIXTURES / "handed_down")
    if code != 0:
        failures.append(f"handed_down: {lines}")
    for what, text, names in CASES:
        with tempfile.TemporaryDirectory(prefix="check-layers-") as folder:
            tree = pathlib.Path(folder)
            (tree / "core").mkdir()
            (tree / "core" / "case.cpp").write_text("namespace zeq {\n" + text + "\n}  // namespace zeq\n")
            code, lines = run(tree)
            found = sorted(word for line in lines if not line.startswith("layer check:")
                           for word in line.split() if word in names or word.startswith(("g_", "t_", "set_")))
            if code != (1 if names else 0) or (names and not all(any(n == w for w in found) for n in names)):
                failures.append(f"{what}: expected {names or 'a pass'}, got rc {code}: {lines}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"check_layers_test: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
