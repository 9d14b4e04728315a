# What the SMTP and queue benchmarks share; sourced, not run. After
# bench_setup: a private work folder ($work, removed at exit with every
# process in $pids), the program's user folders inside it, no display and
# no proxy from the environment.
# shellcheck shell=bash

bench_setup() {
  work=$(mktemp -d)
  chmod 755 "$work"  # smtp-sink writes its dump as nobody when run as root
  pids=()
  trap bench_cleanup EXIT
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavrin"
  unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  unset ALL_PROXY all_proxy http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts a script that prints "PORT n" and stops when its standard input (a
# FIFO held open by this shell) closes; sets $port, or ends the benchmark
# when the script does not start.
start_port_script() {  # name command...
  local name=$1 fd; shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(awk '/^PORT /{print $2}' "$work/$name.out")
  [ -n "$port" ] || { echo "$name did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
}

# Starts Postfix's smtp-sink on a free port with the options given, ended by
# timeout(1) after `seconds` at the latest; sets $sink_port. It will not run
# as root, so root runs it as nobody. It offers no AUTH (-a): the runs sign
# on without credentials, as to a relay that wants none.
start_smtp_sink() {  # seconds options...
  local seconds=$1 user=(); shift
  [ "$(id -u)" -eq 0 ] && user=(-u nobody)
  sink_port=$(free_port)
  timeout "$seconds" /usr/sbin/smtp-sink "${user[@]}" -a "$@" \
    "127.0.0.1:$sink_port" 1000 >"$work/sink.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    (exec 5<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break
    sleep 0.1
  done
}

# The servers of the round-trip benchmarks, each ended at the latest after
# 20 minutes: smtp-sink (PIPELINING, no CHUNKING) at $sink_port, the raw
# test server with PIPELINING and CHUNKING at $raw_port, and a latency
# proxy of 25 ms each way (a 50 ms round trip) in front of each, at
# $sink_proxy and $raw_proxy.
# shellcheck disable=SC2034  # the ports are for the benchmark that sources this
start_latency_servers() {
  start_smtp_sink 1200 -c
  start_port_script raw /usr/bin/python3 tests/tools/raw_smtp_server.py \
    --pipelining --chunking --lifetime 1200
  raw_port=$port
  start_port_script sink_proxy /usr/bin/python3 tests/tools/latency_proxy.py \
    --to "$sink_port" --delay-ms 25 --lifetime 1200
  sink_proxy=$port
  start_port_script raw_proxy /usr/bin/python3 tests/tools/latency_proxy.py \
    --to "$raw_port" --delay-ms 25 --lifetime 1200
  raw_proxy=$port
}

# The program's profile for queueing into the outbox (transport=outbox, the
# default), or for sending over SMTP to 127.0.0.1:port without TLS or
# credentials, with an extra [SMTP] line (say, connections=8).
outbox_profile() {
  cat >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini" <<EOP
[Mail]
from=bench@example.jp
EOP
}
smtp_profile() {  # port [extra line]
  cat >"$XDG_CONFIG_HOME/tavrin/mailprofile.ini" <<EOP
[Mail]
transport=smtp
from=bench@example.jp
[SMTP]
url=smtp://127.0.0.1:$1
allow_plaintext=1
timeout=60
${2-}
EOP
}

# The benchmarks' mail file: to user0@example.jp ... user<count-1>, with 40
# lines of Japanese text.
meeting_mail() {  # count path
  local i
  {
    printf 'TO: user0@example.jp'
    for ((i = 1; i < $1; i++)); do printf '; user%d@example.jp' "$i"; done
    printf '\nSUB: 定例会議のお知らせ\n'
    for _ in $(seq 40); do
      printf '東京都千代田区の会議室で定例会議を行います。資料は当日配布します。\n'
    done
  } >"$2"
}

# The same message as a finished RFC 5322 file with CR LF line ends, for
# msmtp, curl and the Python clients.
meeting_message() {  # path
  /usr/bin/python3 - "$1" <<'PY'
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
}

# The median of the numbers on standard input, one a line.
# The seconds from one $EPOCHREALTIME to another, to the millisecond.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

# Queues mail into the outbox with /e (not timed), then times one
# "$tavrin" --flush to 127.0.0.1:port with an extra [SMTP] line, into
# $flush_seconds. A run that fails, or messages left waiting after the
# flush, end the benchmark; label names the runs in what it says.
# shellcheck disable=SC2154  # $tavrin is the benchmark's
queued_flush() {  # label mail port [extra profile line]
  local label=$1 mail=$2 port=$3 extra=${4-} start left
  outbox_profile
  "$tavrin" "$mail" /e 2>"$work/err.$label" ||
    { echo "$label: queueing failed" >&2; head -5 "$work/err.$label" >&2; exit 1; }
  smtp_profile "$port" "$extra"
  start=$EPOCHREALTIME
  "$tavrin" --flush >/dev/null 2>"$work/err.$label" ||
    { echo "$label failed:" >&2; head -5 "$work/err.$label" >&2; exit 1; }
  # shellcheck disable=SC2034  # for the benchmark that sources this
  flush_seconds=$(seconds "$start" "$EPOCHREALTIME")
  left=$(find "$XDG_DATA_HOME/tavrin/outbox/new" -type f | wc -l)
  [ "$left" -eq 0 ] || { echo "$label: $left messages left waiting" >&2; exit 1; }
}

# A large mail file at path: Japanese (JIS X 0208 only, so that every
# character set holds it) and ASCII lines of about 80 characters, mb MiB.
big_mail() {  # path mb
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
line = ("東京都千代田区の会議室で定例会議を行います。資料は当日配布します。"
        " The quick brown fox 0123456789\n").encode()
with open(path, "wb") as f:
    f.write("TO: taro@example.jp\nSUB: 大きなメール\n".encode())
    f.write(line * (mb * 1024 * 1024 // len(line)))
PY
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
