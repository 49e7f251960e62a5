#!/usr/bin/env bash
# The soak: velquor-signer for MINUTES (default 10) against the emulated
# smart card and the test workspace, this script's program playing the
# service manager, while documents keep coming and the card, pcscd and the
# workspace go through their events in turn. Prints the figures; fails only
# on a lost document, a PIN try spent with no wrong PIN given, or a recovery
# that never came. Needs root (the card's pcscd runs in a namespace of its own).
#   bash tools/soak.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
bash tools/setup.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_TESTS=ON >/dev/null
cmake --build build -j2 --target velquor-soak velquor-signer
exec build/tests/velquor-soak "$minutes" build/velquor-signer
