#!/usr/bin/env bash
# Peak memory of tavrin sending one large message over SMTP to a server
# that takes it (smtp-sink), beside the same send to a server that answers DATA with
# 354, never reads again and sends without end (the raw test server's
# --flood-after-data): what the client reads while its write waits is held
# to the reply reader's 1 MiB, so the flood may cost only a few MiB over
# the normal peak. Prints both peaks and fails when the flood costs more
# than LIMIT_MIB (default 8). Each send RUNS times (default 3), medians.
#
#   bash bench/smtp_flood_bench.sh [BUILD_DIR] [BODY_MB] [RUNS]  (default 30 MB)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/release}
body_mb=${2:-30}
runs=${3:-3}
limit_mib=${LIMIT_MIB:-8}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
bench_setup

mail="$work/big.txt"
big_mail "$mail" "$body_mb"

# One send to the server on $port: prints its exit status, wall seconds
# and peak KiB.
send_once() {
  cat >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini" <<EOF
[Mail]
transport=smtp
from=bench@example.jp
[SMTP]
url=smtp://127.0.0.1:$port
allow_plaintext=1
timeout=20
[Queue]
enabled=0
EOF
  local status=0
  /usr/bin/time -f '%e %M' -o "$work/time" "$tavrin" "$mail" \
    >/dev/null 2>"$work/err" || status=$?
  read -r wall peak < <(tail -n 1 "$work/time")
  echo "$status $wall $peak"
}

# The server that takes it: Postfix's smtp-sink (PIPELINING), which keeps
# nothing.
start_smtp_sink 600
good_port=$sink_port
start_port_script flood /usr/bin/python3 tests/tools/raw_smtp_server.py \
  --lifetime 600 --pipelining --flood-after-data
flood_port=$port

good_peaks=() flood_peaks=() flood_walls=()
for i in $(seq "$runs"); do
  port=$good_port
  read -r status wall peak < <(send_once)
  [ "$status" -eq 0 ] || { echo "send to the good server failed:" >&2; cat "$work/err" >&2; exit 1; }
  printf 'good server   run %d: %6.2f s %8d KiB\n' "$i" "$wall" "$peak"
  good_peaks+=("$peak")
  port=$flood_port
  read -r status wall peak < <(send_once)
  [ "$status" -ne 0 ] || { echo "the flooded send did not fail" >&2; exit 1; }
  grep -q '読み切れない量' "$work/err" ||
    { echo "the flooded send failed for another reason:" >&2; cat "$work/err" >&2; exit 1; }
  printf 'flooding server run %d: %6.2f s %8d KiB (exit %d)\n' "$i" "$wall" "$peak" "$status"
  flood_peaks+=("$peak")
  flood_walls+=("$wall")
done

good=$(printf '%s\n' "${good_peaks[@]}" | median)
flood=$(printf '%s\n' "${flood_peaks[@]}" | median)
wall=$(printf '%s\n' "${flood_walls[@]}" | median)
over=$(( (flood - good) / 1024 ))
echo "body ${body_mb} MB: peak $((good / 1024)) MiB to a good server," \
     "$((flood / 1024)) MiB to a flooding one ($over MiB over; ${wall} s to fail)"
if [ "$over" -gt "$limit_mib" ]; then
  echo "the flood costs more than $limit_mib MiB" >&2
  exit 1
fi
