#!/usr/bin/env bash
# The chaos test on test hosts (testbed/cluster/chaos_test.sh) as a
# benchmark. Prints name=value lines:
#   chaos_alerts_lost            alerts lost beyond those a killed node held
#                                in flight (target 0)
#   chaos_alerts_in_flight_lost  alerts lost in flight by a killed node
#   chaos_converge_s             from the last fault until every worker equals
#                                the master (target <= 2 x the longest sync
#                                period of the bed's cluster.json + 30 s)
# Arguments go to the test (--seed N, --duration S, ...). The test's own
# output goes to standard error; the exit status is the test's. Needs root
# (network namespaces) and a default build (bench/run makes it).
set -uo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) == 0 ]] || { echo "chaos.sh: needs root" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
VT_BUILD=${VT_BUILD:-$PWD/build/default} testbed/cluster/chaos_test.sh "$@" >"$out" 2>&1
status=$?
cat "$out" >&2
grep -E '^chaos_(alerts_lost|alerts_in_flight_lost|converge_s)=' "$out"
# A run that did not converge prints no time: say so rather than drop it.
grep -q '^chaos_converge_s=' "$out" || echo "chaos_converge_s=nan"
exit $status
