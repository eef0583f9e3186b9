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

# A node from elsewhere (not Debian's package) is as good, and installing
# Debian's over it would only shadow the one the machine chose.
if command -v node >/dev/null 2>&1; then
  kept=()
  for package in "${packages[@]}"; do
    [[ "$package" == nodejs ]] || kept+=("$package")
  done
  packages=("${kept[@]}")
fi

# The suite never uses a system nginx the package may start: it runs its own
# from a temporary folder, on a port of its own.
"$(dirname "$0")/install-missing.sh" setup-bench "${packages[@]}"
