#!/usr/bin/env bash
# Times the whole tavrin process sending one large mail file to the outbox in
# each encoding it reads under a UTF-8 locale: the same text in UTF-8, in
# Shift_JIS (CP932), in EUC-JP and in ISO-2022-JP, written by iconv, each
# RUNS times (default 5) in rounds, with medians of wall, user and system
# time, the peak memory, and each encoding beside UTF-8. An older tavrin
# binary given as the fourth word runs in the same rounds, so before and
# after come from one run.
#
#   bash bench/encodings_bench.sh [BUILD_DIR] [BODY_MB] [RUNS] [OLD_TAVRIN]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/release}
body_mb=${2:-200}
runs=${3:-5}
old=${4:-}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -z "$old" ] || [ -x "$old" ] || { echo "no $old" >&2; exit 1; }

bench_setup
export LANG=C.UTF-8

# The send benchmark's body (big_mail), in UTF-8 first.
big_mail "$work/utf8.txt" "$body_mb"
encodings=(utf8 cp932 eucjp jis)
iconv -f UTF-8 -t CP932 "$work/utf8.txt" >"$work/cp932.txt"
iconv -f UTF-8 -t EUC-JP "$work/utf8.txt" >"$work/eucjp.txt"
iconv -f UTF-8 -t ISO-2022-JP "$work/utf8.txt" >"$work/jis.txt"

programs=(new)
[ -n "$old" ] && programs+=(old)
declare -A walls users systems peaks
run_one() {  # program encoding
  local binary=$tavrin
  [ "$1" = old ] && binary=$old
  rm -rf "$XDG_DATA_HOME/tavrin"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$binary" "$work/$2.txt" \
    >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r wall user sys peak <"$work/time"
  walls[$1.$2]+="$wall " users[$1.$2]+="$user " systems[$1.$2]+="$sys "
  peaks[$1.$2]+="$peak "
}
for name in "${encodings[@]}"; do cat "$work/$name.txt" >/dev/null; done
# Each round runs the programs and encodings in an order of its own: a run
# right after the UTF-8 one pays about 0.1 s more system time (memory the
# kernel has to make ready again), which a fixed order would put on the
# same encoding every round.
for round in $(seq "$runs"); do
  for pair in $(printf '%s\n' "${programs[@]}" | while read -r program; do
      printf "$program.%s\n" "${encodings[@]}"; done | shuf); do
    run_one "${pair%%.*}" "${pair#*.}"
  done
done

med() { printf '%s\n' $1 | median; }
top() { printf '%s\n' $1 | sort -g | tail -n 1; }
echo "medians of $runs rounds; memory is the largest peak, beside the file"
printf '%-4s %-6s %9s %7s %7s %7s %9s %7s %6s %9s\n' prog enc MiB wall user sys \
  "peak MiB" "x file" "x utf8" "x before"
for program in "${programs[@]}"; do
  base=$(med "${walls[$program.utf8]}")
  for name in "${encodings[@]}"; do
    key=$program.$name
    size=$(stat -c %s "$work/$name.txt")
    wall=$(med "${walls[$key]}")
    before=-
    if [ "$program" = new ] && [ -n "$old" ]; then
      before=$(awk -v a="$wall" -v b="$(med "${walls[old.$name]}")" \
        'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    fi
    awk -v p="$program" -v e="$name" -v s="$size" -v w="$wall" \
      -v u="$(med "${users[$key]}")" -v y="$(med "${systems[$key]}")" \
      -v m="$(top "${peaks[$key]}")" -v b="$base" -v o="$before" 'BEGIN {
      printf "%-4s %-6s %9.1f %7.3f %7.3f %7.3f %9.1f %7.2f %6.2f %9s\n",
        p, e, s / 1048576, w, u, y, m / 1024, m * 1024 / s, w / b, o
    }'
  done
done
