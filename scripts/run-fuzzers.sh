#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on a copy of its seed
# corpus for a bounded time. Usage: scripts/run-fuzzers.sh [SECONDS]
# (default 20 a target). Exits non-zero when any target reports a crash, a
# leak, a timeout or a sanitizer error; the input that did it is kept under
# the build folder and its path is printed.
# TAVRIN_FUZZ_BUILD picks the build folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
build=${TAVRIN_FUZZ_BUILD:-build/fuzz}
targets=(command_line_fuzz profile_fuzz mail_file_fuzz vcard_fuzz compose_fuzz
         smtp_reply_fuzz smtp_transport_fuzz queue_envelope_fuzz)

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target "${targets[@]}" -j4 >"$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; exit 1; }

# Reports from the sanitizers end the run with a failure; leaks inside the
# system's glib and GMime caches are not ours and are suppressed.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

work="$build/runs"
rm -rf "$work"
mkdir -p "$work"
failed=0
passes=0
failures=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts/"
  mkdir -p "$corpus" "$artifacts"
  cp "tests/fuzz/corpus/$name/"* "$corpus/"
  # Inputs that are fixtures of the other tests are seeds too, taken from
  # there rather than copied into the corpus.
  case $name in
    mail_file) cp tests/fixtures/mailfile/*.txt tests/fixtures/e2e/*.txt "$corpus/" ;;
    vcard) cp tests/fixtures/vcard/*.vcf tests/fixtures/e2e/contacts.vcf "$corpus/" ;;
    profile) cp tests/fixtures/settings/*.ini tests/fixtures/window/*.ini "$corpus/" ;;
  esac
  log="$work/$name/fuzz.log"
  start=$(date +%s)
  # Inputs that once found a fault are replayed first, so a fault that is
  # known stays visible until it is mended.
  known=(tests/fuzz/crashes/"$name"/*)
  if [[ -e ${known[0]} ]] && ! "$build/$target" "${known[@]}" \
      >"$work/$name/replay.log" 2>&1; then
    echo "$target: FAILED on a saved input under tests/fuzz/crashes/$name" \
         "(log $work/$name/replay.log)"
    grep -E "check failed|ERROR|SUMMARY" "$work/$name/replay.log" | head -5 >&2 || true
    failed=1
    failures=$((failures + 1))
    continue
  fi
  # -max_total_time bounds the run; -timeout catches one input that hangs,
  # -rss_limit_mb one that eats memory.
  if "$build/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" >"$log" 2>&1; then
    status=ok
    passes=$((passes + 1))
  else
    status=FAILED
    failed=1
    failures=$((failures + 1))
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(ls "$artifacts" 2>/dev/null | head -1)
  echo "$target: $status, ${runs:-0} inputs in $(( $(date +%s) - start ))s" \
       "${found:+(input kept in $artifacts$found, log $log)}"
  if [[ $status == FAILED ]]; then
    grep -E "ERROR|check failed|SUMMARY" "$log" | head -5 >&2 || true
  fi
done
echo "fuzz: $passes passed, $failures failed"
exit $failed
