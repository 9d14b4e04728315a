#!/usr/bin/env bash
# Times delivery of the outbox queue: one mail file to 101 recipients sent at
# once with /e over SMTP, beside the same 101 messages stored in the outbox
# and then delivered by tavrin --flush, in one run against the test server
# (aiosmtpd on 127.0.0.1), first on plain loopback and then behind a proxy
# that simulates a 50 ms round trip. Prints wall time and peak memory of
# each and the ratio flush / direct (target <= 1.2). Builds nothing: give it
# a build folder that has the tavrin binary.
#
#   bash bench/queue_bench.sh [BUILD_DIR] [ROUNDS]   (build/release, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavrin"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
count=101

wait_port() {  # file
  for _ in $(seq 100); do
    grep -q '^PORT ' "$1" 2>/dev/null && break
    sleep 0.1
  done
  awk '/^PORT /{print $2}' "$1"
}

mkfifo "$work/server.in" "$work/proxy.in"
/usr/bin/python3 tests/tools/smtp_server.py --dir "$work/received" \
  --status "$work/status" --lifetime 1800 <"$work/server.in" >"$work/server.out" &
pids+=($!)
exec 3>"$work/server.in"
server_port=$(wait_port "$work/server.out")
[ -n "$server_port" ] || { echo "the test server did not start" >&2; exit 1; }
/usr/bin/python3 bench/delay_proxy.py "$server_port" 50 \
  <"$work/proxy.in" >"$work/proxy.out" &
pids+=($!)
exec 4>"$work/proxy.in"
proxy_port=$(wait_port "$work/proxy.out")
[ -n "$proxy_port" ] || { echo "the delay proxy did not start" >&2; exit 1; }

recipients=()
for i in $(seq 0 $((count - 1))); do recipients+=("user$i@example.jp"); done
mail="$work/mail.txt"
{
  printf 'TO: %s' "${recipients[0]}"
  printf '; %s' "${recipients[@]:1}"
  printf '\nSUB: 定例会議のお知らせ\n'
  for _ in $(seq 40); do
    printf '東京都千代田区の会議室で定例会議を行います。資料は当日配布します。\n'
  done
} >"$mail"

profile() {  # transport [port]
  {
    printf '[Mail]\ntransport=%s\nfrom=bench@example.jp\n' "$1"
    if [ "$1" = smtp ]; then
      printf '[SMTP]\nurl=smtp://127.0.0.1:%s\nallow_plaintext=1\ntimeout=60\n' "$2"
    fi
  } >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini"
}

received() { ls "$work/received" 2>/dev/null | grep -c '\.eml$' || true; }

run() {  # label command...: prints "wall peak stored"
  local label=$1; shift
  local before after
  before=$(received)
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err.$label" ||
    { echo "$label failed:" >&2; cat "$work/err.$label" >&2; exit 1; }
  after=$(received)
  read -r wall peak <"$work/time"
  echo "$wall $peak $((after - before))"
}

bench() {  # name port
  local name=$1 port=$2 best_direct= best_flush=
  echo "== $name: $count messages (/e), server port $port"
  for round in $(seq "$rounds"); do
    profile smtp "$port"
    read -r dwall dpeak dgot < <(run direct "$tavrin" "$mail" /e)
    profile outbox
    read -r swall _ _ < <(run store "$tavrin" "$mail" /e)
    profile smtp "$port"
    read -r fwall fpeak fgot < <(run flush "$tavrin" --flush)
    printf '  round %d: direct %6.3f s %6d KiB %3d msgs | store %6.3f s | flush %6.3f s %6d KiB %3d msgs\n' \
      "$round" "$dwall" "$dpeak" "$dgot" "$swall" "$fwall" "$fpeak" "$fgot"
    [ "$dgot" -eq "$count" ] && [ "$fgot" -eq "$count" ] ||
      echo "  expected $count messages each" >&2
    best_direct=$(awk -v a="${best_direct:-1e9}" -v b="$dwall" 'BEGIN{print (b<a)?b:a}')
    best_flush=$(awk -v a="${best_flush:-1e9}" -v b="$fwall" 'BEGIN{print (b<a)?b:a}')
  done
  awk -v d="$best_direct" -v f="$best_flush" 'BEGIN {
    printf "  best: direct %.3f s, flush %.3f s, flush / direct %.2f (target <= 1.2)\n",
      d, f, (d > 0 ? f / d : 0) }'
}

bench loopback "$server_port"
bench "50 ms round trip" "$proxy_port"
grep -E '^(connections|messages)=' "$work/status" | tr '\n' ' ' | sed 's/^/server counts: /'
echo
