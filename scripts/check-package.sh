#!/usr/bin/env bash
# Checks the release archives as a user meets them: each is unpacked into a
# fresh folder, and its program runs real jobs from there against services
# on loopback that this script starts and stops.
#   Linux    what the archive holds, the README's links to the manual
#            leading to it; the program needs nothing but the C
#            library; a POST job against the scripted server, run with an
#            environment that names no library path; a GET job over HTTPS
#            and HTTP/2 (nghttpd), trusting a test CA through SSL_CERT_FILE,
#            refusing it without, and trusting it where the system keeps its
#            store (bound over Debian's bundle in a mount namespace of its
#            own)
#   Windows  what the archive holds, the README's and the manual's links to
#            each other under their .txt names, Windows line ends in its
#            text files, the version resource, and the POST job under wine
# Usage: check-package.sh PACKAGE_FOLDER [WINE_PREFIX]
#   WINE_PREFIX  a wine prefix to use (making one takes a minute); a fresh
#                one in the temporary folder when none is given
set -euo pipefail

if (($# < 1 || $# > 2)); then
  echo "usage: $0 PACKAGE_FOLDER [WINE_PREFIX]" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
packages=$(cd "$1" && pwd)
version=$(sed -n 's/^project(jsonbatch VERSION \([0-9][0-9.]*\).*/\1/p' \
  "$repo/CMakeLists.txt")
linux_name=jsonbatch-$version-linux-x86_64
windows_name=jsonbatch-$version-windows-x64

failures=0
pass() { echo "check-package: ok: $*"; }
fail() {
  echo "check-package: FAILED: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
servers=()
wine_started=
cleanup() {
  local pid
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $wine_started ]]; then
    wineserver --kill >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$packages" && sha256sum --quiet -c SHA256SUMS) ||
  fail "SHA256SUMS does not match the archives"

# Starts the scripted server in the background; sets `port`.
start_scripted_server() {
  local script=$1
  local output=$work/server.$RANDOM
  python3 "$repo/tests/server/scripted_server.py" --script "$script" \
    --ignore-stdin --lifetime 300 >"$output" &
  servers+=("$!")
  local tries
  for tries in $(seq 100); do
    port=$(sed -n 's/^PORT //p' "$output")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  echo "check-package: the scripted server did not start" >&2
  exit 1
}

# The POST job both programs run, and what it must leave.
cat >"$work/script.json" <<'EOF'
{"routes": [{"method": "POST", "path": "/items", "response": {"echo": true}}]}
EOF
start_scripted_server "$work/script.json"
post_job() {
  cat <<EOF
{
  "base_Url": "127.0.0.1:$port",
  "url": "/items",
  "ssl": false,
  "method": "POST",
  "connPool": 2,
  "data": [{"n": 1}, {"n": 2}, {"n": 3}]
}
EOF
}
slot() { printf '\t\t{\n\t\t\t"index": %d,\n\t\t\t"n": %d\n\t\t}' "$1" "$2"; }
post_result=$(printf '{\n\t"data": [\n%s,\n%s,\n%s\n\t]\n}' "$(slot 0 1)" \
  "$(slot 1 2)" "$(slot 2 3)")

# Whether FOLDER holds one folder NAME and in it just the FILES, in byte
# order.
check_listing() {
  local folder=$1 label=$2 name=$3 file
  shift 3
  local expected=./$name listing
  for file in "$@"; do expected+=" ./$name/$file"; done
  listing=$(cd "$folder" && find . -mindepth 1 | LC_ALL=C sort | xargs)
  if [[ $listing == "$expected" ]]; then
    pass "the $label archive holds $listing"
  else
    fail "the $label archive holds $listing, not $expected"
  fi
}

# Whether TEXT in FOLDER links to TARGET, a file beside it in FOLDER, and
# names it nowhere by its name in the repository, REPO_NAME.
check_link() {
  local folder=$1 text=$2 target=$3 repo_name=$4
  if ! grep -q "](${target}[#)]" "$folder/$text"; then
    fail "$text has no link to $target"
  elif [[ ! -f $folder/$(dirname "$text")/$target ]]; then
    fail "$text links to $target, which is not in the archive"
  elif [[ $target != "$repo_name" ]] && grep -qF "$repo_name" "$folder/$text"; then
    fail "$text still names $repo_name"
  else
    pass "$text links to $target"
  fi
}

# Whether the POST job in JOB_FOLDER left what it must.
check_post_result() {
  local job=$1 label=$2
  if [[ $(cat "$job/result.json" 2>/dev/null) == "$post_result" ]]; then
    pass "$label ran the POST job"
  else
    fail "$label's POST job left: $(cat "$job/result.json" 2>&1)"
  fi
}

# The requests the scripted server saw with the given User-Agent.
requests_from() {
  python3 -c '
import json, sys, urllib.request
port, agent = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(f"http://127.0.0.1:{port}/__records") as answer:
    records = json.load(answer)["requests"]
print(sum(1 for r in records
          if ["User-Agent", agent] in r["headers"] and r["target"] == "/items"))
' "$port" "$1"
}

# --- Linux ----------------------------------------------------------------

linux=$work/linux
mkdir "$linux"
tar -C "$linux" -xzf "$packages/$linux_name.tar.gz"
program=$linux/$linux_name/jsonbatch
check_listing "$linux" Linux "$linux_name" LICENSE README.md \
  THIRD-PARTY-NOTICES docs docs/manual.md jsonbatch
check_link "$linux/$linux_name" README.md docs/manual.md docs/manual.md
check_link "$linux/$linux_name" docs/manual.md ../README.md ../README.md
[[ -x $program ]] || fail "jsonbatch is not executable"

# Only glibc's own libraries, and its loader.
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  tr '\n' ' ')
others=$(tr ' ' '\n' <<<"$needed" | grep -vE \
  '^(|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2)$' || true)
if [[ -z $others ]]; then
  pass "the Linux program needs only: $needed"
else
  fail "the Linux program needs $others"
fi
echo "check-package: ldd says:"
ldd "$program" | sed 's/^/    /'
# The oldest C library the README promises: what the static unwinder of
# GCC 12 needs.
glibc=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
if [[ $(printf '%s\n' "$glibc" GLIBC_2.35 | sort -V | tail -1) == GLIBC_2.35 ]]; then
  pass "the Linux program needs the C library's $glibc at most"
else
  fail "the Linux program needs the C library's $glibc"
fi

mkdir "$linux/$linux_name/post"
post_job >"$linux/$linux_name/post/data.json"
# From another folder, with nothing of this machine's environment: the base
# folder is the program's own.
(cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 \
  "$program" post >"$work/linux.out" 2>&1) || fail "the Linux program failed"
check_post_result "$linux/$linux_name/post" "the Linux program"
[[ ! -s $work/linux.out ]] || fail "the Linux program printed: $(cat "$work/linux.out")"
sent=$(requests_from "jsonbatch/$version")
[[ $sent == 3 ]] && pass "the service saw 3 POSTs from jsonbatch/$version" ||
  fail "the service saw $sent POSTs from jsonbatch/$version"

# HTTPS with HTTP/2: nghttpd with a certificate of a CA of our own.
tls=$work/tls
mkdir -p "$tls/htdocs"
echo 'subjectAltName=IP:127.0.0.1' >"$tls/san.cnf"
(cd "$tls" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.pem -days 2 -subj '/CN=jsonbatch package check CA' &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 2 -extfile san.cnf) >/dev/null 2>&1
printf '{"secure": true}' >"$tls/htdocs/item.json"
tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 300 nghttpd --address=127.0.0.1 --htdocs="$tls/htdocs" "$tls_port" \
  "$tls/server.key" "$tls/server.pem" >/dev/null 2>&1 &
servers+=("$!")
for tries in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break
  sleep 0.1
done
mkdir "$linux/$linux_name/get"
cat >"$linux/$linux_name/get/data.json" <<EOF
{"base_Url": "127.0.0.1:$tls_port", "url": "/item.json", "method": "GET",
 "data": [{}]}
EOF
tls_result=$(printf '{\n\t"data": [\n\t\t{\n\t\t\t"index": 0,\n\t\t\t"secure": true\n\t\t}\n\t]\n}')
run_get() {
  rm -f "$linux/$linux_name/get/result.json"
  (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" "$@" "$program" get) ||
    return 1
  cat "$linux/$linux_name/get/result.json"
}
got=$(run_get SSL_CERT_FILE="$tls/ca.pem") || true
[[ $got == "$tls_result" ]] &&
  pass "the Linux program ran a GET job over HTTPS, trusting SSL_CERT_FILE" ||
  fail "the HTTPS job with SSL_CERT_FILE left: $got"
got=$(run_get) || true
[[ $got == *'tls: failed to verify certificate'* ]] &&
  pass "without SSL_CERT_FILE the test CA is refused" ||
  fail "without SSL_CERT_FILE the HTTPS job left: $got"
# The system's store as the program finds it on its own: the test CA bound
# over Debian's bundle, seen by this one process only.
if unshare --mount true 2>/dev/null; then
  got=$(unshare --mount bash -c '
    mount --bind "$1" /etc/ssl/certs/ca-certificates.crt || exit 1
    shift
    cd "$1" && env -i PATH=/usr/bin:/bin "$2" get >/dev/null || exit 1
    cat "$3"' _ "$tls/ca.pem" "$work" "$program" \
    "$linux/$linux_name/get/result.json") || true
  [[ $got == "$tls_result" ]] &&
    pass "the Linux program trusts the system's store it finds" ||
    fail "with the test CA in the system's store the HTTPS job left: $got"
else
  echo "check-package: no mount namespace here: the system's store is not checked"
fi

# --- Windows --------------------------------------------------------------

windows=$work/windows
mkdir "$windows"
python3 -m zipfile -e "$packages/$windows_name.zip" "$windows"
check_listing "$windows" Windows "$windows_name" LICENSE.txt README.txt \
  THIRD-PARTY-NOTICES.txt docs docs/manual.txt jsonbatch.exe
check_link "$windows/$windows_name" README.txt docs/manual.txt docs/manual.md
check_link "$windows/$windows_name" docs/manual.txt ../README.txt ../README.md
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt docs/manual.txt; do
  lines=$(wc -l <"$windows/$windows_name/$text")
  crlf=$(grep -c $'\r$' "$windows/$windows_name/$text" || true)
  [[ $lines -gt 0 && $lines == "$crlf" ]] ||
    fail "$text has $crlf Windows line ends in $lines lines"
done
# The strings of the version resource are UTF-16.
resource=$(strings -e l "$windows/$windows_name/jsonbatch.exe" | tr '\n' ' ')
if [[ $resource == *"FileVersion $version "* &&
  $resource == *"ProductVersion $version "* ]]; then
  pass "jsonbatch.exe carries version $version"
else
  fail "jsonbatch.exe has no version resource of $version"
fi

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=${2:+$(realpath -m "$2")}
WINEPREFIX=${WINEPREFIX:-$work/wine}
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
# As the wine tests do: one server, whose first program starts wine's own
# background processes with their output going nowhere.
wineserver --persistent </dev/null >/dev/null 2>&1
wine_started=yes
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
mkdir "$windows/$windows_name/post"
post_job >"$windows/$windows_name/post/data.json"
python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()' \
  "http://127.0.0.1:$port/__reset"
(cd "$work" && timeout 120 wine "$windows/$windows_name/jsonbatch.exe" post \
  </dev/null >"$work/windows.out" 2>&1) || fail "jsonbatch.exe failed under wine"
check_post_result "$windows/$windows_name/post" "jsonbatch.exe under wine"
sent=$(requests_from "jsonbatch/$version")
[[ $sent == 3 ]] && pass "the service saw 3 POSTs from jsonbatch.exe" ||
  fail "the service saw $sent POSTs from jsonbatch.exe"

echo "check-package: sizes in bytes:"
stat -c '    %s %n' "$program" "$windows/$windows_name/jsonbatch.exe" \
  "$packages/$linux_name.tar.gz" "$packages/$windows_name.zip" |
  sed "s|$work/||; s|$packages/||"
if ((failures > 0)); then
  echo "check-package: $failures checks failed" >&2
  exit 1
fi
echo "check-package: every check passed"
