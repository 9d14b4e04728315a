#!/usr/bin/env bash
# The bash completion of data/tavrin.bash-completion, called the way bash
# calls it: COMP_WORDS split as bash splits the line (at spaces, and around
# "=" of COMP_WORDBREAKS), COMP_CWORD the word being completed. Each row is
# the words of the line, the last one being completed, and the candidates
# expected.
#
#   completion_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch mail.txt sig.txt
mkdir sub

# compopt works only inside a completion that readline started.
compopt() { :; }
# shellcheck source=../../data/tavrin.bash-completion
source "$source_dir/data/tavrin.bash-completion"

passed=0
failed=0
row() {  # EXPECTED WORD...: completes the last WORD
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tavrin
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: '$*': expected [$expected], got [$got]"
  fi
}

row "mail.txt sig.txt sub" tavrin ""
row "mail.txt" tavrin ma
row "--check --drop --flush --help --queue --retry --version" tavrin -
row "--check" tavrin --ch
row "" tavrin --check ""
row "--flush" tavrin --fl
row "--due" tavrin --flush ""
row "" tavrin --flush --due ""
row "" tavrin --queue ""
row "--retry" tavrin --re
row "all" tavrin --retry ""
row "all" tavrin --retry a
row "" tavrin --retry all ""
row "--drop" tavrin --dr
row "" tavrin --drop ""
row "/a /e /s /s=" tavrin mail.txt ""
row "/s /s=" tavrin mail.txt /s
row "mail.txt sig.txt sub" tavrin mail.txt /s =
row "sig.txt" tavrin mail.txt /s = si
row "sig.txt" tavrin mail.txt -S = si
row "/a /e /s /s=" tavrin mail.txt /e ""
row "/a /e /s /s=" tavrin mail.txt /s = sig.txt ""
row "" tavrin mail.txt /e /a ""
row "" tavrin mail.txt /s = sig.txt /e ""
# bash registers the function for the command.
[[ $(complete -p tavrin) == "complete -F _tavrin tavrin" ]] ||
  { failed=$((failed + 1)); echo "FAIL: complete -p tavrin"; }

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
