#!/usr/bin/env bash
# The relay across a stalled node, on test hosts: alerts flow from a worker's
# relay to the master's daily file while the worker's node is stopped
# (SIGSTOP) long enough for the relay's write to time out, then resumed.
# Every alert must reach the master's file once, in order, and the relay
# and the node must both still run. Every wait polls with a time-out.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-relay-stall.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
road=$VT_BUILD/bench/alert_road/vt_alert_road
[[ -x $road ]] || { echo "missing $road: build the vt_alert_road target" >&2; exit 1; }
count=${VT_STALL_ALERTS:-30000}
rate=${VT_STALL_RATE:-2000}
M=198.18.0.50
log=/var/tevra/vc-cluster/logs/vc-cluster.log
relay_log=/var/tevra/vc-cluster/logs/vc-relayd.log
road_pid=
cleanup() {
  [[ -n $road_pid ]] && kill "$road_pid" 2>/dev/null
  tevra_exec rsw sh -c 'kill -CONT $(pidof vc-cluster)' 2>/dev/null
  tevra_hosts_down >/dev/null 2>&1
  rm -rf "$VT_TESTBED_DIR"
}
trap cleanup EXIT

tevra_host_up rsm $M master "" || exit 1
tevra_host_up rsw 198.18.0.51 worker $M || exit 1
tevra_start_node rsm
tevra_wait_for rsm $log "Succesfully started cluster node" 30 || exit 1
tevra_provision_workers rsm rsw
tevra_start_node rsw
tevra_wait_for rsw $log "Succesfully parsed AES master key." 60 || exit 1
tevra_start_relay rsw
tevra_wait_for rsw $relay_log "connection established" 60 || exit 1
tevra_wait_for_path rsw /var/tevra/vc-cluster/data/relay_socket 10 || exit 1

wroot=$(tevra_host_root rsw)
mroot=$(tevra_host_root rsm)
alerts=$mroot/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
rlog=$wroot${relay_log#/var/tevra}
count_in() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
node_pid() { tevra_exec rsw pidof vc-cluster; }
wpid=$(node_pid)
relay_pid=$(tevra_exec rsw pidof vc-relayd)

# The relay's connection may have to wait for the node to finish reading the
# old one, so the generator waits long for the last alerts.
"$road" --socket "$wroot/vc-cluster/data/relay_socket" --alerts "$alerts" --count "$count" \
  --rate "$rate" --size 1024 --quiet-secs 120 --prefix stall >"$VT_TESTBED_DIR/road.out" 2>&1 &
road_pid=$!

sleep 3
tevra_exec rsw sh -c 'kill -STOP $(pidof vc-cluster)'
stalled() {
  local i
  for ((i = 0; i < 600; i++)); do
    (($(count_in "$rlog" "ProcessAlertQueue:error - Failed to transmit data.") > 0)) && return 0
    sleep 0.1
  done
  return 1
}
check "the relay's write times out while the node is stopped" stalled
sleep 2  # alerts keep coming meanwhile
tevra_exec rsw sh -c 'kill -CONT $(pidof vc-cluster)'

wait "$road_pid"
road_pid=
cat "$VT_TESTBED_DIR/road.out"
check "no alert lost (generator's count)" grep -qx 'stall_lost=0' "$VT_TESTBED_DIR/road.out"
# once_in_order FILE N: the file holds bench_seq 0..N-1, each once, in order.
once_in_order() {
  python3 - "$1" "$2" <<'PY'
import re, sys
seqs = [int(m) for m in re.findall(rb'"bench_seq":(\d+)', open(sys.argv[1], "rb").read())]
want = list(range(int(sys.argv[2])))
if seqs != want:
    dup = len(seqs) - len(set(seqs))
    print(f"{len(seqs)} alerts, {dup} duplicates, first difference at "
          f"{next((i for i, (a, b) in enumerate(zip(seqs, want)) if a != b), min(len(seqs), len(want)))}")
    sys.exit(1)
PY
}
check "every alert is in the master's file once, in order" once_in_order "$alerts" "$count"
once_in_order "$alerts" "$count"
check "the relay dialled the node again" \
  test "$(count_in "$rlog" "ConnectionHandlerStart - connection established.")" -ge 2
check "the relay still runs" test "$(tevra_exec rsw pidof vc-relayd)" = "$relay_pid"
check "the worker's node is the same process" test "$(node_pid)" = "$wpid"
check_summary
