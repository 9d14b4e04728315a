#!/usr/bin/env bash
# The systemd user units as installed, under a real user manager: tavrin is
# installed with `cmake --install BUILD --prefix $HOME/.local` for a test
# HOME, a `systemd --user` of its own is started for it (in a private mount
# namespace, where /run/systemd/system says the machine runs systemd, and in
# cgroups of its own), the units are enabled as README says, and mail goes
# to the aiosmtpd test server on 127.0.0.1:
#
#   1. a message stored in the outbox is delivered by the path unit within
#      seconds;
#   2. a flush with nothing due ends 0, and no unit is left failed;
#   3. a burst of sends (8, 0.7 s apart) leaves no unit in start-limit-hit
#      and delivers all of them;
#   4. a message queued while the server is down is delivered within a
#      minute of its return, by the timer.
#
#   units_live_test.sh BUILD_DIR SOURCE_DIR [CMAKE]
#
# Exits 77 (skipped), saying why, where the machine cannot run a user
# manager of its own: not root (the mount namespace and the cgroups need
# it), no systemd, no cgroup to make.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cmake=${3:-cmake}
systemd=/lib/systemd/systemd

skip() {
  echo "SKIPPED: $* (the units are not tested live on this machine)"
  exit 77
}
fail() {
  echo "FAILED: $*"
  if [[ -S ${runtime:-/nonexistent}/systemd/private ]]; then
    sc list-timers --all 2>&1 | head -5
    sc status 'tavrin-flush.*' 2>&1 | tail -40
  fi
  exit 1
}

[[ $(id -u) -eq 0 ]] || skip "not root: a user manager of its own needs a mount namespace and cgroups"
[[ -x $systemd ]] || skip "no $systemd"
command -v unshare >/dev/null || skip "no unshare"

mkdir -p "$build/test-tmp"
top=$(mktemp -d "$build/test-tmp/units.XXXXXX")
export HOME=$top/home
runtime=$top/run
mkdir -p "$HOME" "$runtime" "$top/mail" "$top/outbox-config/tavrin"
chmod 700 "$runtime"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY \
  QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS

group=tavrin-units-$$
hierarchies=()
manager=
server=
cleanup() {
  set +e
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  if [[ -n $manager ]]; then
    kill "$manager" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$manager" 2>/dev/null || break; sleep 0.1; done
  fi
  for point in "${hierarchies[@]}"; do
    echo $$ >"$point/cgroup.procs"
    # What the manager made below the group, deepest first.
    find "$point/$group" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
}
trap cleanup EXIT

# A cgroup of its own in every hierarchy, so that the manager, which moves
# every process of its cgroup into its own scope, moves only this script.
while read -r _ point type _; do
  [[ $type == cgroup || $type == cgroup2 ]] || continue
  mkdir "$point/$group" 2>/dev/null || skip "cannot make a cgroup in $point"
  hierarchies+=("$point")
  # A cpuset takes no process before it has CPUs and memory nodes.
  for file in cpuset.cpus cpuset.mems; do
    if [[ -f $point/$file && -f $point/$group/$file ]]; then
      cat "$point/$file" >"$point/$group/$file"
    fi
  done
  echo $$ >"$point/$group/cgroup.procs" 2>/dev/null ||
    skip "cannot enter a cgroup of its own in $point"
done </proc/self/mounts
((${#hierarchies[@]})) || skip "no cgroup hierarchy mounted"

# The installation, where README says.
"$cmake" --install "$build" --prefix "$HOME/.local" >"$top/install.log" 2>&1 ||
  fail "cmake --install: $(tail -5 "$top/install.log")"
units=$HOME/.local/share/systemd/user
for unit in tavrin-flush.service tavrin-flush.path tavrin-flush.timer; do
  [[ -f $units/$unit ]] || fail "$unit is not in $units"
done
grep -qx "ExecStart=$HOME/.local/bin/tavrin --flush --due" \
  "$units/tavrin-flush.service" ||
  fail "ExecStart does not name the installed program: $(grep ExecStart "$units/tavrin-flush.service")"
tavrin=$HOME/.local/bin/tavrin

# The test server, on a port of its own; started again on the same port.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The server ends when its standard input closes: a FIFO this script holds
# open (fd 8), so it goes with the script however that ends.
mkfifo "$top/server.in"
# Each start stores into a folder of its own (the server numbers its
# messages from 1 again).
starts=0
start_server() {
  starts=$((starts + 1))
  /usr/bin/python3 "$source/tests/tools/smtp_server.py" --dir "$top/mail/$starts" \
    --port "$port" --lifetime 600 <"$top/server.in" >"$top/server.out" 2>&1 &
  server=$!
  exec 8>"$top/server.in"
  for _ in $(seq 100); do
    grep -q '^PORT' "$top/server.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the test server did not start: $(cat "$top/server.out")"
}
stop_server() {
  exec 8>&-
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null || true
  server=
}
received() { find "$top/mail" -name '*.json' | wc -l; }
# Waits up to $2 seconds until the server holds $1 messages.
await() {
  local deadline=$((SECONDS + $2))
  while (($(received) < $1)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

mkdir -p "$HOME/.config/tavrin"
cat >"$HOME/.config/tavrin/mailprofile.ini" <<EOF
[Mail]
transport=smtp
from=taro@example.jp
[SMTP]
url=smtp://127.0.0.1:$port
allow_plaintext=1
timeout=10
EOF
# The same outbox, for storing a message without sending it.
printf '[Mail]\nfrom=taro@example.jp\n' >"$top/outbox-config/tavrin/mailprofile.ini"
mail() {
  printf 'TO: a@example.jp\nSUB: units %s\nbody %s\n' "$1" "$1" >"$top/mail$1.txt"
  echo "$top/mail$1.txt"
}
store() {
  XDG_CONFIG_HOME=$top/outbox-config "$tavrin" "$(mail "$1")" 2>>"$top/store.err" ||
    fail "storing message $1: $(cat "$top/store.err")"
}

# The user manager, as on a machine booted with systemd.
unshare -m --propagation private bash -c '
  set -e
  if [[ -d /run/systemd ]]; then
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
  else
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir /run/systemd
  fi
  mkdir /run/systemd/system
  exec env -i HOME="$1" XDG_RUNTIME_DIR="$2" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "$3" --user' _ "$HOME" "$runtime" "$systemd" >"$top/manager.log" 2>&1 &
manager=$!
for _ in $(seq 200); do
  [[ -S $runtime/systemd/private ]] && break
  kill -0 "$manager" 2>/dev/null || skip "systemd --user did not start: $(tail -3 "$top/manager.log")"
  sleep 0.1
done
[[ -S $runtime/systemd/private ]] || skip "systemd --user did not come up in 20 s"
sc() { XDG_RUNTIME_DIR=$runtime systemctl --user --no-pager "$@"; }
prop() { sc show -p "$2" --value "$1"; }
no_failed_unit() {
  local failed
  failed=$(sc list-units --failed --plain --no-legend 'tavrin-*' || true)
  [[ -z $failed ]] || fail "$1: failed units: $failed"
  for unit in tavrin-flush.path tavrin-flush.timer tavrin-flush.service; do
    [[ $(prop "$unit" Result) == success ]] ||
      fail "$1: $unit ended with $(prop "$unit" Result)"
  done
}

start_server
sc daemon-reload
sc enable --now tavrin-flush.path tavrin-flush.timer >/dev/null 2>&1 ||
  fail "systemctl --user enable --now: $(sc status tavrin-flush.path 2>&1 | tail -3)"
[[ $(prop tavrin-flush.path ActiveState) == active ]] || fail "the path unit is not active"
[[ $(prop tavrin-flush.timer ActiveState) == active ]] || fail "the timer is not active"

# 1. Stored in the outbox: the path unit delivers it within seconds.
begin=$SECONDS
store 1
await 1 15 || fail "1: the path unit did not deliver a stored message in 15 s"
echo "1: a stored message was delivered $((SECONDS - begin)) s after it entered the outbox"

# 2. Nothing due: the flush ends 0 and no unit is failed.
sc start tavrin-flush.service || fail "2: a flush with nothing due failed"
no_failed_unit 2
echo "2: a flush with nothing due ended 0"

# 3. A burst of sends.
for n in $(seq 2 9); do
  store "$n"
  sleep 0.7
done
await 9 30 || fail "3: $(received) of 9 messages delivered after a burst"
sleep 2
[[ $(prop tavrin-flush.path ActiveState) == active ]] ||
  fail "3: the path unit is $(prop tavrin-flush.path ActiveState) ($(prop tavrin-flush.path Result))"
no_failed_unit 3
echo "3: a burst of 8 sends was delivered, no unit failed"

# 4. Queued while the server is down, delivered within a minute of its
# return.
stop_server
"$tavrin" "$(mail 10)" 2>"$top/send10.err" || fail "4: the send while the server is down ended $?: $(cat "$top/send10.err")"
grep -q 'に保存しました' "$top/send10.err" || fail "4: the send did not queue: $(cat "$top/send10.err")"
sleep 2
no_failed_unit "4 (while the server is down)"
start_server
back=$SECONDS
await 10 75 || fail "4: not delivered within 75 s of the server's return"
took=$((SECONDS - back))
echo "4: a message queued while the server was down went $took s after its return"
((took <= 62)) || fail "4: it took $took s, more than a minute"
no_failed_unit 4
echo "PASSED"
