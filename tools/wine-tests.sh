#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 and runs them under
# Wine, in a private prefix with one wineserver for the whole run: the .exe's
# import table (system libraries that are not KnownDLLs must not be in it),
# the Windows tests, and the end-to-end tests of the .exe against the native
# test workspace (which needs the native build: tools/test.sh makes it first),
# the .exe as a service last (it starts a session of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQUOR_TESTS=ON -DVELQUOR_WERROR="${VELQUOR_WERROR:-OFF}" >/dev/null
cmake --build build-mingw -j2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target e2e_tests velquor-signer

exe=build-mingw/velquor-signer.exe
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
echo "wine-tests: $exe, $(stat -c %s "$exe") bytes, imports: $(echo $imports)"
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ole32.dll | shell32.dll | ws2_32.dll) ;;
    *) echo "wine-tests: $exe imports $dll, which is not a KnownDLL" >&2; exit 1 ;;
  esac
done

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/velquor-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineserver -p
wineboot -i >/dev/null 2>&1

# Each case a test of its own (ctest -L wine, here and in the native build).
ctest --test-dir build-mingw --output-on-failure
unset WINEDLLOVERRIDES
export VELQUOR_WINE_SIGNER="$PWD/$exe" VELQUOR_WINE_PREPARE="$PWD/build-mingw/wine_prepare.exe" \
  VELQUOR_WINE_PLANTED="$PWD/build-mingw/planted" VELQUOR_SIGNER_BINARY="$PWD/build/velquor-signer"
ctest --test-dir build -L wine -R '^WineEndToEnd[.]' --output-on-failure
ctest --test-dir build -L wine -R '^WineService[.]' --output-on-failure
