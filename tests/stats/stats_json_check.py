# Checks a statistics JSON document against expected members: argv[1] the
# document, argv[2] a JSON object of paths ("columns.1.distinct_est") to
# expected values, with "keys:<path>" naming the exact member order of an
# object. Prints "ok" or one line per mismatch.
import json
import sys


def at(doc, path):
    node = doc
    for part in path.split(".") if path else []:
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


doc = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=lambda pairs: dict(pairs))
expected = json.load(open(sys.argv[2], encoding="utf-8"))
bad = []
for path, want in expected.items():
    try:
        if path.startswith("keys:"):
            got = list(at(doc, path[5:]).keys())
        elif path.startswith("absent:"):
            parent, _, name = path[7:].rpartition(".")
            got = name in at(doc, parent)
            want = not want
        else:
            got = at(doc, path)
    except (KeyError, IndexError, TypeError) as e:
        bad.append(f"{path}: missing ({e!r})")
        continue
    if got != want or type(got) is not type(want):
        bad.append(f"{path}: {got!r} != {want!r}")
print("\n".join(bad) if bad else "ok")
