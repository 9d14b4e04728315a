#!/usr/bin/env bash
# Times the queue's file work, each figure beside its floor in the same run:
#  - /e to COUNT recipients into the outbox (transport=outbox), against
#    store_floor writing as many message and envelope files of the same
#    sizes and syncing the file system once (target <= 2x);
#  - tavrin --flush of those COUNT messages with the server down (nothing
#    listens on its port), against a flush of an empty queue (target <= 1 s);
#  - tavrin --flush --due with QUEUED messages waiting and none due, against
#    --flush --due of an empty queue (target <= 0.3 s);
#  - tavrin --flush with SENT messages in sent/ and nothing waiting: the
#    first flush (which prunes sent/ to [Queue] keep_sent=) and the next one,
#    against an empty queue.
# Prints wall time and peak memory of each run; medians of RUNS rounds.
# Builds nothing: give it a build folder with tavrin and store_floor.
#
#   bash bench/outbox_bench.sh [BUILD_DIR]   (build/release)
#   env COUNT=10000 QUEUED=100000 SENT=100000 RUNS=3
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tavrin="$build/tavrin"
floor="$build/store_floor"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x "$floor" ] || { echo "no $floor: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }

. bench/lib.sh
bench_setup
count=${COUNT:-10000}
queued=${QUEUED:-100000}
sent=${SENT:-100000}
runs=${RUNS:-3}
fail=0
profile_file="$XDG_CONFIG_HOME/tavrin/mailprofile.ini"
outbox="$work/mail/outbox"

profile() {  # transport [port]
  {
    printf '[Mail]\ntransport=%s\nfrom=bench@example.jp\n' "$1"
    printf '[Outbox]\nfolder=%s\n' "$outbox"
    if [ "$1" = smtp ]; then
      printf '[SMTP]\nurl=smtp://127.0.0.1:%s\nallow_plaintext=1\ntimeout=60\n' "$2"
    fi
  } >"$profile_file"
}

timed() {  # label command...: prints "wall peak"
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err.$label" || true
  tail -n 1 "$work/time"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}'; }

# A port nothing listens on: the server is down.
down_port=$(free_port)
mail="$work/mail.txt"
meeting_mail "$count" "$mail"

echo "== /e to $count recipients into the outbox, beside the floor"
stores=() floors=() downs=() empties=()
for round in $(seq "$runs"); do
  rm -rf "$work/mail" "$work/floor"
  mkdir -p "$work/mail" "$work/floor"
  profile outbox
  read -r swall speak < <(timed store "$tavrin" "$mail" /e)
  stored=$(ls "$outbox/new" | wc -l)
  one=$(ls "$outbox/new" | sed -n 1p)
  read -r fwall _ < <(timed floor "$floor" "$work/floor" "$count" \
    "$outbox/new/$one" "$outbox/queue/${one%%:*}")
  profile smtp "$down_port"
  read -r dwall dpeak < <(timed down "$tavrin" --flush)
  rm -rf "$work/mail"
  read -r ewall _ < <(timed empty "$tavrin" --flush)
  printf '  round %d: /e %6.2f s %6d KiB (%d stored) | floor %5.2f s | %sx | flush, server down %5.2f s %6d KiB | empty queue %5.2f s\n' \
    "$round" "$swall" "$speak" "$stored" "$fwall" "$(ratio "$swall" "$fwall")" \
    "$dwall" "$dpeak" "$ewall"
  [ "$stored" -eq "$count" ] || { echo "  expected $count stored" >&2; fail=1; }
  stores+=("$swall") floors+=("$fwall") downs+=("$dwall") empties+=("$ewall")
done
s=$(printf '%s\n' "${stores[@]}" | median)
f=$(printf '%s\n' "${floors[@]}" | median)
d=$(printf '%s\n' "${downs[@]}" | median)
e=$(printf '%s\n' "${empties[@]}" | median)
echo "  median: /e $s s, floor $f s, /e / floor $(ratio "$s" "$f") (target <= 2);" \
  "flush with the server down $d s (target <= 1), empty queue $e s"

echo "== --flush --due: $queued waiting, none due, beside an empty queue"
rm -rf "$work/mail"
mkdir -p "$work/mail"
meeting_mail "$queued" "$work/many.txt"
profile outbox
"$tavrin" "$work/many.txt" /e >/dev/null 2>&1
# Each one tried a minute ago and due again in an hour.
/usr/bin/python3 - "$outbox/queue" <<'PY'
import os, sys, time
folder = sys.argv[1]
later = str(int(time.time()) + 3600)
for name in os.listdir(folder):
    if name.startswith("."):
        continue
    path = os.path.join(folder, name)
    lines = open(path).read().split("\n")
    lines = [("next_attempt=" + later if l.startswith("next_attempt=") else
              "attempts=1" if l.startswith("attempts=") else l) for l in lines]
    open(path, "w").write("\n".join(lines))
PY
profile smtp "$down_port"
dues=() dpeaks=() empties=()
for round in $(seq "$runs"); do
  read -r dwall dpeak < <(timed due "$tavrin" --flush --due)
  mv "$outbox" "$outbox.away"
  read -r ewall _ < <(timed empty "$tavrin" --flush --due)
  rm -rf "$outbox"
  mv "$outbox.away" "$outbox"
  printf '  round %d: --due %5.2f s %6d KiB | empty queue %5.2f s\n' \
    "$round" "$dwall" "$dpeak" "$ewall"
  dues+=("$dwall") empties+=("$ewall")
done
left=$(ls "$outbox/new" | wc -l)
[ "$left" -eq "$queued" ] ||
  { echo "  expected $queued still waiting, found $left" >&2; fail=1; }
d=$(printf '%s\n' "${dues[@]}" | median)
e=$(printf '%s\n' "${empties[@]}" | median)
echo "  median: --due $d s (target <= 0.3), empty queue $e s"

echo "== --flush: $sent messages in sent/, nothing waiting, beside an empty queue"
rm -rf "$work/mail"
mkdir -p "$work/mail/sent/new" "$work/mail/sent/cur" "$work/mail/sent/tmp"
/usr/bin/python3 - "$work/mail/sent/new" "$sent" <<'PY'
import os, sys, time
folder, n = sys.argv[1], int(sys.argv[2])
old = time.time() - 86400
body = b"Subject: s\n\nb\n"
for i in range(n):
    path = os.path.join(folder, "%d.M%dP1Q%d.bench" % (old + i, i, i))
    with open(path, "wb") as f:
        f.write(body)
PY
read -r pwall ppeak < <(timed prune "$tavrin" --flush)
left=$(ls "$work/mail/sent/new" | wc -l)
nexts=() empties=()
for round in $(seq "$runs"); do
  read -r nwall _ < <(timed next "$tavrin" --flush)
  mv "$work/mail" "$work/mail.away"
  read -r ewall _ < <(timed empty "$tavrin" --flush)
  rm -rf "$work/mail"
  mv "$work/mail.away" "$work/mail"
  nexts+=("$nwall") empties+=("$ewall")
done
n=$(printf '%s\n' "${nexts[@]}" | median)
e=$(printf '%s\n' "${empties[@]}" | median)
echo "  first flush (prunes to $left kept) $pwall s $ppeak KiB; median: next flush $n s, empty queue $e s"
keep=1000
[ "$left" -eq "$(( sent < keep ? sent : keep ))" ] ||
  { echo "  expected sent/ pruned to $keep" >&2; fail=1; }
exit "$fail"
