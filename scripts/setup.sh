#!/usr/bin/env bash
# Installs, from Debian's packages, everything jsonbatch needs to build, test
# and benchmark, and to build the Linux release. Quick when everything is
# already there.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  clang-format
  clang-tidy-14
  clang-14
  libclang-rt-14-dev
  libcurl4-openssl-dev
  libboost-json1.81-dev
  libfmt-dev
  libxxhash-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  python3
  openssl
  nghttp2-server
  tinyproxy
  # The release's libraries, built from Debian's source packages (make linux)
  dpkg-dev
  debian-archive-keyring
  xz-utils
  bzip2
  perl
)

"$(dirname "$0")/install-missing.sh" setup "${packages[@]}"
