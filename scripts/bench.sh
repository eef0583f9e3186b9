#!/usr/bin/env bash
# Runs the benchmarks built in the folder given as $1, then sets each figure
# that has a target beside it. Further arguments go to the benchmark program
# (e.g. --benchmark_filter=write).
set -euo pipefail

build_dir=${1:?usage: scripts/bench.sh BUILD_DIR [benchmark options]}
shift
program="$build_dir/bench/jsonbatch_json_bench"
if [[ ! -x "$program" ]]; then
  echo "bench: $program is not built (configure with -DJSONBATCH_BENCH=ON)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's cores are shared with whatever else runs, so each benchmark
# runs several times, in shuffled order, and the medians are compared.
"$program" --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/results.json" --benchmark_out_format=json "$@"

python3 - "$work/results.json" <<'PYTHON'
import json
import sys

with open(sys.argv[1]) as results:
    runs = json.load(results)["benchmarks"]
# CPU time leaves out the time the process waited for a core.
median = {run["run_name"]: run for run in runs
          if run.get("aggregate_name") == "median"}


def report(what, value, target, met):
    print(f"{what:<58} {value:6.2f}  target {target:<7} "
          f"{'met' if met else 'MISSED'}")


print()
for ours, what in [("read/ours", "decode"), ("read_text/ours", "answer read")]:
    if ours in median and "parse/boost" in median:
        speed = median["parse/boost"]["cpu_time"] / median[ours]["cpu_time"]
        report(f"our {what} speed / boost::json::parse speed", speed,
               ">= 0.5", speed >= 0.5)
# Into fresh strings, each writer's time includes the allocator's and the
# kernel's for new memory, which varies from run to run; into a reused
# string, only the writers' own work is left.
for ours, boost, what in [
        ("write_indented/ours", "serialize/boost", "fresh output"),
        ("write_indented_reused/ours", "serialize_reused/boost",
         "reused output")]:
    if ours in median and boost in median:
        ratio = median[ours]["cpu_time"] / median[boost]["cpu_time"]
        report(f"our indented write time / boost's, {what}", ratio,
               "<= 1.5", ratio <= 1.5)
if "read/ours" in median:
    memory = median["read/ours"]["memory_per_text_byte"]
    report("our decoded value's bytes / text bytes", memory, "<= 3",
           memory <= 3)
if "read_text/ours" in median:
    memory = median["read_text/ours"]["memory_per_text_byte"]
    report("an answer reader's bytes / text bytes", memory, "<= 1.5",
           memory <= 1.5)
# The answer path (bytes to the slot's text) against the tokenizing floor on
# the same text: the comparison suite's S3 document and S6 shapes.
for name in sorted(median):
    if not name.startswith("answer/"):
        continue
    floor = "floor/" + name[len("answer/"):]
    if floor in median:
        rate = median[floor]["cpu_time"] / median[name]["cpu_time"]
        report(f"{name[len('answer/'):]}: answer path rate / floor's", rate,
               ">= 0.25", rate >= 0.25)
PYTHON
