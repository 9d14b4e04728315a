#!/usr/bin/env bash
# The real program in settings mode when its X server goes away (run under
# with_xvfb.sh, which names the server in XVFB_PID): the values are saved as
# closing the window saves them, one Japanese line on standard error says
# what happened, and the status is the exit table's (78, or 74 when that
# save failed) instead of Qt's English "The X11 connection broke" and 1.
#   display_lost_test.sh TAVRIN_BINARY [readonly]
set -euo pipefail
tavrin=$1
kind=${2:-writable}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset QT_QPA_PLATFORM QT_SCALE_FACTOR LANGUAGE
if [ -z "${XVFB_PID:-}" ]; then
  echo "display_lost_test.sh: no XVFB_PID; run under with_xvfb.sh" >&2
  exit 1
fi

file="$work/tavrin/sendmail.ini"
mkdir -p "$work/tavrin"
printf '[Setup]\nsignature=/old\n' >"$file"
[ "$kind" = readonly ] && chmod 0444 "$file"
XDG_CONFIG_HOME="$work" timeout -k 5 60 "$tavrin" 2>"$work/stderr" &
pid=$!
shown=
for _ in $(seq 200); do
  if xdotool search --onlyvisible --name '^Tavrin V1\.01$' >/dev/null 2>&1; then
    shown=1
    break
  fi
  sleep 0.1
done
if [ -z "$shown" ]; then
  echo "FAIL: no settings window" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
kill -TERM "$XVFB_PID"
status=0
wait "$pid" || status=$?
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expected=78
[ "$kind" = readonly ] && expected=74
[ "$status" = "$expected" ] || fail "exit status $status, not $expected"
grep -qx 'Tavrin: ディスプレイとの接続が切れたため、設定画面を閉じました。' \
  "$work/stderr" || fail "no Japanese line: $(cat "$work/stderr")"
if grep -q 'X11 connection broke' "$work/stderr"; then
  fail "Qt's own line on standard error: $(cat "$work/stderr")"
fi
if [ "$kind" = readonly ]; then
  grep -q '設定を保存できませんでした' "$work/stderr" ||
    fail "no reason for the failed save: $(cat "$work/stderr")"
  [ "$(cat "$file")" = "$(printf '[Setup]\nsignature=/old')" ] ||
    fail "file changed"
else
  grep -qx 'signflag=0' "$file" && grep -qx 'sendtype=0' "$file" ||
    fail "not saved: $(cat "$file")"
fi
[ "$failures" -eq 0 ] || exit 1
echo "display_lost_test: $kind passed"
