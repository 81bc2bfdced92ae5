#!/usr/bin/env bash
# Connections that never authenticate, on test hosts: a master whose
# descriptor limit is 1,024 faces 2,000 idle TCP connections on its cluster
# port from another host (each reopened when dropped); meanwhile a worker
# restarts and registers, the log stays quiet, and afterwards the master's
# descriptors and threads are back where they were. Then the operator port:
# a silent client and a client without a certificate do not keep
# vc-interface out.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-flood-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/preauth_flood_lib.sh"
holders=()
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done; tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT

flood_bed_up 50 || exit 1
mlog=$(tevra_host_root fmst)${FLOOD_LOG#/var/tevra}
check "the master runs with a descriptor limit of 1,024" \
  tevra_exec fmst sh -c 'grep -q "^Max open files *1024 " /proc/$(pidof vc-cluster)/limits'
sleep 2
baseline=$(flood_node_counts fmst)
echo "baseline descriptors threads: $baseline"
log_before=$(stat -c %s "$mlog")

flood_start 40
sleep 8  # the flood reaches its 2,000 connections
during=$(flood_node_counts fmst)
echo "during the flood: $during"
check "during the flood the master holds far fewer than 1,024 descriptors" test "${during% *}" -lt 200
secs=$(flood_restart_worker)
echo "worker restart to registered: ${secs}s"
check "a worker restarted during the flood registers within 15 s" \
  awk -v s="$secs" 'BEGIN { exit !(s != "timeout" && s <= 15) }'
check "the master's log stays quiet (under 200 KB during the flood)" \
  test $(($(stat -c %s "$mlog") - log_before)) -lt 200000
check "a run of refusals is logged once, not per connection" \
  test "$(grep -c 'Too many connections awaiting their handshake' "$mlog")" -lt 100
wait "$FLOOD_PID"
echo "flood: $(cat "$VT_TESTBED_DIR/flood.out")"
check "the flood was dropped and reopened many times" \
  awk '{ split($2, d, "="); exit !(d[2] > 2000) }' "$VT_TESTBED_DIR/flood.out"
leak=$(flood_settle "$baseline" 30)
echo "after the flood: $(flood_node_counts fmst)"
check "afterwards the master's descriptors and threads are back at the baseline" test "$leak" = 0
check "... and the worker is registered" tevra_wait_for fmst $FLOOD_LOG "ip $FLOOD_W connected." 1

# --- the operator port ---
ssl=/var/tevra/vc-cluster/etc/.ssl
tevra_exec fflood python3 -c '
import socket, sys, time
s = socket.create_connection((sys.argv[1], 31100))
time.sleep(25)' "$FLOOD_M" &
holders+=($!)
(sleep 25 | tevra_exec fflood timeout 25 openssl s_client -quiet -connect "$FLOOD_M:31100" >/dev/null 2>&1) &
holders+=($!)
sleep 2
tevra_exec fmst "$VT_BUILD/bin/vc-interface" '--debug="2"'
check "vc-interface is served while a silent client and one without a certificate are connected" \
  tevra_wait_for fmst $FLOOD_LOG "TVTClusterServer:BranchRequestHandle:info - Changed debugging level to: 2" 15
check "... without refusing it as a second operator" \
  test "$(grep -c 'Too man CLI connections established' "$mlog")" = 0

check_summary
