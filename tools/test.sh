#!/usr/bin/env bash
# Builds everything and runs the whole test suite, in this order:
# 1. the Debian packages the tests need (tools/setup.sh test), and the native
#    build, every warning of the project's own code an error;
# 2. the Windows build (mingw-w64) and its tests under Wine, so no POSIX call
#    slips into the portable code (tools/wine-tests.sh);
# 3. the packages: the .deb, the signed .exe, the MSI and the ZIP, each built
#    twice and compared, and installed as users install them (tools/package.sh);
# 4. the unit and end-to-end tests with CTest, each case a test of its own (a
#    real smart-card stack among them, which needs root for its private pcscd);
#    then the packaged user unit under a real systemd booted in namespaces of
#    its own (root too);
# 5. a 2-minute soak of the real binary through the card's and the
#    workspace's events, a year of certificates (ends, renewals on key files
#    and on a token, reloads, a refusal, an outage, a backlog) in a few
#    minutes, a 1-minute soak of the Windows program under Wine through the
#    workspace's events, and a 2-minute one of it as a service of Wine's;
# 6. a short benchmark run, whose figures are printed and never judged;
# 7. one end-to-end signing run under valgrind;
# 8. the unit and end-to-end tests again, built with AddressSanitizer and
#    UndefinedBehaviorSanitizer;
# 9. each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh test
# Every warning in the project's own code is an error here (every build below).
export VELQUOR_WERROR=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_TESTS=ON -DVELQUOR_WERROR=ON >/dev/null
cmake --build build -j2

echo "test: the Windows build (mingw-w64) and its tests under Wine"
bash tools/wine-tests.sh

echo "test: the Debian package, the signed .exe, the MSI and the ZIP (each build made twice and compared)"
bash tools/package.sh

ctest --test-dir build --output-on-failure

echo "test: the packaged user unit under a real systemd (PID 1 of private namespaces)"
bash tests/systemd/user_unit_test.sh

echo "test: a 2-minute soak on the emulated card (longer: bash tools/soak.sh 10)"
build/tests/velquor-soak 2 build/velquor-signer
echo "test: a year in a few minutes: key files, then a SoftHSM2 token, through renewals, ends and reloads"
build/tests/velquor-year build/velquor-signer
echo "test: a 1-minute soak of the Windows program under Wine, through the workspace's events"
VELQUOR_WINE_PREPARE="$PWD/build-mingw/wine_prepare.exe" build/tests/velquor-soak 1 build-mingw/velquor-signer.exe
echo "test: a 2-minute soak of the Windows program as a service of Wine's (longer: bash tools/soak.sh --windows 10)"
VELQUOR_WINE_PREPARE="$PWD/build-mingw/wine_prepare.exe" build/tests/velquor-soak 2 build-mingw/velquor-signer.exe --service

echo "test: the benchmark, briefly (figures only, never a pass mark; full run: bash tools/bench.sh)"
VELQUOR_WINE_SIGNER="$PWD/build-mingw/velquor-signer.exe" build/bench/signer_bench build/velquor-signer --quick

echo "test: one end-to-end signing run under valgrind memcheck"
VELQUOR_SIGNER_WRAPPER="$(command -v valgrind) -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite" \
  VELQUOR_SIGNER_BINARY="$PWD/build/velquor-signer" \
  build/tests/e2e_tests --gtest_filter=EndToEnd.SignsFromFilesOverHttpsInEveryKeyForm

echo "test: unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUOR_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build build-asan -j2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure

echo "test: fuzz targets, briefly (longer: bash tools/fuzz.sh 600)"
bash tools/fuzz.sh "${VELQUOR_FUZZ_SECONDS:-10}"
