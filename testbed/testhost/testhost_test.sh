#!/usr/bin/env bash
# Two test hosts: each has its own /var/tevra, sees only its own processes,
# and reaches the other over TCP on the bridge. A second bed beside the first,
# with the same host names and addresses, outlives the first one's teardown.
set -euo pipefail
th="$(dirname "$0")/testhost"
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-testhost-test.XXXXXX)
bed2=$(mktemp -d /tmp/vt-testhost-test.XXXXXX)
th2() { VT_TESTBED_DIR=$bed2 "$th" "$@"; }
cleanup() { "$th" down-all; th2 down-all; rm -rf "$VT_TESTBED_DIR" "$bed2"; }
trap cleanup EXIT
passes=0 failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passes=$((passes + 1)); else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

"$th" up tha 198.18.0.11
"$th" up thb 198.18.0.12

"$th" exec tha sh -c 'echo alpha >/var/tevra/marker'
check "host a writes its own /var/tevra" test "$(cat "$("$th" root tha)/marker")" = alpha
check "host b does not see it" test ! -e "$("$th" root thb)/marker"

"$th" exec tha sh -c 'setsid bash -c "sleep 300; : vt-marker-proc" >/dev/null 2>&1 &'
check "host a sees its process" "$th" exec tha pgrep -f vt-marker-proc
check "host b does not" bash -c "! '$th' exec thb pgrep -f vt-marker-proc"

"$th" exec thb sh -c 'nc -l 198.18.0.12 5555 >/var/tevra/received &'
sleep 0.3
"$th" exec tha sh -c 'echo over-the-bridge | nc -q1 -w5 198.18.0.12 5555'
sleep 0.3
check "host b received from host a over TCP" \
  grep -q over-the-bridge "$("$th" root thb)/received"

check "stub directory is first on PATH" \
  bash -c "'$th' exec tha sh -c 'echo \$PATH' | grep -q '^$VT_TESTBED_DIR/hosts/tha/stubbin:'"

netns=$("$th" netns tha)
"$th" down tha
check "down ends the host's processes" bash -c "! pgrep -f 'vt-marker-pro[c]'"
check "down removes the namespace" bash -c "! ip netns list | grep -qw -- '$netns'"

# A benchmark beside a test: a second bed with the same names and addresses.
th2 up tha 198.18.0.11
th2 up thb 198.18.0.12
# The first bed goes, while one of its hosts runs a command started in the
# background by a shell function (as the stand-ins are started).
teardown_err=$(bash -c 'run() { "$1" exec thb sleep 300; }
  run "$1" </dev/null & sleep 0.3; "$1" down-all; wait' _ "$th" 2>&1 >/dev/null)
check "teardown prints no Killed lines" bash -c "! grep -q Killed <<<'$teardown_err'"
th2 exec thb sh -c 'nc -l 198.18.0.12 5556 >/var/tevra/received &'
sleep 0.3
th2 exec tha sh -c 'echo still-bridged | nc -q1 -w5 198.18.0.12 5556' || true
sleep 0.3
check "the second bed's hosts still reach each other" \
  grep -q still-bridged "$(th2 root thb)/received"

echo "$passes passed, $failures failed"
[[ $failures == 0 ]]
