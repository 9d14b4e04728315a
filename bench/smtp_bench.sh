#!/usr/bin/env bash
# Times SMTP submission of one mail file to 101 recipients through the test
# server (aiosmtpd, plain SMTP on 127.0.0.1) in one run: tavrin in
# per-recipient mode (/e) and in one-message mode (/a), msmtp started once per
# recipient, and a minimal Python smtplib client that sends the 101 messages
# over one connection. Then, without any delay, MANY messages (default
# 10,001) per recipient through Postfix's smtp-sink, tavrin /e beside the
# same Python client, where the client's own cost shows. Each case runs RUNS
# times (default 3); it prints the median wall time, the CPU time and the
# peak memory of each, and the ratios. Builds nothing: give it a build
# folder that has the tavrin binary.
#
#   bash bench/smtp_bench.sh [BUILD_DIR] [MANY] [RUNS]  (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
many=${2:-10001}
runs=${3:-3}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }
command -v msmtp >/dev/null || { echo "no msmtp: apt-get install msmtp" >&2; exit 1; }
[ -x /usr/sbin/smtp-sink ] || { echo "no smtp-sink: apt-get install postfix" >&2; exit 1; }

. bench/lib.sh
bench_setup
# COUNT shrinks the runs for the test command's quick pass.
count=${COUNT:-101}

# The server: plain SMTP on loopback, stopped with the benchmark (or after
# 10 min).
start_port_script server /usr/bin/python3 tests/tools/smtp_server.py \
  --dir "$work/received" --status "$work/status" --lifetime 600

cat >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini" <<EOF
[Mail]
transport=smtp
from=bench@example.jp
[SMTP]
url=smtp://127.0.0.1:$port
allow_plaintext=1
timeout=60
max_recipients=100
EOF

mapfile -t recipients < <(for ((i = 0; i < count; i++)); do echo "user$i@example.jp"; done)
mail="$work/mail.txt"
meeting_mail "$count" "$mail"

# The same message as a finished RFC 5322 file for msmtp and smtplib.
message="$work/message.eml"
meeting_message "$message"

cat >"$work/msmtprc" <<EOF
account bench
host 127.0.0.1
port $port
from bench@example.jp
auth off
tls off
account default : bench
EOF
chmod 600 "$work/msmtprc"

received() { ls "$work/received" 2>/dev/null | grep -c '\.eml$' || true; }

# Runs the command $runs times; sets wall_<label> (median seconds),
# cpu_<label> (median user + system seconds) and peak_<label> (largest KiB).
# count is a function that prints how many messages the server has taken.
measure() {  # label count-function expected-new-messages command...
  local label=$1 count=$2 expect=$3; shift 3
  local walls=() cpus=() peak=0 before after wall user sys kib
  for _ in $(seq "$runs"); do
    before=$($count)
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.$label" "$@" >/dev/null
    after=$($count)
    read -r wall user sys kib <"$work/time.$label"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')")
    [ "$kib" -gt "$peak" ] && peak=$kib
    if [ $((after - before)) -ne "$expect" ]; then
      echo "  $label: expected $expect messages, the server took $((after - before))" >&2
    fi
  done
  eval "wall_$label=$(printf '%s\n' "${walls[@]}" | median) cpu_$label=$(printf '%s\n' "${cpus[@]}" | median) peak_$label=$peak"
  eval 'printf "%-28s %8.3f s wall %8.3f s cpu %8d KiB  (median of %d: %s)\n" "$label" "$wall_'"$label"'" "$cpu_'"$label"'" "$peak" "$runs" "${walls[*]}"'
}

export work message  # for the msmtp loop's own shell
recipients_list="${recipients[*]}"

echo "$count recipients, server on 127.0.0.1:$port"
measure tavrin_each received "$count" "$tavrin" "$mail" /e
# 101 recipients at 100 per transaction: two stored transactions.
measure tavrin_one received 2 "$tavrin" "$mail" /a
measure msmtp_each received "$count" bash -c '
  for to in '"$recipients_list"'; do
    msmtp --file="$work/msmtprc" -- "$to" <"$message"
  done'
measure python_one_connection received "$count" /usr/bin/python3 bench/smtp_client.py \
  127.0.0.1 "$port" bench@example.jp "$message" "${recipients[@]}"

echo
awk -v t="$wall_tavrin_each" -v o="$wall_tavrin_one" -v m="$wall_msmtp_each" \
    -v p="$wall_python_one_connection" -v tp="$peak_tavrin_each" \
    -v pp="$peak_python_one_connection" 'BEGIN {
  printf "per-recipient tavrin / python one connection: %.2f (target <= 1)\n", (p > 0 ? t / p : 0)
  printf "per-recipient tavrin / msmtp per recipient:   %.2f\n", (m > 0 ? t / m : 0)
  printf "one-message tavrin / per-recipient tavrin:    %.2f\n", (t > 0 ? o / t : 0)
  printf "peak memory tavrin / python:                  %.2f\n", (pp > 0 ? tp / pp : 0)
}'
grep -E '^(connections|messages)=' "$work/status" | tr '\n' ' ' | sed 's/^/server counts: /'
echo

# ---- Many messages, no delay, through smtp-sink ----------------------------
[ "$many" -gt 0 ] || exit 0
# -c keeps running counts on standard output.
start_smtp_sink 1800 -c
sunk() { tr '\r' '\n' <"$work/sink.out" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -n 1 | grep . || echo 0; }
sed -i "s|^url=.*|url=smtp://127.0.0.1:$sink_port|" "$XDG_CONFIG_HOME/tavrin/mailprofile.ini"

mapfile -t many_recipients < <(for ((i = 0; i < many; i++)); do echo "user$i@example.jp"; done)
many_mail="$work/many.txt"
meeting_mail "$many" "$many_mail"

echo
echo "$many messages, one per recipient, smtp-sink on 127.0.0.1:$sink_port, no delay"
measure many_tavrin_each sunk "$many" "$tavrin" "$many_mail" /e
measure many_python sunk "$many" /usr/bin/python3 bench/smtp_client.py \
  127.0.0.1 "$sink_port" bench@example.jp "$message" "${many_recipients[@]}"
echo
awk -v t="$wall_many_tavrin_each" -v p="$wall_many_python" \
    -v tc="$cpu_many_tavrin_each" -v pc="$cpu_many_python" 'BEGIN {
  printf "per-recipient tavrin / python one connection: %.2f wall (target <= 0.8), %.2f cpu\n", (p > 0 ? t / p : 0), (pc > 0 ? tc / pc : 0)
}'
