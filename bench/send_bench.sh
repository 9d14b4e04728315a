#!/usr/bin/env bash
# Times the whole tavrin process sending a large mail file to the outbox,
# beside cp of the same file and cp followed by sync, in one run, each RUNS
# times (default 5), with medians and peak memory; the same file through
# transport=sendmail to a program that reads its input and drops it (its
# peak memory beside the file's size); then checks that a small successful
# send opens no display connection.
#
#   bash bench/send_bench.sh [BUILD_DIR] [BODY_MB] [RUNS]  (default 200 MB)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
body_mb=${2:-200}
runs=${3:-5}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }

# big_mail; this benchmark keeps its own set-up and median.
# shellcheck source=bench/lib.sh
. bench/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# A body of Japanese and ASCII lines of about 80 characters.
mail="$work/big.txt"
big_mail "$mail" "$body_mb"
size=$(stat -c %s "$mail")

measure() {  # label command...: prints wall seconds and peak KiB
  local label=$1; shift
  local out="$work/time.$label"
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
  read -r wall peak <"$out"
  printf '%-24s %8.3f s %10d KiB\n' "$label" "$wall" "$peak"
  eval "walls_${label%%_[0-9]*}+=($wall) peaks_${label%%_[0-9]*}+=($peak)"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

# A sendmail program that reads the whole message and drops it.
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/sendmail"
chmod 755 "$work/sendmail"
mkdir -p "$work/sendmail-config/tavrin"
printf '[Mail]\ntransport=sendmail\nfrom=bench@example.jp\n[Sendmail]\nprogram=%s\n' \
  "$work/sendmail" >"$work/sendmail-config/tavrin/mailprofile.ini"

echo "mail file: $((size / 1024 / 1024)) MiB"
# Warm the page cache so every run reads the file from memory.
cat "$mail" >/dev/null
walls_cp=() walls_cpsync=() walls_tavrin=() peaks_tavrin=()
walls_sendmail=() peaks_sendmail=()
for i in $(seq "$runs"); do
  rm -rf "$XDG_DATA_HOME/tavrin" "$work/copy"
  measure "cp_$i" cp "$mail" "$work/copy"
  rm -f "$work/copy"
  # tavrin syncs each message to disk before it reports success; this is
  # the same durability for a copy.
  measure "cpsync_$i" sh -c 'cp "$1" "$2" && sync "$2"' sh "$mail" "$work/copy"
  rm -f "$work/copy"
  measure "tavrin_$i" "$tavrin" "$mail"
  measure "sendmail_$i" env XDG_CONFIG_HOME="$work/sendmail-config" \
    "$tavrin" "$mail"
done
cp_med=$(median "${walls_cp[@]}")
cps_med=$(median "${walls_cpsync[@]}")
tv_med=$(median "${walls_tavrin[@]}")
tv_peak=$(largest "${peaks_tavrin[@]}")
sm_med=$(median "${walls_sendmail[@]}")
sm_peak=$(largest "${peaks_sendmail[@]}")
body_kib=$((size / 1024))
echo
awk -v t="$tv_med" -v c="$cp_med" -v s="$cps_med" -v p="$tv_peak" -v b="$body_kib" -v n="$runs" 'BEGIN {
  printf "median wall of %d: tavrin %.3f s, cp %.3f s, ratio %.2f\n", n, t, c, (c > 0 ? t / c : 0)
  printf "                   cp + sync %.3f s, ratio %.2f (target <= 3)\n", s, (s > 0 ? t / s : 0)
  printf "tavrin peak memory %.1f MiB = %.2f x the mail file (target <= 1.5)\n", p / 1024, p / b
}'
awk -v t="$sm_med" -v p="$sm_peak" -v b="$body_kib" 'BEGIN {
  printf "through transport=sendmail: %.3f s, peak %.1f MiB = %.2f x the mail file\n", t, p / 1024, p / b
}'
ls "$XDG_DATA_HOME/tavrin/outbox/new" | wc -l | xargs echo "messages in the outbox after the last run:"

# A small send must not touch a display: point DISPLAY at a listening X
# socket of our own and count the connections it gets.
printf 'TO: taro@example.jp\nSUB: small\nhello\n' >"$work/small.txt"
mkdir -p /tmp/.X11-unix
n=70
while [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
/usr/bin/python3 - "/tmp/.X11-unix/X$n" "$work/x11.count" <<'PY' &
import os, socket, sys, select, time
path, count = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(5)
n = 0; end = time.time() + 10
open(count + ".ready", "w").close()
while time.time() < end:
    r, _, _ = select.select([s], [], [], 0.1)
    if r:
        c, _ = s.accept(); n += 1; c.close()
    if os.path.exists(count + ".stop"): break
open(count, "w").write(str(n))
os.unlink(path)
PY
listener=$!
while [ ! -e "$work/x11.count.ready" ]; do sleep 0.05; done
# A send that goes out, through a sendmail program: mail stored in the
# outbox to wait is told in a box.
mkdir -p "$work/small-config/tavrin"
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/sendmail"
chmod 755 "$work/sendmail"
printf '[Mail]\ntransport=sendmail\n[Sendmail]\nprogram=%s\n' "$work/sendmail" \
  >"$work/small-config/tavrin/mailprofile.ini"
status=0
DISPLAY=":$n" XDG_CONFIG_HOME="$work/small-config" "$tavrin" "$work/small.txt" ||
  status=$?
touch "$work/x11.count.stop"
wait $listener
echo "small send: exit status $status, display connections: $(cat "$work/x11.count")"
