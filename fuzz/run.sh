#!/usr/bin/env bash
# Runs a fuzz target for a while on a seed corpus:
#   run.sh TARGET SECONDS SEED_FOLDER [more libFuzzer options]
# New inputs and any crash input go to a temporary folder, never into the
# seeds; a failing input is kept there and its path printed.
set -euo pipefail
target=$1 seconds=$2 seeds=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/jsonbatch-fuzz.XXXXXX")
mkdir "$work/corpus"
status=0
"$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 \
  -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" || status=$?
if ((status != 0)); then
  echo "fuzz: failing input kept in $work" >&2
  exit "$status"
fi
rm -rf "$work"
