#!/usr/bin/env bash
# Installs, from Debian's packages, everything jsonbatch needs to build, test
# and benchmark. Quick when everything is already there.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  clang-format
  clang-14
  libclang-rt-14-dev
  libcurl4-openssl-dev
  libboost-json1.81-dev
  libfmt-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  python3
  openssl
  nghttp2-server
  tinyproxy
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
