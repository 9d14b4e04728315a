#!/usr/bin/env bash
# Runs a command on the X display of with_xvfb.sh under a real window manager
# (openbox) with the font set-up desktops commonly have: IPA, Noto CJK, Droid
# Sans Fallback, VL and Takao installed side by side. Fails when any of them
# is missing, so a bare machine cannot pass the window tests by accident.
# With --wm fluxbox, fluxbox manages the windows instead (a window manager
# that goes by the Motif hints).
#   with_openbox.sh [--wm openbox|fluxbox] COMMAND [ARGS...]
set -euo pipefail

wm=openbox
if [ "${1:-}" = --wm ]; then
  wm=$2
  shift 2
fi
case "$wm" in
  openbox) wm_command=(openbox --sm-disable) ;;
  fluxbox) wm_command=(fluxbox) ;;
  *)
    echo "with_openbox.sh: unknown window manager $wm" >&2
    exit 2
    ;;
esac

for family in 'IPAGothic' 'Noto Sans CJK JP' 'Droid Sans Fallback' \
  'VL Gothic' 'TakaoPGothic'; do
  if ! fc-list : family | tr ',' '\n' | grep -qxF "$family"; then
    echo "with_openbox.sh: font family '$family' is not installed" >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}" ]; then
  echo "with_openbox.sh: no DISPLAY; run under tests/tools/with_xvfb.sh" >&2
  exit 1
fi

# A private home for openbox and the program, so neither reads the user's
# configuration.
home=$(mktemp -d)
cleanup() {
  if [ -n "${wm_pid:-}" ]; then
    kill "$wm_pid" 2>/dev/null || true
    # It may still be writing its files into the home as it ends; one that
    # does not end within 5 s is killed.
    for _ in $(seq 50); do
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"${wm_command[@]}" >"$home/wm.log" 2>&1 &
wm_pid=$!
# The window manager is managing windows once it has put its check window
# on the root.
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    break
  fi
  if ! kill -0 "$wm_pid" 2>/dev/null; then
    cat "$home/wm.log" >&2
    echo "with_openbox.sh: $wm did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "with_openbox.sh: $wm did not take the display within 10 s" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
