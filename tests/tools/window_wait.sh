# shellcheck shell=bash
# What the desktop tests share (sourced, not run): a failure counted in
# $failures, and finding the program's windows with xdotool.

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The id of a mapped window whose title is exactly $1, or nothing. xdotool
# dies of an X error when a window goes away while it walks the window tree
# (a program makes and drops windows as it starts and ends), so a look that
# failed is looked again, a few times.
visible_window() {
  local id
  for _ in 1 2 3 4 5; do
    if id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); then
      printf '%s\n' "$id" | head -1
      return 0
    fi
  done
}

# Waits at most $2 tenths of a second (default 200, 20 s) for a mapped
# window titled exactly $1 other than the window $3 (may be empty), and
# prints its id.
window_named() {
  local id
  for _ in $(seq "${2:-200}"); do
    id=$(visible_window "$1")
    if [ -n "$id" ] && [ "$id" != "${3:-}" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
}
