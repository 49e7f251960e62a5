#!/usr/bin/env bash
# The soak: velquor-signer for MINUTES (default 10) against the emulated
# smart card and the test workspace, this script's program playing the
# service manager, while documents keep coming and the card, pcscd and the
# workspace go through their events in turn. Prints the figures; fails only
# on a lost document, one posted twice, a PIN try spent with no wrong PIN
# given, or a recovery that never came. Needs root (the card's pcscd runs in
# a namespace of its own). With --windows, the Windows program instead, as a
# service of Wine's in a prefix of its own, through the workspace's events,
# renewed key files and a parameter change, a refused key, a backlog, and
# sc stop and start.
#   bash tools/soak.sh [--windows] [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
windows=
if [[ ${1:-} == --windows ]]; then
  windows=1
  shift
fi
minutes=${1:-10}
bash tools/setup.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_TESTS=ON >/dev/null
cmake --build build -j2 --target velquor-soak velquor-signer
if [[ -n $windows ]]; then
  cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_TESTS=ON >/dev/null
  cmake --build build-mingw -j2 --target velquor-signer wine_prepare
  VELQUOR_WINE_PREPARE="$PWD/build-mingw/wine_prepare.exe" exec build/tests/velquor-soak "$minutes" \
    build-mingw/velquor-signer.exe --service
fi
exec build/tests/velquor-soak "$minutes" build/velquor-signer
