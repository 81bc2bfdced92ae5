# Minimal assertions for the shell-level cluster tests. Source it.
#   check DESCRIPTION COMMAND...   passes when COMMAND succeeds
#   check_summary                  prints "N passed, M failed"; fails if M > 0
VT_PASSES=0
VT_FAILURES=0
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
    VT_PASSES=$((VT_PASSES + 1))
  else
    echo "FAIL: $what"
    VT_FAILURES=$((VT_FAILURES + 1))
  fi
}
check_summary() {
  echo "$VT_PASSES passed, $VT_FAILURES failed"
  [[ $VT_FAILURES == 0 ]]
}
