#!/usr/bin/env bash
# The node run as a unit of the stand-in service manager, which waits on a
# stop the way systemd does: an operator's `systemctl stop` and a SIGTERM
# both end the node within seconds, with its shutdown line, and nothing is
# killed at the stop time-out. A node started outside the unit keeps the
# plain `service ... stop` commands (node_test.sh checks those).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-stop-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
bed=$(basename "$VT_TESTBED_DIR")
cleanup() {
  tevra_hosts_down
  find /sys/fs/cgroup -maxdepth 2 -type d -name "vt-testbed-$bed-*" 2>/dev/null |
    while read -r d; do find "$d" -depth -type d -exec rmdir {} + 2>/dev/null; done
  rm -rf "$VT_TESTBED_DIR"
}
trap cleanup EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
shutdown_line="vc-cluster:Succesfully shutdown cluster node..."

tevra_host_up mst 198.18.0.30 master "" || exit 1
mroot=$(tevra_host_root mst)
calls=$mroot/testbed-state/service_calls.log
echo 20 >"$mroot/testbed-state/stop_timeout_sec"

# The stand-in itself: a blocking stop waits for the unit's process.
check "stand-in: the unit starts" tevra_start_node_unit mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30
in_unit_cgroup() {
  tevra_exec mst sh -c 'grep -q "/tevra-vc-clusterd.service$" \
    /proc/$(cat /var/tevra/testbed-state/units/tevra-vc-clusterd.pid)/cgroup'
}
node_gone() { ! tevra_exec mst pidof vc-cluster >/dev/null; }
unit_inactive() { ! tevra_exec mst systemctl is-active tevra-vc-clusterd >/dev/null; }
check "stand-in: the node's process is in its unit's cgroup" in_unit_cgroup

started=$SECONDS
tevra_exec mst systemctl stop tevra-vc-clusterd
took=$((SECONDS - started))
check "operator stop: returns within 10 s (took ${took}s)" test "$took" -lt 10
check "operator stop: the node logs its shutdown line" \
  grep -qF "$shutdown_line" "$mroot${log#/var/tevra}"
check "operator stop: nothing was killed at the stop time-out" \
  bash -c "! grep -q 'stop timed out' '$calls'"
check "operator stop: the node asked for its own stop without waiting" \
  grep -qx "systemctl --no-block stop tevra-vc-clusterd" "$calls"
check "operator stop: the node is gone" node_gone

# A node of the unit that ends on its own (SIGTERM) stops its unit too.
tevra_start_node_unit mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30
: >"$calls"
before=$(grep -cF "$shutdown_line" "$mroot${log#/var/tevra}")
started=$SECONDS
tevra_stop_node mst
for _ in $(seq 150); do
  tevra_exec mst pidof vc-cluster >/dev/null || break
  sleep 0.1
done
took=$((SECONDS - started))
check "SIGTERM: the node is gone within 10 s (took ${took}s)" test "$took" -lt 10
check "SIGTERM: one more shutdown line" \
  test "$(grep -cF "$shutdown_line" "$mroot${log#/var/tevra}")" = $((before + 1))
check "SIGTERM: the relay's stop, then the node's own without waiting" \
  bash -c "grep -v '^svcman' '$calls' | tr '\n' '|' |
           grep -qx 'service vc-relayd stop|systemctl --no-block stop tevra-vc-clusterd|'"
check "SIGTERM: the unit no longer runs" unit_inactive
check_summary
