#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages,
# checks the layers' include rules, builds with -Wall -Wextra -Werror, runs
# the whole CTest suite, then builds and runs it once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and last runs each
# libFuzzer target for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== include rules of the layers"
/usr/bin/python3 scripts/check-includes.py

echo "== build (warnings are errors)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_WERROR=ON
cmake --build build/release -j"$jobs"
echo "== tests"
ctest --test-dir build/release -j"$jobs" --timeout 300

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_WERROR=ON \
  -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF
cmake --build build/sanitize -j"$jobs"
echo "== tests under the sanitizers"
# Any sanitizer report ends the process with a failure. The suppressions
# cover leaks inside system libraries (fontconfig, glib) only.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=99"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=98"
ctest --test-dir build/sanitize -j"$jobs" --timeout 600

echo "== fuzzing, 20 seconds a target"
bash scripts/run-fuzzers.sh 20
