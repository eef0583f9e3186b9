#!/usr/bin/env bash
# clang-tidy over src/ with the checks of .clang-tidy, from the compile
# commands of a configured build folder; any warning fails.
# Usage: tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
build=$1
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
log=$build/tidy.log

if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json; configure the build first" >&2
  exit 1
fi
if run-clang-tidy-14 -p "$build" -j "$jobs" -quiet "^$root/src/" \
  >"$log" 2>&1; then
  echo "tidy: no warnings in src/"
  exit 0
fi
# The findings alone: the log also holds each file's command line and
# clang's count of the warnings it left out in the libraries' headers.
sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings\{0,1\} generated\.$' >&2 ||
  true
echo "tidy: clang-tidy found the above (all of its output: $log)" >&2
exit 1
