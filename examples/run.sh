#!/usr/bin/env bash
# The main job of the zeq tool on a small example: a new database, a table
# with rows made by a program, and the rows printed back.
# Usage: examples/run.sh [path/to/zeq]   (default: build/release/zeq)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
zeq="${1:-$here/../build/release/zeq}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$zeq" create "$work/people.zeq"
"$zeq" exec "$work/people.zeq" --file "$here/people.zeq"
"$zeq" query "$work/people.zeq" "from people sort [born asc]"
