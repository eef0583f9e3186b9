#!/usr/bin/env bash
# Runs the built executable the way a caller does: copied into a fresh base
# folder, started from there, then shows what it left behind.
set -uo pipefail
executable=${1:?usage: demo.sh PATH-TO-jsonbatch}

base=$(mktemp -d "${TMPDIR:-/tmp}/jsonbatch-demo-XXXXXX")
trap 'rm -rf -- "$base"' EXIT
cp -- "$executable" "$base/jsonbatch"

echo "== base folder: $base"
(cd "$base" && ./jsonbatch)
echo "== exit status: $?"
echo "== files in the base folder:"
ls -la "$base"
