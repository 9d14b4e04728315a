#!/usr/bin/env bash
# Start-up: tavrin sending a one-recipient mail file to the outbox, beside
# a program that does nothing but is linked with the same libraries
# (startup_floor) and beside tavrin --version, timed with hyperfine in one
# run, with the median ratio to the floor (target: at most 1.2) and the
# peak memory of each. The outbox is on a tmpfs, so what is timed is the
# program and not the disk's sync; a second, shorter run gives the same send
# with the outbox on the build folder's disk. BEFORE, when given, is another
# tavrin binary (an older build) timed in the same run.
#
#   bash bench/startup_bench.sh [BUILD_DIR] [RUNS] [BEFORE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-300}
before=${3:-}
tavrin=$build/tavrin
floor=$build/startup_floor
for f in "$tavrin" "$floor"; do
  [ -x "$f" ] || { echo "no $f: build with -DTAVRIN_BENCH=ON first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
if ! diff <(needed "$tavrin") <(needed "$floor") >/dev/null; then
  echo "startup_floor does not link what tavrin links:" >&2
  diff <(needed "$tavrin") <(needed "$floor") >&2 || true
  exit 1
fi
echo "both link: $(needed "$tavrin" | tr '\n' ' ')"
if needed "$tavrin" | grep -Eq '^lib(Qt|X|xcb|GL|EGL|icu|fontconfig)'; then
  echo "tavrin links a desktop library" >&2
  exit 1
fi

work=$(mktemp -d /dev/shm/tavrin-startup.XXXXXX)
disk=$(mktemp -d "$build/startup-bench.XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf 'TO: taro@example.jp\nSUB: 起動の速さ\n本文です。\n' >"$work/mail.txt"

commands=(-n floor "$floor" -n version "$tavrin --version"
          -n send "$tavrin $work/mail.txt")
[ -z "$before" ] || commands+=(-n before_send "$before $work/mail.txt")
# The machine's load drifts: rounds of a few runs of every command, one
# after the other, give each command the same share of quiet and busy
# moments.
rounds=10
for round in $(seq "$rounds"); do
  hyperfine -N --style none --warmup 5 --runs $(((runs + rounds - 1) / rounds)) \
    --export-json "$work/times.$round.json" "${commands[@]}" >/dev/null
done
echo "== the same send with the outbox on the build folder's disk"
XDG_DATA_HOME=$disk hyperfine -N --style basic --warmup 5 --runs 50 \
  -n send_disk "$tavrin $work/mail.txt" | grep -E 'Time|Range'

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
before_peak=0
[ -z "$before" ] || before_peak=$(peak "$before" "$work/mail.txt")
/usr/bin/python3 - "$work" "$(peak "$floor")" \
  "$(peak "$tavrin" --version)" "$(peak "$tavrin" "$work/mail.txt")" \
  "$before_peak" <<'PY'
import glob, json, statistics, sys
times = {}
for path in sorted(glob.glob(sys.argv[1] + "/times.*.json")):
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
peaks = dict(zip(["floor", "version", "send", "before_send"],
                 map(int, sys.argv[2:6])))
median = {name: statistics.median(t) * 1000 for name, t in times.items()}
print(f"{len(times['floor'])} runs each, in rounds")
for name, ms in median.items():
    extra = f", peak {peaks[name] / 1024:.1f} MiB" if name in peaks else ""
    print(f"{name:10} median {ms:6.2f} ms = {ms / median['floor']:.2f} x floor{extra}")
ratio = median["send"] / median["floor"]
print(f"one-recipient send to the outbox: {ratio:.2f} x the floor (target <= 1.2): "
      + ("met" if ratio <= 1.2 else "NOT met"))
PY
count=$(ls "$XDG_DATA_HOME/tavrin/outbox/new" | wc -l)
echo "messages in the tmpfs outbox: $count"
