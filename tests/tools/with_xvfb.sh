#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, 1024x768, 24 bits), as
# xvfb-run does, but the server picks a free display number itself
# (-displayfd) instead of the script guessing one from lock files: window
# tests started side by side by CTest never meet on one display (with
# xvfb-run -a two of them could, and one then ran against the other's
# server and its cookie). Clients get in with a cookie of the run's own.
# The server does not reset when its last client leaves (-noreset): the
# set-up's short-lived clients (xprop polling for the window manager, xrdb)
# would otherwise each leave it resetting, refusing the next client for a
# moment, which tests started side by side under load run into.
# --reset-when-idle keeps the X server's own default instead, for a test of
# what a program meets on a server with no other client. The server's
# process id is in XVFB_PID, for a test of a display that goes away.
#   with_xvfb.sh [--reset-when-idle] COMMAND [ARGS...]
set -euo pipefail

reset=-noreset
if [ "${1:-}" = --reset-when-idle ]; then
  reset=
  shift
fi

dir=$(mktemp -d -t with_xvfb.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The server loads every cookie of its file whatever display it names, so
# the cookie is written for :0 there; the clients' file gets it for the
# display the server took, once that is known.
cookie=$(mcookie)
touch "$dir/server.auth" "$dir/client.auth"
xauth -q -f "$dir/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# Xvfb writes its display number to the descriptor once it accepts
# connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp $reset \
  -auth "$dir/server.auth" 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
number=
for _ in $(seq 300); do
  # A whole line: the number and its newline.
  if [ "$(wc -l <"$dir/display")" -ge 1 ]; then
    number=$(tr -d '\n' <"$dir/display")
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$number" ]; then
  echo "with_xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
export XAUTHORITY="$dir/client.auth"
export XVFB_PID="$server"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

status=0
"$@" || status=$?
exit "$status"
