#!/usr/bin/env bash
# Peak memory and wall time of one large message through SMTP: a mail file
# of BODY_MB MiB of Japanese and ASCII lines (base64 on the wire) sent by
# tavrin to a loopback server that throws the data away, in DATA mode to
# Postfix's smtp-sink and with BDAT to tests/tools/raw_smtp_server.py
# --chunking. Each case runs RUNS times (default 3); it prints the median
# wall time and the largest peak memory, and the peak over the file's
# size. Given a second build folder (an older tavrin), both run side by
# side in the same run, the older one first, for a before-and-after table.
#
#   bash bench/smtp_body_bench.sh [BUILD_DIR] [BODY_MB] [RUNS] [BEFORE_DIR]
#   (default build/release, 200 MiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
body_mb=${2:-200}
runs=${3:-3}
before=${4:-}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before/tavrin" ] ||
  { echo "no $before/tavrin" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }
[ -x /usr/sbin/smtp-sink ] || { echo "no smtp-sink: apt-get install postfix" >&2; exit 1; }

. bench/lib.sh
bench_setup

mail="$work/big.txt"
big_mail "$mail" "$body_mb"
size_kib=$(( $(stat -c %s "$mail") / 1024 ))
cat "$mail" >/dev/null  # every run reads the file from the page cache

profile() {  # port
  cat >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini" <<EOF
[Mail]
transport=smtp
from=bench@example.jp
[Queue]
enabled=0
[SMTP]
url=smtp://127.0.0.1:$1
allow_plaintext=1
timeout=120
data_timeout=600
EOF
}

# Runs one program $runs times; prints its median wall time, its largest
# peak and that peak over the file.
measure() {  # label program
  local label=$1 program=$2 walls=() peak=0 wall kib status
  for _ in $(seq "$runs"); do
    status=0
    /usr/bin/time -f '%e %M' -o "$work/time" "$program" "$mail" \
      >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || { echo "$label: exit $status" >&2; cat "$work/err" >&2; exit 1; }
    read -r wall kib <"$work/time"
    walls+=("$wall")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  awk -v l="$label" -v w="$wall" -v p="$peak" -v f="$size_kib" 'BEGIN {
    printf "%-22s %8.3f s %9.1f MiB  %.2f x the file\n", l, w, p / 1024, p / f }'
}

both() {  # mode
  [ -z "$before" ] || measure "before, $1" "$before/tavrin"
  measure "after, $1" "$tavrin"
}

echo "mail file: $((size_kib / 1024)) MiB; target: peak <= 1.3 x the file"
start_smtp_sink 1800
profile "$sink_port"
both DATA
start_port_script raw /usr/bin/python3 tests/tools/raw_smtp_server.py \
  --pipelining --chunking --lifetime 1800
profile "$port"
both BDAT
