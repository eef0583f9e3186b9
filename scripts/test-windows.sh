#!/usr/bin/env bash
# Runs the end-to-end tests of the executable against jsonbatch.exe under
# wine: the tests themselves, the scripted server and the other servers run
# on the Linux side of loopback. A test that cannot run under wine skips
# itself, saying why.
# Usage: test-windows.sh NATIVE_BUILD_FOLDER JSONBATCH_EXE WINE_PREFIX
#   NATIVE_BUILD_FOLDER  holds the built end-to-end tests (ctest)
set -euo pipefail
native=$1
exe=$(realpath "$2")
export WINEPREFIX
WINEPREFIX=$(realpath -m "$3")

# No debug channels: wine's own messages would land in the standard error
# the tests read. No Mono or Gecko: a console program needs neither, and
# asking for them would stop to download. Arguments and names reach the
# program in UTF-8 only when wine's side reads them in a UTF-8 locale.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
export JSONBATCH_TEST_EXECUTABLE=$exe
export JSONBATCH_WINE=${JSONBATCH_WINE:-/usr/bin/wine}

# The prefix is made once and kept in the build folder: making it takes
# longer than the tests.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "test-windows: making the wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
# One wine server for the whole run, so that each run of the program does
# not start one of its own; it is stopped, with what it still runs, at the
# end. It is started with its output elsewhere: the tests wait for the end
# of their programs' output, which a server holding it would never give.
wineserver --persistent </dev/null >/dev/null 2>&1
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
# The first program of a new server starts wine's own background processes,
# which inherit its output and would hold a test's pipes open to the end:
# that first program is this one, with its output going nowhere.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

ctest --test-dir "$native" --output-on-failure -j2 -L e2e
