#!/usr/bin/env bash
# The real program in settings mode on a desktop (run by with_openbox.sh
# under with_xvfb.sh): Enter and a click on 終了 save and end with 0; a change
# that cannot be saved (the settings file made read-only) is told in a
# message box and the window stays, so that once the file is writable again
# Enter saves it (0), and closing the window instead leaves without saving
# (74, the file untouched); SIGTERM saves as closing does, and SIGTERM
# repeated while the program leaves changes nothing.
#   desktop_binary_test.sh TAVRIN_BINARY
set -euo pipefail
tavrin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset QT_QPA_PLATFORM QT_SCALE_FACTOR LANGUAGE
failures=0
# fail, visible_window, window_named
source "$(dirname "${BASH_SOURCE[0]}")/window_wait.sh"

# Waits for the program started by start() to end; sets status to its exit
# status (124 when timeout had to end it).
wait_for() {
  status=0
  wait "$1" || status=$?
}

# The window's inside on the screen: "X Y" of its top left corner.
client_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}'
}

start() {
  # Bounded: a window that never goes is ended after 60 s.
  XDG_CONFIG_HOME="$work/$1" timeout -k 5 60 "$tavrin" &
  pid=$!
  id=$(window_named 'Tavrin V1\.01')
  if [ -z "$id" ]; then
    fail "$1: no settings window"
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
}

expect_saved() {
  local file="$work/$1/tavrin/sendmail.ini"
  if ! grep -qx 'signature=' "$file" || ! grep -qx 'signflag=0' "$file" ||
    ! grep -qx 'sendtype=0' "$file"; then
    fail "$1: settings not saved: $(cat "$file" 2>/dev/null)"
  fi
}

# Enter presses the default button, 終了.
if start enter; then
  xdotool key Return
  wait_for "$pid"
  [ "$status" = 0 ] || fail "enter: exit status $status"
  expect_saved enter
fi

# A click on 終了 (184 + 28, 168 + 12 pixels into the form at 96 DPI).
if start click; then
  read -r x y < <(client_origin "$id")
  xdotool mousemove --sync $((x + 212)) $((y + 180)) click 1
  wait_for "$pid"
  [ "$status" = 0 ] || fail "click: exit status $status"
  expect_saved click
fi

# A read-only settings file: chkSign is turned on (Space on the focused box),
# Enter tries to save, the box tells why, and after OK the window is still
# there with the change. The file made writable again, Enter saves and ends
# with 0.
mkdir -p "$work/readonly/tavrin"
file="$work/readonly/tavrin/sendmail.ini"
printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n' >"$file"
chmod 0444 "$file"
dismiss_box() {
  box=$(window_named Tavrin)
  if [ -z "$box" ]; then
    fail "$1: no message box"
    return 1
  fi
  if [ -z "$(visible_window 'Tavrin V1\.01')" ]; then
    fail "$1: the window went before the box"
  fi
  xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  xdotool key Return
  for _ in $(seq 50); do
    [ -z "$(visible_window Tavrin)" ] && break
    sleep 0.1
  done
}
if start readonly; then
  xdotool key space
  xdotool key Return
  dismiss_box readonly
  sleep 0.5
  if ! kill -0 "$pid" 2>/dev/null; then
    fail "readonly: the program ended after the box"
  elif [ -z "$(visible_window 'Tavrin V1\.01')" ]; then
    fail "readonly: the window went after the box"
  fi
  [ "$(cat "$file")" = "$(printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0')" ] ||
    fail "readonly: file changed"
  chmod 0644 "$file"
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  xdotool key Return
  wait_for "$pid"
  [ "$status" = 0 ] || fail "readonly, mended: exit status $status, not 0"
  grep -qx 'signflag=1' "$file" || fail "readonly, mended: not saved: $(cat "$file")"
fi

# Still read-only after the box: closing the window (Alt+F4) leaves without
# saving, and settings mode ends with 74 with the file and its mode as they
# were.
mkdir -p "$work/giveup/tavrin"
file="$work/giveup/tavrin/sendmail.ini"
printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n' >"$file"
chmod 0444 "$file"
if start giveup; then
  xdotool key space
  xdotool key Return
  dismiss_box giveup
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  xdotool key alt+F4
  wait_for "$pid"
  [ "$status" = 74 ] || fail "giveup: exit status $status, not 74"
  [ "$(cat "$file")" = "$(printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0')" ] ||
    fail "giveup: file changed"
  [ "$(stat -c %a "$file")" = 444 ] || fail "giveup: mode changed"
fi

# SIGTERM (a logout, kill) saves as closing does: 0 with the change saved;
# with a read-only file 74, the reason on standard error and no box.
for kind in term term_readonly; do
  mkdir -p "$work/$kind/tavrin"
  file="$work/$kind/tavrin/sendmail.ini"
  printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n' >"$file"
  [ "$kind" = term_readonly ] && chmod 0444 "$file"
  if start "$kind" 2>"$work/$kind.err"; then
    xdotool key space
    sleep 0.3
    kill -TERM "$pid"
    wait_for "$pid"
    if [ "$kind" = term ]; then
      [ "$status" = 0 ] || fail "$kind: exit status $status, not 0"
      grep -qx 'signflag=1' "$file" || fail "$kind: not saved: $(cat "$file")"
    else
      [ "$status" = 74 ] || fail "$kind: exit status $status, not 74"
      grep -q '設定を保存できませんでした' "$work/$kind.err" ||
        fail "$kind: no reason on standard error: $(cat "$work/$kind.err")"
    fi
  fi
done

# SIGTERM again and again while the program leaves (a wrapper such as
# timeout(1) sends it twice; a session manager may repeat it): the first
# one decides, so the run still ends with 74 and its reason, never killed.
mkdir -p "$work/term_storm/tavrin"
file="$work/term_storm/tavrin/sendmail.ini"
printf '[Setup]\nsignature=/old\nsignflag=0\nsendtype=0\n' >"$file"
chmod 0444 "$file"
if start term_storm 2>"$work/term_storm.err"; then
  xdotool key space
  sleep 0.3
  program=$(pgrep -P "$pid" | head -n 1)
  # As fast as the shell sends them, until the program is gone (bounded:
  # at most 200,000 signals).
  for ((n = 0; n < 200000; n++)); do
    kill -TERM "$program" 2>/dev/null || break
  done
  wait_for "$pid"
  [ "$status" = 74 ] || fail "term_storm: exit status $status, not 74"
  grep -q '設定を保存できませんでした' "$work/term_storm.err" ||
    fail "term_storm: no reason on standard error: $(cat "$work/term_storm.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "desktop_binary_test: all cases passed"
