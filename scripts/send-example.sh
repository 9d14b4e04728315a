#!/usr/bin/env bash
# Sets up a fresh machine, builds tavrin and sends the example mail file
# through the default mail system (the outbox transport: a Maildir under
# ~/.local/share/tavrin/outbox, where messages wait for tavrin --flush),
# then shows the newest stored message.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target tavrin

outbox="${XDG_DATA_HOME:-$HOME/.local/share}/tavrin/outbox"
before=$(ls "$outbox/new" 2>/dev/null | wc -l || true)
status=0
build/release/tavrin examples/hello.txt /e || status=$?
echo "tavrin exited with status $status"
after=$(ls "$outbox/new" 2>/dev/null | wc -l || true)
echo "$((after - before)) message(s) stored in $outbox/new"
newest=$(ls -t "$outbox/new" 2>/dev/null | head -n 1 || true)
if [ -n "$newest" ]; then
  echo "---- $outbox/new/$newest"
  cat "$outbox/new/$newest"
fi
exit "$status"
