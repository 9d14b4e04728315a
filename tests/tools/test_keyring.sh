#!/usr/bin/env bash
# A Secret Service of a test's own: a session bus (dbus-daemon) and GNOME
# Keyring's daemon on it, in a home folder of its own, whose login keyring
# is made (or unlocked) with the password given. Prints "BUS <address>"
# once the service answers; ends both when its standard input closes, or
# after 300 s at the latest. The bus starts what it activates (the keyring's
# unlock prompt) with this script's environment, DISPLAY included.
#   test_keyring.sh HOME_FOLDER KEYRING_PASSWORD
set -euo pipefail
home=$1
password=$2
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

bus_pid=
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP  # so that cleanup runs

# The bus may start only the keyring's unlock prompt (gcr-prompter), never
# what else the desktop's services offer (the accessibility bus that Qt and
# GTK ask for would outlive the test).
mkdir -p "$home/services"
for service in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
  if [ -f "/usr/share/dbus-1/services/$service.service" ]; then
    cp "/usr/share/dbus-1/services/$service.service" "$home/services/"
  fi
done
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$home/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$home/bus.conf" --fork --print-address=3 \
  --print-pid=4 3>"$home/bus.address" 4>"$home/bus.pid" 2>"$home/bus.log"
bus_pid=$(tr -d '\n' <"$home/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$home/bus.address")
export DBUS_SESSION_BUS_ADDRESS

printf '%s' "$password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$home/keyring.log" 2>&1 &
keyring_pid=$!

# Only once the daemon owns its name is it called: a call to the name
# before that would have the bus start a second daemon for it.
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 200); do
  if has_name && dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Service string:Collections 2>/dev/null |
    grep -q collection/login; then
    echo "BUS $DBUS_SESSION_BUS_ADDRESS"
    read -r -t 300 _ || true
    exit 0
  fi
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
echo "test_keyring.sh: the keyring did not start:" >&2
cat "$home/keyring.log" "$home/bus.log" >&2
exit 1
