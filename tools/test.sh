#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the unit and end-to-end
# tests, and a Windows cross-build of the portable code, so no POSIX call
# slips into it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2

echo "test: cross-building the portable code with mingw-w64"
cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DVELQUOR_PORTABLE_ONLY=ON -DVELQUOR_TESTS=OFF >/dev/null
cmake --build build-mingw -j2

ctest --test-dir build --output-on-failure
