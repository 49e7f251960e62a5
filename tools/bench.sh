#!/usr/bin/env bash
# Builds the program and its benchmark and prints the figures: a pass over
# 2,000 documents beside the bare cost of a signature and a round trip,
# connections, idle cost, memory and start-up, and the Windows program's
# pass under Wine. About two minutes; --quick for a shorter idle run and
# fewer repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target velquor-signer signer_bench
cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_TESTS=ON >/dev/null
cmake --build build-mingw -j2 --target velquor-signer
VELQUOR_WINE_SIGNER="$PWD/build-mingw/velquor-signer.exe" build/bench/signer_bench build/velquor-signer "$@"
