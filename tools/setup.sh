#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, when they are missing (as
# root; otherwise it names them, with the line that installs them, and stops).
#   bash tools/setup.sh build     the program and the test workspace (the demo)
#   bash tools/setup.sh test      everything the test command runs
#   bash tools/setup.sh package   the Debian package, the signed .exe, the MSI and the ZIP
#   bash tools/setup.sh --list P  prints the packages of purpose P, installs nothing
set -euo pipefail

# The program and the test workspace, built natively.
build=(
  cmake ninja-build g++ pkg-config ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libp11-kit-dev
)
# The Windows program, cross-built, and Wine to run it.
windows=(g++-mingw-w64-x86-64-posix wine wine64)
# Packaging: the .deb and its checks, Authenticode, the MSI and the ZIP; a
# SoftHSM2 token holds the test code-signing key.
package=(
  "${build[@]}" "${windows[@]}"
  dpkg-dev lintian systemd osslsigncode wixl msitools zip unzip libengine-pkcs11-openssl softhsm2 p11-kit
)
# The tests: GoogleTest, the sanitizers' and fuzzers' compiler, valgrind,
# SoftHSM2 tokens, a smart card emulated in software behind pcscd, vpcd and
# OpenSC, all reached through p11-kit, and all of packaging; gdb's gcore and
# strace, through which tests look for the access key in a core and at the
# folder syncs; a whole systemd, its bus and logind, for the user unit's test.
test=(
  "${package[@]}"
  libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev valgrind
  p11-kit-modules opensc opensc-pkcs11 pcscd vsmartcard-vpcd libcacard-dev libnss3-tools util-linux
  tinyproxy-bin gdb strace
  systemd-sysv dbus dbus-user-session libpam-systemd passwd procps iproute2 openssl
)

list=false
if [[ ${1:-} == --list ]]; then
  list=true
  shift
fi
purpose=${1:-test}
case $purpose in
  build) packages=("${build[@]}") ;;
  test) packages=("${test[@]}") ;;
  package) packages=("${package[@]}") ;;
  *) echo "setup: no purpose called '$purpose' (build, test or package)" >&2; exit 2 ;;
esac
if $list; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: $purpose needs these Debian packages, which are missing: ${missing[*]}" >&2
  echo "setup: run this as root, or: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing for $purpose: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
