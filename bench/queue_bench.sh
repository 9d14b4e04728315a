#!/usr/bin/env bash
# Times delivery of the outbox queue: one mail file to 101 recipients sent at
# once with /e over SMTP, beside the same 101 messages stored in the outbox
# and then delivered by tavrin --flush, in one run and against the same
# server for both: Postfix's smtp-sink (PIPELINING, so a message costs one
# round trip) and the aiosmtpd test server (no PIPELINING: four round trips
# a message), each on plain loopback and behind tests/tools/latency_proxy.py
# holding every chunk 25 ms each way (a 50 ms round trip, as in
# smtp_latency_bench.sh). Prints wall time and peak memory of each run, the
# ratio flush / direct per round, and the medians (target <= 1.2). Builds
# nothing: give it a build folder that has the tavrin binary.
#
#   bash bench/queue_bench.sh [BUILD_DIR] [ROUNDS]   (build/release, 3)
#   env COUNT=1001 LOOPBACK_ONLY=1: more messages (so that the loopback
#   times stand well above the timer's 10 ms), the loopback rounds alone;
#   KEEP_SENT=N sets [Queue] keep_sent= (default 1000: once sent/ holds
#   that many, each flush also removes as many old copies as it sends)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }
[ -x /usr/sbin/smtp-sink ] || { echo "no smtp-sink: bash scripts/install-deps.sh" >&2; exit 1; }

. bench/lib.sh
bench_setup
# COUNT shrinks the runs for the test command's quick pass.
count=${COUNT:-101}

# Postfix's smtp-sink offers PIPELINING, as Postfix's submission service
# does; the aiosmtpd test server does not, so each message there costs the
# four round trips of MAIL, RCPT, DATA and the body whoever sends it.
mkdir -m 777 "$work/sink"
start_smtp_sink 1800 -D "$work/sink/dump"
start_port_script server /usr/bin/python3 tests/tools/smtp_server.py \
  --dir "$work/received" --status "$work/status" --lifetime 1800
server_port=$port
# Both sides of a comparison go through the same relay as
# smtp_latency_bench.sh: 25 ms each way, a 50 ms round trip.
start_port_script sink_proxy /usr/bin/python3 tests/tools/latency_proxy.py \
  --to "$sink_port" --delay-ms 25 --lifetime 1800
sink_proxy=$port
start_port_script server_proxy /usr/bin/python3 tests/tools/latency_proxy.py \
  --to "$server_port" --delay-ms 25 --lifetime 1800
server_proxy=$port

mail="$work/mail.txt"
meeting_mail "$count" "$mail"

profile() {  # transport [port]
  {
    printf '[Mail]\ntransport=%s\nfrom=bench@example.jp\n' "$1"
    [ -z "${KEEP_SENT:-}" ] || printf '[Queue]\nkeep_sent=%s\n' "$KEEP_SENT"
    if [ "$1" = smtp ]; then
      printf '[SMTP]\nurl=smtp://127.0.0.1:%s\nallow_plaintext=1\ntimeout=60\n' "$2"
    fi
  } >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini"
}

received() {  # server: messages it has taken so far
  case $1 in
    sink) grep -c '^X-Mail-Args: ' "$work/sink/dump" 2>/dev/null || true ;;
    *) ls "$work/received" 2>/dev/null | grep -c '\.eml$' || true ;;
  esac
}

run() {  # server label command...: prints "wall peak stored"
  local server=$1 label=$2; shift 2
  local before after
  before=$(received "$server")
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err.$label" ||
    { echo "$label failed:" >&2; cat "$work/err.$label" >&2; exit 1; }
  after=$(received "$server")
  read -r wall peak <"$work/time"
  echo "$wall $peak $((after - before))"
}


bench() {  # name server port
  local name=$1 server=$2 port=$3 directs=() flushes=()
  echo "== $name: $count messages (/e), port $port"
  for round in $(seq "$rounds"); do
    profile smtp "$port"
    read -r dwall dpeak dgot < <(run "$server" direct "$tavrin" "$mail" /e)
    profile outbox
    read -r swall _ _ < <(run "$server" store "$tavrin" "$mail" /e)
    profile smtp "$port"
    read -r fwall fpeak fgot < <(run "$server" flush "$tavrin" --flush)
    printf '  round %d: direct %6.2f s %6d KiB %3d msgs | store %5.2f s | flush %6.2f s %6d KiB %3d msgs | %.2fx\n' \
      "$round" "$dwall" "$dpeak" "$dgot" "$swall" "$fwall" "$fpeak" "$fgot" \
      "$(awk -v d="$dwall" -v f="$fwall" 'BEGIN{print (d > 0 ? f / d : 0)}')"
    [ "$dgot" -eq "$count" ] && [ "$fgot" -eq "$count" ] ||
      echo "  expected $count messages each" >&2
    directs+=("$dwall")
    flushes+=("$fwall")
  done
  local d f
  d=$(printf '%s\n' "${directs[@]}" | median)
  f=$(printf '%s\n' "${flushes[@]}" | median)
  awk -v d="$d" -v f="$f" -v n="$rounds" 'BEGIN {
    printf "  median of %d: direct %.2f s, flush %.2f s, flush / direct %.2f (target <= 1.2)\n",
      n, d, f, (d > 0 ? f / d : 0) }'
}

bench "loopback, smtp-sink (PIPELINING)" sink "$sink_port"
[ -n "${LOOPBACK_ONLY:-}" ] && exit 0
bench "50 ms round trip, smtp-sink (PIPELINING)" sink "$sink_proxy"
bench "loopback, aiosmtpd (no PIPELINING)" server "$server_port"
bench "50 ms round trip, aiosmtpd (no PIPELINING)" server "$server_proxy"
grep -E '^(connections|messages)=' "$work/status" | tr '\n' ' ' | sed 's/^/aiosmtpd counts: /'
echo
