#!/usr/bin/env bash
# Times `jsonbatch JOB` against other HTTP clients doing the same job, against
# the same local nginx, in one run, and prints a Markdown table.
#
#   bench/suite/run.sh [BUILD_DIR]        (or: make bench-suite)
#
# Environment: RUNS (timed runs per tool and scenario, 5), SCENARIOS ("S1 S2
# S3 S4 S5 S6 S7"), TABLE (where the table goes, BUILD_DIR/bench-suite.md),
# WRK_SECONDS (2), S6_BYTES (the smaller size of S6's answers, 3 MB),
# S7_SERVICES (S7's services, all of `suite.py s7 services` unless told),
# S7_BODY ("json" or "empty": what S7's refusals carry, json). Needs
# scripts/setup-bench.sh's packages.
#
# Everything it writes, nginx's and the scripted servers' files included,
# lives in one mktemp folder that the exit trap removes after stopping the
# servers, on failure too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
scenarios=${SCENARIOS:-S1 S2 S3 S4 S5 S6 S7}
table=${TABLE:-$build_dir/bench-suite.md}
wrk_seconds=${WRK_SECONDS:-2}
s6_bytes=${S6_BYTES:-3000000}
# Debian's interpreter, which is where python3-aiohttp lands, whatever
# python3 comes first on PATH.
python=/usr/bin/python3
program=$build_dir/src/jsonbatch

for tool in nginx wrk curl node "$python" /usr/bin/time timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is missing; run scripts/setup-bench.sh" >&2
    exit 1
  fi
done
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
if [[ ! -f $echo_module ]] || ! "$python" -c 'import aiohttp' 2>/dev/null; then
  echo "run.sh: nginx's echo module or aiohttp is missing;" \
    "run scripts/setup-bench.sh" >&2
  exit 1
fi
# Its output is kept out of the timings, and shown when it fails.
build_log=$build_dir/bench-suite-build.log
if ! cmake --build "$build_dir" --target jsonbatch >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: building jsonbatch failed; all of its output: $build_log" >&2
  exit 1
fi

work=$(mktemp -d)
nginx_pid=""
s7_pid=""
cleanup() {
  local pid
  for pid in $s7_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nginx's workers drop to an unprivileged user when started as root and must
# still read the document.
chmod 755 "$work"
mkdir -p "$work/nginx" "$work/out" "$work/base"
# The program's base folder is the one it sits in: its jobs and error log
# live next to it, so it runs from a copy here like any installed one.
cp "$program" "$work/base/jsonbatch"
"$python" "$here/suite.py" document "$work/big.json"
chmod 644 "$work/big.json"
# One answer of 200 MB, made only when its scenario runs.
if [[ " $scenarios " == *" S5 "* ]]; then
  "$python" "$here/suite.py" document "$work/huge.json" 200000000
  chmod 644 "$work/huge.json"
fi
# S6's answers of hostile shapes, at two sizes each.
s6_shapes=$("$python" -c "import sys; sys.path.insert(0, '$here'); import suite; print(' '.join(suite.SHAPES))")
if [[ " $scenarios " == *" S6 "* ]]; then
  "$python" "$here/suite.py" shapes "$work/s6" "$s6_bytes"
  chmod 755 "$work/s6"
  chmod 644 "$work"/s6/*.json
fi

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
load_module $echo_module;
# One worker leaves the other core to the client under test.
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  # So high that every new connection counted is the client's own choice.
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  default_type application/json;
  sendfile on;
  server {
    listen 127.0.0.1:$port backlog=4096;
    location = /small { return 200 '{"ok":true,"id":1,"name":"small answer"}'; }
    # Echoes the element's number, so that the order of answers is checked.
    location = /slow { echo_sleep 0.02; echo '{"ok":true,"slow":true,"i":"\$arg_i"}'; }
    location = /big { alias $work/big.json; }
    location = /huge { alias $work/huge.json; }
    location /s6/ { alias $work/s6/; }
    location = /status { stub_status; }
  }
}
EOF
# timeout bounds nginx's life even if this script dies without its trap, and
# passes the trap's TERM on to nginx.
timeout 3600 nginx -p "$work/nginx" -e "$work/nginx/error.log" \
  -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do
  curl -sf "$base/status" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf "$base/status" >/dev/null

# accepts and requests, from stub_status.
counters() {
  curl -sf "$base/status" | awk 'NR == 3 { print $1, $3 }'
}

results=$work/results.tsv
: >"$results"

# ---------------------------------------------------------------------------
# OUR SIDE. The single place that decides what runs for "ours": `jsonbatch
# JOB` from the base folder, on a fresh job folder holding the scenario's
# data.json, timed from start to exit like every other client.
#   $1 scenario folder  $2 concurrency limit  $3 empty output folder
ours_command() {
  local job=$work/base/$(basename "$1")
  rm -rf "$job"
  mkdir -p "$job"
  cp "$1/data.json" "$job/data.json"
  ours_result=$job/result.json
  cwd=$work/base
  command=("$work/base/jsonbatch" "$(basename "$1")")
}
# ---------------------------------------------------------------------------

# Sets `command`, `cwd` and `check` (how suite.py checks the output) for one
# tool. $1 tool  $2 scenario folder  $3 limit  $4 output folder  $5 count
# $6 url
tool_command() {
  cwd=$4
  case $1 in
    ours)
      ours_command "$2" "$3" "$4"
      check=(job "$ours_result")
      ;;
    curl)
      if (($5 == 1)); then
        command=(curl -K "$2/curl.conf")
      else
        command=(curl --parallel --parallel-max "$3" -K "$2/curl.conf")
      fi
      check=(files "$4")
      ;;
    aiohttp)
      command=("$python" "$here/peer_aiohttp.py" "$3" "$2/requests.tsv"
        "$4/result.json")
      check=(array "$4/result.json")
      ;;
    node)
      command=(node "$here/peer_node.mjs" "$3" "$2/requests.tsv"
        "$4/result.json")
      check=(array "$4/result.json")
      ;;
    wrk)
      local script=()
      [[ -s $2/wrk.lua ]] && script=(-s "$2/wrk.lua")
      command=(wrk -t1 -c"$3" -d"${wrk_seconds}s" "${script[@]}" "$6")
      check=()
      ;;
  esac
}

# Runs one tool once; with a run number, appends its figures to results.
# $1 scenario  $2 run (0 for the warm-up)  $3 tool  $4 scenario folder
# $5 limit  $6 count  $7 url
measure() {
  local out=$work/out/$3
  rm -rf "$out"
  mkdir -p "$out"
  tool_command "$3" "$4" "$5" "$out" "$6" "$7"
  local before after start end
  before=$(counters)
  start=$EPOCHREALTIME
  if ! (cd "$cwd" && /usr/bin/time -f '%U %S %M' -o "$work/time.txt" \
    timeout 600 "${command[@]}" >"$work/tool.log" 2>&1); then
    echo "run.sh: $1 $3 failed:" >&2
    tail -20 "$work/tool.log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  after=$(counters)
  if (($2 == 0)) && ((${#check[@]})); then
    "$python" "$here/suite.py" check "${check[@]}" "$4" || {
      echo "run.sh: $1 $3 gave a wrong output" >&2
      exit 1
    }
  fi
  local extra=0
  if [[ $3 == wrk ]]; then
    extra=$(awk '/^Requests\/sec:/ { print $2 }' "$work/tool.log")
  elif [[ $1 == S3 ]]; then
    extra=$(($6 * $(stat -c %s "$work/big.json")))
  elif [[ $1 == S5 ]]; then
    extra=$(stat -c %s "$work/huge.json")
  elif [[ $1 == S6-* ]]; then
    extra=$(stat -c %s "$s6_document")
  fi
  if (($2 > 0)); then
    read -r user sys rss <"$work/time.txt"
    read -r accepts0 requests0 <<<"$before"
    read -r accepts1 requests1 <<<"$after"
    # The later stub_status read is itself one connection and one request.
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" \
      "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')" \
      "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" \
      "$rss" $((requests1 - requests0 - 1)) $((accepts1 - accepts0 - 1)) \
      "$extra" >>"$results"
  fi
}

# S7: one scripted server per service, started here and stopped by
# s7_stop or the exit trap; its lifetime bounds it should both be missed.
# $1 service  $2 lifetime in seconds. Sets s7_pid and s7_base.
s7_start() {
  "$python" "$here/suite.py" s7 script "$1" "$s7_body" "$work/s7-$1.json"
  : >"$work/s7-server.out"
  timeout "$2" "$python" "$work/scripted_server.py" --script \
    "$work/s7-$1.json" --ignore-stdin --lifetime "$2" \
    >"$work/s7-server.out" 2>"$work/s7-server.err" &
  s7_pid=$!
  local port=""
  for _ in $(seq 200); do
    port=$(awk 'NR == 1 && $1 == "PORT" { print $2 }' "$work/s7-server.out")
    [[ -n $port ]] && break
    sleep 0.05
  done
  if [[ -z $port ]]; then
    echo "run.sh: S7's server for $1 did not start:" >&2
    cat "$work/s7-server.err" >&2
    exit 1
  fi
  s7_base=127.0.0.1:$port
}
s7_stop() {
  kill -TERM "$s7_pid" 2>/dev/null || true
  wait "$s7_pid" 2>/dev/null || true
  s7_pid=""
}

# One run of ours on S7's service, from a reset server and an empty error
# log, so that what the run left and what the service saw are its own. A
# run that fails or overruns is reported, not fatal: that is a finding.
# $1 service  $2 variant  $3 time bound in seconds
s7_run() {
  local sub=S7-$1-$2
  local folder=$work/$sub out=$work/out/$sub
  rm -rf "$folder" "$out"
  mkdir -p "$out"
  "$python" "$here/suite.py" s7 job "$1" "$2" "$s7_base" "$folder"
  ours_command "$folder" 50 "$out"
  curl -sf "http://$s7_base/__reset" >/dev/null
  : >"$work/base/errors.log"
  rm -f "$work/time.txt"
  local start end status=0
  start=$EPOCHREALTIME
  (cd "$cwd" && /usr/bin/time -f '%U %S %M' -o "$work/time.txt" \
    timeout -k 15 "$3" "${command[@]}" >"$work/tool.log" 2>&1) || status=$?
  end=$EPOCHREALTIME
  curl -sf "http://$s7_base/__records" >"$out/records.json" || true
  cp "$work/base/errors.log" "$out/errors.log"
  local user=0 sys=0 rss=0
  [[ -s $work/time.txt ]] && read -r user sys rss < <(tail -1 "$work/time.txt")
  [[ $user =~ ^[0-9.]+$ ]] || user=0 sys=0 rss=0
  "$python" "$here/suite.py" s7 row "$1" "$2" "$ours_result" \
    "$out/errors.log" "$out/records.json" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" \
    "$rss" "$status" >>"$work/s7.jsonl"
  if ((status)); then
    echo "run.sh: $sub ended with status $status; its errors.log:" >&2
    tail -20 "$out/errors.log" >&2
  fi
  # The job and its result are counted; the log and the records stay in
  # the out folder until the exit trap.
  rm -rf "$folder" "$(dirname "$ours_result")"
}

scenario_meta=()
for scenario in $scenarios; do
  # Services that limit their rate, ours alone: no peer paces itself to a
  # service's rate. One run of each variant, from a fresh job folder.
  if [[ $scenario == S7 ]]; then
    s7_body=${S7_BODY:-json}
    s7_services=${S7_SERVICES:-$("$python" "$here/suite.py" s7 services)}
    # The scripted server as it is now, for every service alike.
    cp "$root/tests/server/scripted_server.py" "$work/scripted_server.py"
    : >"$work/s7.jsonl"
    s7_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    for service in $s7_services; do
      ideal=$("$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import suite
print(round(suite.s7_services()[sys.argv[2]]["ideal"]))' "$here" "$service")
      # Three times the ideal bounds a run that keeps waiting; the server
      # outlives its three runs.
      bound=$((3 * ideal + 30))
      s7_start "$service" $((3 * bound + 120))
      for variant in plain adaptive maxRate; do
        echo "run.sh: S7: $service, $variant (ideal ${ideal} s)" >&2
        s7_run "$service" "$variant" "$bound"
      done
      s7_stop
    done
    s7_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
    scenario_meta+=("$("$python" -c 'import json, sys; print(json.dumps(dict(
        name="S7", title=sys.argv[1], rows=sys.argv[2], body=sys.argv[3],
        load_before=sys.argv[4], load_after=sys.argv[5], count=0, ideal=0,
        bytes=0)))' "services that limit their rate, one run of each variant" \
        "$work/s7.jsonl" "$s7_body" "$s7_load_before" "$s7_load_after")")
    continue
  fi
  # Each of S6's answers is a job of one element of its own, for ours alone:
  # what is measured is how reading grows with an answer's size, whatever
  # its shape.
  if [[ $scenario == S6 ]]; then
    for shape in $s6_shapes; do
      for size in n 10n; do
        sub=S6-$shape-$size
        s6_document=$work/s6/$shape-$size.json
        folder=$work/$sub
        mkdir -p "$folder"
        "$python" "$here/suite.py" workload "$folder" get 1 \
          "$base/s6/$shape-$size.json" 1 "$s6_document"
        echo "run.sh: $sub: warm-up and $runs rounds of ours" >&2
        for run in $(seq 0 "$runs"); do
          measure "$sub" "$run" ours "$folder" 1 1 "$base/s6/$shape-$size.json"
        done
      done
    done
    scenario_meta+=("$("$python" -c 'import json, sys; print(json.dumps(dict(
        name="S6", title=sys.argv[1], shapes=sys.argv[2].split(), count=1,
        ideal=0, bytes=0)))' "one answer of each hostile shape, at $(awk "BEGIN { print $s6_bytes / 1e6 }") MB and ten times that" "$s6_shapes")")
    continue
  fi
  tools=(ours curl aiohttp node wrk)
  case $scenario in
    S1) kind=post count=20000 limit=50 url=$base/small
      title="20,000 POSTs of small JSON bodies, limit 50, fast route" ;;
    S2) kind=get count=2000 limit=50 url=$base/slow
      title="2,000 GETs of a route answering after 20 ms, limit 50" ;;
    S3) kind=get count=200 limit=8 url=$base/big
      title="200 GETs of a $(($(stat -c %s "$work/big.json") / 1000)) kB JSON document, limit 8" ;;
    S4) kind=post count=1 limit=1 url=$base/small
      title="a job of one element, start to exit (curl: one plain request)"
      tools=(ours curl aiohttp node) ;;
    # Peak memory, not time: the decoding peers would take minutes and
    # gigabytes here, and say nothing new.
    S5) kind=get count=1 limit=1 url=$base/huge
      title="one answer of $(($(stat -c %s "$work/huge.json") / 1000000)) MB, peak memory"
      tools=(ours curl) ;;
    *) echo "run.sh: no scenario $scenario" >&2; exit 1 ;;
  esac
  folder=$work/$scenario
  mkdir -p "$folder"
  document=$work/big.json
  [[ $scenario == S5 ]] && document=$work/huge.json
  "$python" "$here/suite.py" workload "$folder" "$kind" "$count" "$url" \
    "$limit" "$document"
  rounds=$runs
  # A single request is over in milliseconds: more rounds steady the median.
  [[ $scenario == S4 ]] && rounds=$((runs * 3))
  echo "run.sh: $scenario: warm-up and $rounds rounds of ${tools[*]}" >&2
  for run in $(seq 0 "$rounds"); do
    for tool in "${tools[@]}"; do
      measure "$scenario" "$run" "$tool" "$folder" "$limit" "$count" "$url"
    done
  done
  bytes=0
  [[ $scenario == S3 ]] && bytes=$((count * $(stat -c %s "$work/big.json")))
  [[ $scenario == S5 ]] && bytes=$(stat -c %s "$work/huge.json")
  scenario_meta+=("$("$python" -c 'import json, sys; print(json.dumps(dict(
      name=sys.argv[1], title=sys.argv[2], count=int(sys.argv[3]),
      ideal=int(sys.argv[3]) / int(sys.argv[4]) * 0.02,
      bytes=int(sys.argv[5]))))' "$scenario" "$title" "$count" "$limit" "$bytes")")
done

cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
versions="$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(curl --version |
  awk 'NR == 1 { print $1, $2 }'), $(wrk -v 2>&1 | awk 'NR == 1 { print $1, $2 }'),
  Python $("$python" -c 'import platform, aiohttp; print(platform.python_version(), "+ aiohttp", aiohttp.__version__)'),
  node $(node --version), $(c++ --version | head -1), libcurl $(curl-config --version 2>/dev/null | awk '{ print $2 }')"
"$python" - "$work/meta.json" "$runs" "$(nproc) cores, $cpu_model" \
  "$(date -u +%Y-%m-%d)" "$(echo $versions)" "${scenario_meta[@]}" <<'EOF'
import json, sys
path, runs, machine, date, versions, *scenarios = sys.argv[1:]
json.dump(dict(runs=int(runs), machine=machine, date=date, versions=versions,
               tools=["ours", "curl", "aiohttp", "node", "wrk"],
               scenarios=[json.loads(s) for s in scenarios]), open(path, "w"))
EOF
mkdir -p "$(dirname "$table")"
"$python" "$here/suite.py" report "$results" "$table" "$work/meta.json"
echo "run.sh: table written to $table" >&2
