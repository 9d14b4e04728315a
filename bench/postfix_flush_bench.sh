#!/usr/bin/env bash
# A flush of COUNT (1,000) queued messages over a 50 ms round trip, tavrin
# beside Postfix, in the same run: tests/tools/latency_proxy.py on 127.0.0.1
# holds every chunk 25 ms each way in front of Postfix's smtp-sink
# (PIPELINING, no CHUNKING), and
#   - a private Postfix instance (its own config, queue and data folders in
#     the work folder; no smtpd, no system instance touched) relays to the
#     proxy: COUNT messages, one recipient each, are queued with its
#     sendmail while `defer_transports = smtp` keeps them waiting, then
#     `postqueue -f` is timed until its queue is empty;
#   - tavrin queues the same COUNT messages (/e into the outbox), then
#     `tavrin --flush` is timed with connections=1, 4, 6 (the default) and 8.
# Postfix keeps its own concurrency defaults (printed: it starts at
# initial_destination_concurrency connections and grows to the limit); the
# smtp processes it used and the connections it reused are counted from its
# log: the connections it opened are the deliveries not made over a reused
# one. The rounds alternate, medians of RUNS (3).
# Postfix's master must run as root (it drops to the postfix user): when
# this is not root, or Postfix is not there or does not start, the
# benchmark says so in one line and ends with 0.
# Builds nothing: give it a build folder that has the tavrin binary.
#
#   bash bench/postfix_flush_bench.sh [BUILD_DIR]   (default build/release)
#   COUNT=, RUNS= and CONNECTIONS= ("1 4 8") change the messages, the
#   rounds and tavrin's connections= settings.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-3}
count=${COUNT:-1000}
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no $tavrin: build first" >&2; exit 1; }
[ -x /usr/sbin/smtp-sink ] || { echo "no smtp-sink: bash scripts/install-deps.sh" >&2; exit 1; }

skip() { echo "postfix_flush_bench: skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "Postfix's master needs root"
master=/usr/lib/postfix/sbin/master
for f in "$master" /usr/sbin/postconf /usr/sbin/postqueue /usr/sbin/sendmail; do
  [ -x "$f" ] || skip "no $f (the postfix package)"
done
getent passwd postfix >/dev/null || skip "no postfix user"
getent group postdrop >/dev/null || skip "no postdrop group"

. bench/lib.sh
bench_setup

# --- The private Postfix instance. Every Postfix command below is given
# -c/-C "$pf_conf" (and MAIL_CONFIG besides), and pf_check refuses to go on
# unless the instance's folders are the ones made here, so the system's own
# instance (/etc/postfix, /var/spool/postfix) is never read for queues,
# started, flushed or stopped.
pf=$work/postfix
pf_conf=$pf/etc pf_spool=$pf/spool pf_data=$pf/data pf_log=$pf/maillog
export MAIL_CONFIG=$pf_conf
pf_master_pid=

# Stops the private master (by its pid file, and by the pid this shell
# started it with), waits until every Postfix process working in the
# private queue folder has gone, then removes the work folder.
pf_stop() {
  local pid=$pf_master_pid i p left
  [ -f "$pf_spool/pid/master.pid" ] && pid=$(tr -d ' \n' <"$pf_spool/pid/master.pid")
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  [ -n "$pf_master_pid" ] && [ "$pf_master_pid" != "$pid" ] &&
    { kill "$pf_master_pid" 2>/dev/null || true; }
  # The master passes SIGTERM on to its children; they run in the queue
  # folder, which is how they are found (only those, by their ids).
  for i in $(seq 50); do
    left=()
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/cwd" 2>/dev/null)" = "$pf_spool" ] && left+=("${p#/proc/}")
    done
    [ "${#left[@]}" -eq 0 ] && break
    [ "$i" -eq 40 ] && kill -9 "${left[@]}" 2>/dev/null
    sleep 0.1
  done
}
trap 'pf_stop; bench_cleanup' EXIT

pf_check() {
  local want got
  want=$(printf '%s\n' "$pf_conf" "$pf_spool" "$pf_data")
  got=$(/usr/sbin/postconf -c "$pf_conf" -h config_directory queue_directory data_directory)
  [ "$got" = "$want" ] || { echo "postfix instance is not the private one: $got" >&2; exit 1; }
}
pf_postqueue() { pf_check; /usr/sbin/postqueue -c "$pf_conf" "$@"; }
# The messages waiting in the private queue, in any of its queues.
pf_waiting() {
  find "$pf_spool/maildrop" "$pf_spool/incoming" "$pf_spool/active" \
    "$pf_spool/deferred" "$pf_spool/hold" -type f | wc -l
}

start_smtp_sink 3600 -c
start_port_script sink_proxy /usr/bin/python3 tests/tools/latency_proxy.py \
  --to "$sink_port" --delay-ms 25 --lifetime 3600
proxy=$port

# main.cf: everything goes to the proxy over smtp; nothing is delivered
# locally, no smtpd listens (the messages come in by sendmail/postdrop),
# no TLS, no DNS (an IP literal in brackets). defer_transports holds the
# messages in the queue as they come in; postqueue -f sends them anyway.
# The log goes to a file (no syslog here) through postlogd.
mkdir -p "$pf_conf"
cat >"$pf_conf/main.cf" <<EOF
compatibility_level = 3.6
config_directory = $pf_conf
queue_directory = $pf_spool
data_directory = $pf_data
maillog_file = $pf_log
maillog_file_prefixes = $pf
myhostname = pfbench.invalid
mydomain = invalid
myorigin = \$myhostname
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
relayhost = [127.0.0.1]:$proxy
default_transport = smtp
defer_transports = smtp
alias_maps =
alias_database =
smtp_tls_security_level = none
biff = no
EOF
# master.cf: the services a queue, a relay over smtp and the log need, none
# in a chroot (the private folders are not set up for one), no smtpd.
cat >"$pf_conf/master.cf" <<'EOF'
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
flush     unix  n       -       n       1000?   0       flush
smtp      unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
# The queue folders with the owners and modes Postfix's postfix-files
# gives them (made here rather than by `postfix set-permissions`, which
# would also walk the system's own Postfix files).
install -d -o root -m 755 "$pf_spool" "$pf_spool/pid"
for q in active bounce corrupt defer deferred flush hold incoming private saved trace; do
  install -d -o postfix -m 700 "$pf_spool/$q"
done
install -d -o postfix -g postdrop -m 730 "$pf_spool/maildrop"
install -d -o postfix -g postdrop -m 710 "$pf_spool/public"
install -d -o postfix -m 700 "$pf_data"
pf_check

# The master in the foreground (-d: it logs its own start-up errors to
# standard error rather than to syslog), as a child of this shell; started
# when its pid file is written and its pickup socket is there.
"$master" -c "$pf_conf" -t 2>/dev/null || skip "a master already runs on $pf_spool"
"$master" -c "$pf_conf" -d >"$pf/master.out" 2>&1 &
pf_master_pid=$!
for _ in $(seq 100); do
  [ -s "$pf_spool/pid/master.pid" ] && [ -e "$pf_spool/public/pickup" ] && break
  kill -0 "$pf_master_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -e "$pf_spool/public/pickup" ] || ! kill -0 "$pf_master_pid" 2>/dev/null; then
  head -5 "$pf/master.out" "$pf_log" 2>/dev/null >&2 || true
  skip "Postfix did not start"
fi

setting() { /usr/sbin/postconf -c "$pf_conf" -x -h "$1"; }
echo "Postfix $(setting mail_version), its concurrency as configured:"
for name in initial_destination_concurrency smtp_destination_concurrency_limit \
  default_process_limit smtp_connection_cache_on_demand \
  smtp_connection_cache_time_limit smtp_connection_reuse_count_limit \
  smtp_destination_rate_delay max_use; do
  printf '  %-36s %s\n' "$name" "$(setting "$name")"
done

meeting_mail "$count" "$work/mail.txt"
message="$work/message.eml"
meeting_message "$message"


# count messages into the private queue with its sendmail, one recipient
# each, in 8 streams (not timed); they wait there, deferred by
# defer_transports, until every one is in the deferred queue.
pf_queue() {
  local share=$(((count + 7) / 8)) s i jobs=()
  pf_check
  for ((s = 0; s < 8; s++)); do
    for ((i = s * share; i < (s + 1) * share && i < count; i++)); do
      /usr/sbin/sendmail -C "$pf_conf" -i -f bench@example.jp "user$i@example.jp" <"$message"
    done &
    jobs+=($!)
  done
  for s in "${jobs[@]}"; do wait "$s"; done
  for _ in $(seq 1200); do
    [ "$(find "$pf_spool/deferred" -type f | wc -l)" -eq "$count" ] &&
      [ "$(pf_waiting)" -eq "$count" ] && return 0
    sleep 0.1
  done
  echo "postfix: $(pf_waiting) of $count queued" >&2
  exit 1
}
# One Postfix round: queue, then postqueue -f timed until the queue is
# empty; every message must have been sent (its log says status=sent).
# Appends the time to pf_times, the smtp processes used to pf_procs and the
# deliveries over a reused connection to pf_reused.
pf_times=() pf_procs=() pf_reused=()
pf_round() {
  local from start end sent
  pf_queue
  from=$(($(wc -l <"$pf_log") + 1))
  start=$EPOCHREALTIME
  pf_postqueue -f
  for _ in $(seq 60000); do
    [ "$(pf_waiting)" -eq 0 ] && break
    sleep 0.01
  done
  end=$EPOCHREALTIME
  [ "$(pf_waiting)" -eq 0 ] || { echo "postfix: messages left waiting" >&2; exit 1; }
  sleep 0.2  # the last lines of the log
  tail -n "+$from" "$pf_log" >"$pf/round.log"
  sent=$(grep -c 'postfix/smtp\[.*status=sent' "$pf/round.log" || true)
  [ "$sent" -eq "$count" ] ||
    { echo "postfix: $sent of $count sent" >&2; grep -m3 'status=' "$pf/round.log" >&2; exit 1; }
  pf_times+=("$(seconds "$start" "$end")")
  pf_procs+=("$(grep -o 'postfix/smtp\[[0-9]*\].*status=sent' "$pf/round.log" |
    sed 's/\].*//' | sort -u | wc -l)")
  pf_reused+=("$(grep -c 'postfix/smtp\[.*conn_use=.*status=sent' "$pf/round.log" || true)")
}

# One tavrin round with connections=n: count messages queued by tavrin
# itself (/e into the outbox, not timed), then the flush timed; nothing may
# be left waiting. Appends the time to tv_times_n.
declare -A tv_times
tv_round() {  # n
  local n=$1
  queued_flush "tavrin-connections=$n" "$work/mail.txt" "$proxy" "connections=$n"
  tv_times[$n]+=" $flush_seconds"
}

read -ra connections <<<"${CONNECTIONS:-1 4 6 8}"
echo "50 ms round trip (25 ms each way), flush of $count messages, smtp-sink," \
  "medians of $runs rounds"
for ((r = 1; r <= runs; r++)); do
  pf_round
  for n in "${connections[@]}"; do tv_round "$n"; done
  echo "  round $r: postqueue -f ${pf_times[-1]} s ($((count - pf_reused[-1]))" \
    "connections opened, ${pf_procs[-1]} smtp processes);" \
    "tavrin$(for n in "${connections[@]}"; do printf ' c=%s %s s' "$n" "${tv_times[$n]##* }"; done)"
done

pf_median=$(printf '%s\n' "${pf_times[@]}" | median)
echo
printf '%-38s %8s %8s   %s\n' "flush of $count, 50 ms" "median" "/ pf" "rounds"
printf '%-38s %8.2f %8s   %s\n' "postfix postqueue -f" "$pf_median" "1.00" "${pf_times[*]}"
# shellcheck disable=SC2086,SC2116 # tv_times[n] holds the times as words
for n in "${connections[@]}"; do
  t=$(printf '%s\n' ${tv_times[$n]} | median)
  printf '%-38s %8.2f %8.2f   %s\n' "tavrin --flush connections=$n" "$t" \
    "$(awk -v a="$t" -v b="$pf_median" 'BEGIN {printf "%.2f", a / b}')" "$(echo ${tv_times[$n]})"
done
opened=$(for n in "${pf_reused[@]}"; do printf ' %s' $((count - n)); done)
echo "postfix per round: connections opened${opened}, smtp processes ${pf_procs[*]}" \
  "(each serves up to max_use deliveries)"
echo "target: tavrin's default connections= (6) <= 1.2x postqueue -f"
