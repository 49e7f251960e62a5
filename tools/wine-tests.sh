#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 and runs the tests
# under Wine, in a private prefix with one wineserver for the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVELQUOR_PORTABLE_ONLY=ON -DVELQUOR_TESTS=ON >/dev/null
cmake --build build-mingw -j2

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/velquor-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineserver -p
wineboot -i >/dev/null 2>&1
wine build-mingw/windows_tests.exe
