#!/usr/bin/env bash
# tavrin --flush over a simulated network: tests/tools/latency_proxy.py on
# 127.0.0.1 holds every chunk 25 ms each way (a 50 ms round trip) in front
# of
#   - tests/tools/raw_smtp_server.py --pipelining --chunking (BDAT): a flush
#     of EACH (101) and of ALL (1,001) queued messages with messages in
#     flight, each beside bench/pipelining_client.py --bdat, which writes
#     every transaction and QUIT at once (two round trips), and /a to BIG
#     (10,000) recipients beside the same client;
#   - Postfix's smtp-sink (PIPELINING, no CHUNKING): a flush of MANY (1,000)
#     queued messages with connections=1, with 4 and with 8, beside the ideal of as many one-round-trip clients at
#     once (MANY / n messages each, bench/pipelining_client.py --each).
# Each message is queued by tavrin itself (transport=outbox, /e) before its
# flush is timed; medians of RUNS runs (default 3).
# Builds nothing: give it a build folder that has the tavrin binary.
#
#   bash bench/flush_latency_bench.sh [BUILD_DIR]   (default build/release)
#   RUNS=, EACH=, ALL=, MANY= and BIG= change the runs and the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-3}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/sbin/smtp-sink ] || { echo "no smtp-sink: bash scripts/install-deps.sh" >&2; exit 1; }

. bench/lib.sh
bench_setup

each=${EACH:-101} all=${ALL:-1001} many=${MANY:-1000} big=${BIG:-10000}
start_latency_servers

biggest=$each
for n in "$all" "$many"; do [ "$n" -gt "$biggest" ] && biggest=$n; done
for n in "$each" "$all" "$many" "$big"; do meeting_mail "$n" "$work/mail$n.txt"; done
[ "$big" -gt "$biggest" ] && biggest=$big
mapfile -t rcpt < <(for ((i = 0; i < biggest; i++)); do echo "user$i@example.jp"; done)
message="$work/message.eml"
meeting_message "$message"

declare -A best
report() {  # label times...
  local label=$1; shift
  best[$label]=$(printf '%s\n' "$@" | median)
  printf '%-34s %8.2f s   (runs: %s)\n' "$label" "${best[$label]}" "$*"
}
measure() {  # label command...
  local label=$1; shift
  local times=() start
  for ((r = 0; r < runs; r++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/err.$label" ||
      { echo "$label failed:" >&2; head -5 "$work/err.$label" >&2; exit 1; }
    times+=("$(seconds "$start" "$EPOCHREALTIME")")
  done
  report "$label" "${times[@]}"
}
# count messages queued (not timed), then the flush timed; nothing may be
# left waiting after it.
measure_flush() {  # label count port [extra profile line]
  local label=$1 count=$2 port=$3 extra=${4-} times=()
  for ((r = 0; r < runs; r++)); do
    queued_flush "$label" "$work/mail$count.txt" "$port" "$extra"
    times+=("$flush_seconds")
  done
  report "$label" "${times[@]}"
}
# The ideal of n clients at once, each one round trip a message over a
# connection of its own, the messages shared out between them.
parallel_clients() {  # port n count
  local port=$1 n=$2 count=$3 i share pids_here=()
  share=$(((count + n - 1) / n))
  for ((i = 0; i < n; i++)); do
    local part=("${rcpt[@]:$((i * share)):$share}")
    [ "${#part[@]}" -gt 0 ] || continue
    /usr/bin/python3 bench/pipelining_client.py --port "$port" \
      --from bench@example.jp --message "$message" --each "${part[@]}" &
    pids_here+=($!)
  done
  for pid in "${pids_here[@]}"; do wait "$pid" || return 1; done
}

echo "50 ms round trip (25 ms each way), medians of $runs runs"
echo "--- flush, raw server (PIPELINING and CHUNKING)"
measure_flush flush_each_bdat "$each" "$raw_proxy"
measure bdat_each /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --each "${rcpt[@]:0:$each}"
measure_flush flush_all_bdat "$all" "$raw_proxy"
measure bdat_all /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --each "${rcpt[@]:0:$all}"
echo "--- /a, $big recipients, raw server, default max_recipients"
smtp_profile "$raw_proxy"
measure tavrin_a_big "$tavrin" "$work/mail$big.txt" /a
measure bdat_a_big /usr/bin/python3 bench/pipelining_client.py --port "$raw_proxy" \
  --from bench@example.jp --message "$message" --bdat --all --max "$big" "${rcpt[@]:0:$big}"
echo "--- flush, $many messages, smtp-sink (PIPELINING, no CHUNKING)"
measure_flush flush_many_one "$many" "$sink_proxy" "connections=1"
measure_flush flush_many_four "$many" "$sink_proxy" "connections=4"
measure four_clients parallel_clients "$sink_proxy" 4 "$many"
measure_flush flush_many_eight "$many" "$sink_proxy" "connections=8"
measure eight_clients parallel_clients "$sink_proxy" 8 "$many"

echo
awk -v fe="${best[flush_each_bdat]}" -v be="${best[bdat_each]}" \
    -v fa="${best[flush_all_bdat]}" -v ba="${best[bdat_all]}" \
    -v ta="${best[tavrin_a_big]}" -v bg="${best[bdat_a_big]}" \
    -v f1="${best[flush_many_one]}" -v f4="${best[flush_many_four]}" \
    -v p4="${best[four_clients]}" -v f8="${best[flush_many_eight]}" \
    -v p8="${best[eight_clients]}" 'BEGIN {
  printf "flush EACH, CHUNKING: tavrin %.2f s, BDAT client %.2f s (target <= 0.6 s)\n", fe, be
  printf "flush ALL, CHUNKING:  tavrin %.2f s, BDAT client %.2f s (target <= 2 s)\n", fa, ba
  printf "/a BIG: tavrin / BDAT client:                 %.2f (target <= 1.2)\n", ta / bg
  printf "flush MANY, no CHUNKING: connections=1 %.2f s, connections=4 %.2f s\n", f1, f4
  printf "flush MANY, connections=4 / 4 ideal clients:  %.2f (target <= 1.2)\n", f4 / p4
  printf "flush MANY, connections=8 / 8 ideal clients:  %.2f (%.2f s)\n", f8 / p8, f8
}'
