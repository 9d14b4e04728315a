#!/usr/bin/env bash
# The address book at full size: a vCard file of CARDS cards (default
# 1,000,000, about 62 MB) read and indexed by AddressBook::Load in a fresh
# process, then NAMES names (default 100,000) resolved against it; medians
# of ROUNDS runs of the time to read and index, the time to resolve, and
# the process's peak memory against the file's size (targets: indexed in at
# most 1 s, peak at most 2x the file). BEFORE, when given, is an
# address_book_load built from an older tree (the program uses only Load
# and Resolve, so bench/address_book_load.cpp builds there as it is), run
# on the same file in the same rounds.
#
#   bash bench/address_book_bench.sh [BUILD_DIR] [CARDS] [ROUNDS] [BEFORE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
cards=${2:-1000000}
rounds=${3:-5}
before=${4:-}
names=${NAMES:-100000}
tool=$build/address_book_load
[ -x "$tool" ] || { echo "no $tool: build with -DTAVRIN_BENCH=ON first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
book=$work/book.vcf
"$tool" write "$book" "$cards"
bytes=$(stat -c %s "$book")
echo "$cards cards, $bytes bytes ($((bytes / 1048576)) MiB); $names names; $rounds rounds"

builds=(after)
[ -z "$before" ] || builds=(before after)
for round in $(seq "$rounds"); do
  for name in "${builds[@]}"; do
    program=$tool
    [ "$name" = after ] || program=$before
    echo "$name $("$program" load "$book" "$cards" "$names")" >>"$work/runs"
  done
done

/usr/bin/python3 - "$work/runs" "$bytes" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    values = dict(f.split("=") for f in fields)
    runs.setdefault(name, []).append({k: float(v) for k, v in values.items()})
size = int(sys.argv[2])
for name, rows in runs.items():
    med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    peak = med["load_peak_kib"] * 1024
    print(f"{name:6} read and index {med['load_s']:.3f} s, resolve "
          f"{med['resolve_s']:.3f} s ({int(med['resolved'])} resolved), "
          f"peak {peak / 2**20:.0f} MiB = {peak / size:.2f} x the file "
          f"(the book {med['book_kib'] / 1024:.0f} MiB, the process before "
          f"it {med['base_kib'] / 1024:.1f} MiB)")
after = {k: statistics.median(r[k] for r in runs["after"]) for k in runs["after"][0]}
ok = after["load_s"] <= 1.0 and after["load_peak_kib"] * 1024 <= 2 * size
print("targets (indexed in <= 1 s, peak <= 2x the file): "
      + ("met" if ok else "NOT met"))
PY
