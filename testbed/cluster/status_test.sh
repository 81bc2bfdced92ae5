#!/usr/bin/env bash
# The operator's status view on a master and two workers: both workers shown
# with the alerts they forwarded, the JSON form read by a JSON tool, a
# stopped worker shown gone, and the answer on a worker.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-status-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.180
W1=198.18.0.181
W2=198.18.0.182
log=/var/tevra/vc-cluster/logs/vc-cluster.log
relay_log=/var/tevra/vc-cluster/logs/vc-relayd.log

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 $W1 worker $M || exit 1
tevra_host_up wk2 $W2 worker $M || exit 1
mroot=$(tevra_host_root mst)
tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 || exit 1
tevra_provision_workers mst wk1 wk2
for w in wk1 wk2; do tevra_start_node $w; done
for w in wk1 wk2; do
  tevra_wait_for $w $log "Succesfully parsed AES master key." 60 || exit 1
  tevra_start_relay $w
  tevra_wait_for $w $relay_log "connection established" 60 || exit 1
  tevra_wait_for_path $w /var/tevra/vc-cluster/data/relay_socket 10 || exit 1
done

# Three alerts through each worker's relay socket, as the manager writes them.
alerts=$mroot/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
for w in wk1 wk2; do
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
for i in range(3):
    s.sendall(b"--json_data:{\"status_test\":\"%s-%d\"}\n" % (sys.argv[2].encode(), i))
s.close()
' "$(tevra_host_root $w)/vc-cluster/data/relay_socket" $w
done
arrived() { test "$(grep -c '"status_test"' "$alerts" 2>/dev/null)" = 6; }
for _ in $(seq 200); do arrived && break; sleep 0.1; done
check "the six alerts reached the master" arrived

iface() {  # HOST ARG...: the tool's standard output in $VT_TESTBED_DIR/out
  local h=$1
  shift
  tevra_exec "$h" "$VT_BUILD/bin/vc-interface" "$@" >"$VT_TESTBED_DIR/out" 2>&1
}
line_of() { grep "^$1  " "$VT_TESTBED_DIR/out"; }

# Each worker reports its key file a few seconds after its link comes up
# (after the keys reconciliation); until then its line says "unknown".
both_reported() {
  iface mst --status && test "$(grep -c '  key file agrees: \(yes\|no\)$' "$VT_TESTBED_DIR/out")" = 2
}
for _ in $(seq 60); do both_reported && break; sleep 0.5; done
check "--status exits 0" iface mst --status
cat "$VT_TESTBED_DIR/out"
check "one line per worker" test "$(wc -l <"$VT_TESTBED_DIR/out")" = 2
for ip in $W1 $W2; do
  check "$ip is shown connected" bash -c "grep -q '^$ip  connected since ' '$VT_TESTBED_DIR/out'"
  check "... with 3 alerts forwarded" bash -c "grep '^$ip  ' '$VT_TESTBED_DIR/out' | grep -q '  alerts forwarded: 3  '"
  check "... and its last message" bash -c "grep '^$ip  ' '$VT_TESTBED_DIR/out' | grep -q '  last message: [a-z_]* at 20'"
  check "... and its key file agreeing with the master's (both empty)" \
    bash -c "grep '^$ip  ' '$VT_TESTBED_DIR/out' | grep -q '  key file agrees: yes$'"
done

check "--status --json exits 0" iface mst --status --json
check "... and its output is JSON" python3 -m json.tool "$VT_TESTBED_DIR/out"
check "... listing both workers connected, each with its alerts" python3 -c '
import json, sys
status = json.load(open(sys.argv[1]))
workers = {w["Address"]: w for w in status["Workers"]}
assert status["Role"] == "master", status
assert sorted(workers) == sorted(sys.argv[2:]), workers
assert all(w["Connected"] and w["AlertsForwarded"] > 0 for w in workers.values()), workers
' "$VT_TESTBED_DIR/out" $W1 $W2

tevra_stop_node wk2
tevra_wait_for wk2 $log "Succesfully shutdown cluster node..." 20
gone() { iface mst --status && grep -q "^$W2  disconnected since " "$VT_TESTBED_DIR/out"; }
for _ in $(seq 20); do gone && break; sleep 1; done
check "a stopped worker is shown disconnected" gone
check "... the other one still connected" bash -c "grep -q '^$W1  connected since ' '$VT_TESTBED_DIR/out'"

check "--status on a worker exits 0" iface wk1 --status
check "... and says it runs on the master only" \
  grep -qxF "vc-interface: --status runs on the master only; this node is a worker" "$VT_TESTBED_DIR/out"

check_summary
