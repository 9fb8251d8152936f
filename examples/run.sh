#!/usr/bin/env bash
# The main job of the zeq tool on a small example: a new database, a table
# loaded from a CSV file, and a query on its rows.
# Usage: examples/run.sh [path/to/zeq]   (default: build/release/zeq)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
zeq="${1:-$here/../build/release/zeq}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$zeq" create "$work/people.zeq"
"$zeq" import "$work/people.zeq" --table people --source csv --path "$here/people.csv"
"$zeq" query "$work/people.zeq" "from people where [born > 1900-01-01] sort [born asc]"
