#!/usr/bin/env bash
# Installs, from Debian's packages, what the comparison suite under
# bench/suite/ needs beyond scripts/setup.sh: the local servers, the peer
# clients it measures against, and the tools that time them. Kept apart from
# setup.sh because CI neither runs the suite nor should pay for these.
# Quick when everything is already there.
set -euo pipefail

packages=(
  nginx
  libnginx-mod-http-echo
  wrk
  curl
  python3-aiohttp
  nodejs
  time
  linux-perf
  valgrind
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

# A node from elsewhere (not Debian's package) is as good, and installing
# Debian's over it would only shadow the one the machine chose.
if command -v node >/dev/null 2>&1; then
  kept=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs ]] || kept+=("$package")
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup-bench: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# The suite never uses a system nginx the package may start: it runs its own
# from a temporary folder, on a port of its own.
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
