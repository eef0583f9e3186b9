#!/usr/bin/env bash
# Runs a sample job the way a caller does: the executable copied into a fresh
# base folder, a job folder beside it, and a small JSON service on loopback
# that answers "429 Too Many Requests" when more than 4 requests arrive at
# once, while the job asks for 8.
set -uo pipefail
executable=${1:?usage: demo.sh PATH-TO-jsonbatch}
here=$(cd "$(dirname "$0")/.." && pwd)

base=$(mktemp -d "${TMPDIR:-/tmp}/jsonbatch-demo-XXXXXX")
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  rm -rf -- "$base"
}
trap cleanup EXIT

# The service stops when its stdin closes, so it cannot outlive the demo.
exec 3> >(python3 "$here/demo/demo_service.py" --limit 4 >"$base/service.out")
service_pid=$!
for _ in $(seq 50); do
  grep -q '^PORT ' "$base/service.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$base/service.out")
[ -n "$port" ] || { echo "demo service did not start" >&2; exit 1; }

cp -- "$executable" "$base/jsonbatch"
mkdir -p "$base/squares"
{
  printf '{"ssl": false, "base_Url": "127.0.0.1:%s", "url": "/v1/square",\n' "$port"
  printf ' "method": "post",\n'
  printf ' "connPool": 8, "errlist": ["429"],\n "data": ['
  for n in $(seq 1 11); do printf '{"n": %s}, ' "$n"; done
  printf '{"n": -1}]}\n'
} >"$base/squares/data.json"

echo "== job squares/data.json:"
cat "$base/squares/data.json"
echo "== running: jsonbatch squares (from $base)"
(cd "$base" && ./jsonbatch squares)
status=$?
echo "== exit status: $status"
echo "== squares/result.json:"
cat "$base/squares/result.json" 2>/dev/null && echo
echo "== errors.log:"
cat "$base/errors.log" 2>/dev/null
exec 3>&-
exit "$status"
