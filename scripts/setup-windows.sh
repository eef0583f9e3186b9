#!/usr/bin/env bash
# Installs, from Debian's packages, what `make windows` and `make test-windows`
# need besides scripts/setup.sh: CMake and Ninja (which make windows needs
# without the rest of setup.sh), the mingw-w64 cross compiler, dpkg-source
# and Debian's archive keyring for the dependencies' sources, and wine to run
# the result. Kept out of setup.sh because wine alone takes some 700 MB.
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++-mingw-w64-x86-64-posix
  dpkg-dev
  debian-archive-keyring
  xz-utils
  bzip2
  wine
  wine64
)

"$(dirname "$0")/install-missing.sh" setup-windows "${packages[@]}"
