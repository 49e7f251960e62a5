#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing (as root;
# otherwise it names them and stops).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev g++-mingw-w64-x86-64-posix
  clang-14 libclang-rt-14-dev valgrind
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 opensc
  wine wine64
  dpkg-dev lintian systemd osslsigncode wixl zip unzip
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
