#!/usr/bin/env bash
# The main job, end to end on this machine: builds, makes a demo seal and a
# test CA, starts the test workspace over HTTPS with a few documents pending,
# runs velquor-signer against it until every document is signed and its
# signature verified, then stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what building the program and the test workspace needs: no test tools.
bash tools/setup.sh build
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUOR_TESTS=OFF -DVELQUOR_WORKSPACE=ON >/dev/null
cmake --build build-demo -j2 --target velquor-signer velquor-workspace

demo=build-demo/demo
rm -rf "$demo"
mkdir -p "$demo/home"
build-demo/tools/workspace/velquor-workspace pki "$demo"

build-demo/tools/workspace/velquor-workspace serve --tls "$demo/server.pem" "$demo/server.key" \
  --token demo-access-key --pending 5 --port-file "$demo/port" --until-signed 60 &
workspace=$!
for _ in $(seq 100); do [[ -s $demo/port ]] && break; sleep 0.1; done
port=$(cat "$demo/port")

# A private HOME keeps the demo's settings apart from the user's own; the
# test CA is trusted for this run only.
HOME=$PWD/$demo/home SSL_CERT_FILE=$PWD/$demo/ca.pem build-demo/velquor-signer \
  -server "https://localhost:$port" -token demo-access-key \
  -cert-file "$demo/seal.pem" -key-file "$demo/seal.key" -every 1s </dev/null &
signer=$!

status=0
wait "$workspace" || status=$?
kill -INT "$signer" 2>/dev/null || true
signer_status=0
wait "$signer" || signer_status=$?

if [[ $status -eq 0 && $signer_status -eq 0 ]]; then
  echo "demo: every document was signed and verified; the workspace and velquor-signer have stopped"
else
  echo "demo: failed (workspace $status, velquor-signer $signer_status)" >&2
  exit 1
fi
