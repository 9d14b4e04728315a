#!/usr/bin/env bash
# Times SMTP submission of one mail file to 101 recipients through the test
# server (aiosmtpd, plain SMTP on 127.0.0.1) in one run: tavrin in
# per-recipient mode (/e) and in one-message mode (/a), msmtp started once per
# recipient, and a minimal Python smtplib client that sends the 101 messages
# over one connection. Prints wall time and peak memory of each, and the
# ratios. Builds nothing: give it a build folder that has the tavrin binary.
#
#   bash bench/smtp_bench.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }
command -v msmtp >/dev/null || { echo "no msmtp: apt-get install msmtp" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavrin"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
count=101

# The server: plain SMTP on loopback, stopped by the trap (or after 10 min).
mkfifo "$work/server.in"
/usr/bin/python3 tests/tools/smtp_server.py --dir "$work/received" \
  --status "$work/status" --lifetime 600 <"$work/server.in" >"$work/server.out" &
server_pid=$!
exec 3>"$work/server.in"  # the server stops when this closes
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[ -n "$port" ] || { echo "the test server did not start" >&2; exit 1; }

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

# The same message as a finished RFC 5322 file for msmtp and smtplib.
message="$work/message.eml"
/usr/bin/python3 - "$message" <<'PY'
import sys
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "bench@example.jp"
m["To"] = "user0@example.jp"
m["Subject"] = "定例会議のお知らせ"
m.set_content("東京都千代田区の会議室で定例会議を行います。資料は当日配布します。\n" * 40,
              charset="utf-8", cte="base64")
open(sys.argv[1], "wb").write(m.as_bytes(policy=m.policy.clone(linesep="\r\n")))
PY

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

measure() {  # label expected-new-messages command...
  local label=$1 expect=$2; shift 2
  local before after
  before=$(received)
  /usr/bin/time -f '%e %M' -o "$work/time.$label" "$@" >/dev/null
  after=$(received)
  read -r wall peak <"$work/time.$label"
  printf '%-28s %8.3f s %8d KiB  %4d messages stored\n' "$label" "$wall" "$peak" \
    $((after - before))
  if [ $((after - before)) -ne "$expect" ]; then
    echo "  expected $expect messages" >&2
  fi
  eval "wall_$label=$wall peak_$label=$peak"
}

export work message  # for the msmtp loop's own shell
recipients_list="${recipients[*]}"

echo "$count recipients, server on 127.0.0.1:$port"
measure tavrin_each "$count" "$tavrin" "$mail" /e
# 101 recipients at 100 per transaction: two stored transactions.
measure tavrin_one 2 "$tavrin" "$mail" /a
measure msmtp_each "$count" bash -c '
  for to in '"$recipients_list"'; do
    msmtp --file="$work/msmtprc" -- "$to" <"$message"
  done'
measure python_one_connection "$count" /usr/bin/python3 bench/smtp_client.py \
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
