#!/usr/bin/env bash
# SMTP over a simulated network: tests/tools/latency_proxy.py on 127.0.0.1
# holds every chunk 25 ms each way (a 50 ms round trip) in front of
#   - Postfix's smtp-sink (PIPELINING, no CHUNKING), and
#   - tests/tools/raw_smtp_server.py --pipelining --chunking (BDAT).
# It times, in one run and as medians of RUNS runs (default 3):
#   /a  tavrin, one message to 1,001 recipients (transactions of 100),
#       beside bench/pipelining_client.py, a minimal RFC 2920 client;
#   /e  tavrin, 101 messages (one per recipient), beside the minimal client
#       at one round trip a message (it overlaps each envelope with the
#       previous body, knowing every message in advance) and at two, and
#       msmtp and curl started once per recipient;
#   against the raw server, /e to EACH and to ALL recipients with messages
#       in flight, and /a to BIG (10,000) recipients in the server's one
#       transaction (the default max_recipients), each beside
#       pipelining_client.py --bdat, which writes every transaction and
#       QUIT at once (two round trips).
# Builds nothing: give it a build folder that has the tavrin binary.
#
#   bash bench/smtp_latency_bench.sh [BUILD_DIR]   (default build/release)
#   RUNS=, ALL= (1001), EACH= (101) and BIG= (10000) change the runs and
#   the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-3}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
for tool in msmtp curl /usr/sbin/smtp-sink; do
  command -v "$tool" >/dev/null || { echo "no $tool: bash scripts/install-deps.sh" >&2; exit 1; }
done

. bench/lib.sh
bench_setup

start_latency_servers
[ -n "$sink_proxy" ] && [ -n "$raw_proxy" ] || { echo "a server or proxy did not start" >&2; exit 1; }

profile() {  # port [max_recipients line]
  smtp_profile "$1" "${2-max_recipients=100}"
}

# ALL and EACH shrink the runs for the test command's quick pass.
all=${ALL:-1001} each=${EACH:-101} big=${BIG:-10000}
meeting_mail "$all" "$work/all.txt"
meeting_mail "$each" "$work/each.txt"
meeting_mail "$big" "$work/big.txt"
mapfile -t rcpt_big < <(for ((i = 0; i < big; i++)); do echo "user$i@example.jp"; done)
rcpt_all=("${rcpt_big[@]:0:$all}")
rcpt_each=("${rcpt_all[@]:0:$each}")

message="$work/message.eml"
meeting_message "$message"

declare -A best
measure() {  # label command...
  local label=$1; shift
  local times=() start end
  for ((r = 0; r < runs; r++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/err.$label" ||
      { echo "$label failed:" >&2; head -5 "$work/err.$label" >&2; exit 1; }
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')")
  done
  best[$label]=$(printf '%s\n' "${times[@]}" | median)
  printf '%-34s %8.2f s   (runs: %s)\n' "$label" "${best[$label]}" "${times[*]}"
}

# msmtp and curl, each started once per recipient.
cat >"$work/each_msmtp.sh" <<EOS
for to in ${rcpt_each[*]}; do
  msmtp --host=127.0.0.1 --port="\$1" --tls=off --auth=off \\
    --from=bench@example.jp -- "\$to" <"$message" || exit 1
done
EOS
cat >"$work/each_curl.sh" <<EOS
for to in ${rcpt_each[*]}; do
  curl -sS --noproxy '*' "smtp://127.0.0.1:\$1" --mail-from bench@example.jp \\
    --mail-rcpt "\$to" --upload-file "$message" || exit 1
done
EOS

echo "50 ms round trip (25 ms each way), medians of $runs runs"
echo "--- /a, $all recipients, smtp-sink (PIPELINING)"
profile "$sink_proxy"
measure tavrin_a "$tavrin" "$work/all.txt" /a
measure minimal_a /usr/bin/python3 bench/pipelining_client.py --port "$sink_proxy" \
  --from bench@example.jp --message "$message" --all "${rcpt_all[@]}"
echo "--- /e, $each messages, smtp-sink (PIPELINING)"
measure tavrin_e_sink "$tavrin" "$work/each.txt" /e
measure one_trip_e_sink /usr/bin/python3 bench/pipelining_client.py --port "$sink_proxy" \
  --from bench@example.jp --message "$message" --each "${rcpt_each[@]}"
measure two_trips_e_sink /usr/bin/python3 bench/pipelining_client.py --port "$sink_proxy" \
  --from bench@example.jp --message "$message" --each --no-overlap "${rcpt_each[@]}"
measure msmtp_e_sink bash "$work/each_msmtp.sh" "$sink_proxy"
measure curl_e_sink bash "$work/each_curl.sh" "$sink_proxy"
echo "--- /e, $each messages, raw server (PIPELINING and CHUNKING)"
profile "$raw_proxy"
measure tavrin_e_bdat "$tavrin" "$work/each.txt" /e
measure one_trip_e_bdat /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --each "${rcpt_each[@]}"
measure bdat_e /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --each "${rcpt_each[@]}"
echo "--- /e, $all messages, raw server (PIPELINING and CHUNKING)"
measure tavrin_e_all_bdat "$tavrin" "$work/all.txt" /e
measure bdat_e_all /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --each "${rcpt_all[@]}"
echo "--- /a, $big recipients, raw server, default max_recipients"
profile "$raw_proxy" ""
measure tavrin_a_big "$tavrin" "$work/big.txt" /a
measure bdat_a_big /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --all --max "$big" "${rcpt_big[@]}"

echo
awk -v ta="${best[tavrin_a]}" -v ma="${best[minimal_a]}" \
    -v ts="${best[tavrin_e_sink]}" -v os="${best[one_trip_e_sink]}" \
    -v ws="${best[two_trips_e_sink]}" -v ms="${best[msmtp_e_sink]}" \
    -v cs="${best[curl_e_sink]}" -v tb="${best[tavrin_e_bdat]}" \
    -v ob="${best[one_trip_e_bdat]}" -v bb="${best[bdat_e]}" \
    -v tl="${best[tavrin_e_all_bdat]}" -v bl="${best[bdat_e_all]}" \
    -v tg="${best[tavrin_a_big]}" -v bg="${best[bdat_a_big]}" 'BEGIN {
  printf "/a tavrin / minimal pipelining client:          %.2f (target <= 1.5)\n", ta / ma
  printf "/e smtp-sink: tavrin / one round trip a message: %.2f (target <= 1.3)\n", ts / os
  printf "/e smtp-sink: tavrin / two round trips a message: %.2f\n", ts / ws
  printf "/e smtp-sink: msmtp / tavrin, curl / tavrin:     %.1f, %.1f (target >= 3)\n", ms / ts, cs / ts
  printf "/e CHUNKING: tavrin / one round trip a message:  %.2f (target <= 1.3)\n", tb / ob
  printf "/e CHUNKING: tavrin %.2f s, BDAT client %.2f s    (target <= 0.6 s)\n", tb, bb
  printf "/e CHUNKING, ALL: tavrin %.2f s, BDAT client %.2f s (target <= 2 s)\n", tl, bl
  printf "/a BIG, one transaction: tavrin / BDAT client:  %.2f (target <= 1.2)\n", tg / bg
}'
