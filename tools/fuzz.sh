#!/usr/bin/env bash
# Builds the fuzz targets with clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS (default 10), starting
# from the seeds in tests/fuzz/corpus. New inputs go to build-fuzz/corpus, so
# the seeds in the repository stay as they are. Longer: bash tools/fuzz.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUOR_FUZZ=ON \
  -DVELQUOR_WERROR="${VELQUOR_WERROR:-OFF}" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" >/dev/null
cmake --build build-fuzz -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
status=0
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work=build-fuzz/corpus/$name
  mkdir -p "$work" build-fuzz/crashes
  dict=()
  case $name in list_answer | settings) dict=(-dict=tests/fuzz/json.dict) ;; esac
  if ! "build-fuzz/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$name-" "${dict[@]}" "$work" "$seeds" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see build-fuzz/$name.log and build-fuzz/crashes" >&2
    tail -40 "build-fuzz/$name.log" >&2
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$name.log")
  echo "fuzz: $name: ${runs:-?} runs in ${seconds}s, corpus $(ls "$work" | wc -l) inputs"
done
exit $status
