#!/usr/bin/env bash
# The bash completion script that the build writes from hloomctl's command tree completes
# subcommands and options as bash would ask it to.
#   completion_test.sh SCRIPT
set -euo pipefail
script=$1
[ -f "$script" ] || { echo "FAILED: no completion script at $script" >&2; exit 1; }

failures=0
# expect_completion "WORDS BEFORE THE CURSOR" "WORD UNDER THE CURSOR" "EXPECTED REPLIES (sorted)"
expect_completion() {
  local got
  got=$(bash --norc -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$2"
    COMP_WORDS+=("$3")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    "$(complete -p hloomctl | sed "s/.* -F \([^ ]*\) .*/\1/")"
    printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$script" "$1" "$2")
  if [ "$got" = "$3" ]; then
    echo "ok:     [$1] [$2] -> $got"
  else
    echo "FAILED: [$1] [$2] -> '$got', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

expect_completion "hloomctl" "ba" "backup"
expect_completion "hloomctl" "st" "start status stop"
expect_completion "hloomctl" "--y" "--yes"
expect_completion "hloomctl --demo -y" "re" "repair restart restore"
expect_completion "hloomctl service" "st" "start status stop"
expect_completion "hloomctl service" "" "install kill start status stop"
expect_completion "hloomctl view" "--" "--alias --count --demo --help --json --quiet --start --version --yes"
# Every command takes --json, also one that declares none itself.
expect_completion "hloomctl backup" "--j" "--json"
expect_completion "hloomctl status" "--no" "--no-start"
expect_completion "hloomctl make-sample" "--s" "--seed"
# A value: left to the shell's file names, and a word taken as value selects no command.
expect_completion "hloomctl log --month" "" ""
expect_completion "hloomctl tables --alias service" "--a" "--alias"
expect_completion "hloomctl make-sample --employees 5" "--p" "--punches"
# A leaf command has no subcommands to offer.
expect_completion "hloomctl backup" "" ""
# The hidden generator is not offered.
expect_completion "hloomctl" "__" ""

if [ "$failures" -ne 0 ]; then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "passed"
