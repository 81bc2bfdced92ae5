#!/usr/bin/env bash
# Agent keys kept the same on a master and two workers on test hosts: a
# fresh worker takes over the master's 1,000 entries, an agent registered
# on one worker reaches the others, one removed on a worker disappears
# everywhere, and a worker stopped while agents are added on it and on the
# master holds both sides' agents once it is back, without the agent removed
# on the master meanwhile (across a restart of the master), which its offer
# does not bring back either. No log line carries a key used.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-keys-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/agent_registry_lib.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.60
log=/var/tevra/vc-cluster/logs/vc-cluster.log
keys_used=$VT_TESTBED_DIR/keys_used

registry_bed_up $M 198.18.0.61 198.18.0.62 || exit 1

# --- a master with 1,000 agents; both workers start empty ---
for n in $(seq 1 1000); do line "$n"; echo; done >"$(keys_file mst)"
for n in $(seq 1 1000) 1001 1002 1003 1004; do key "$n"; done >"$keys_used"
registry_nodes_start || exit 1
start=$(date +%s.%N)
check "fresh wk1 ends with all 1,000 lines" wait_until 120 lines_are wk1 1000
check "fresh wk2 ends with all 1,000 lines" wait_until 120 lines_are wk2 1000
echo "reconcile to 1,000 lines took $(echo "$(date +%s.%N) - $start" | bc) s after the key exchange"
check "... the master's file is unchanged" lines_are mst 1000

# --- an agent registered on wk1 ---
authd wk1 add 1001 || exit 1
check "agent registered on wk1 appears on the master" wait_until 20 has mst 1001
check "... and on wk2" wait_until 20 has wk2 1001
sleep 3
check "... and is on wk1 once" has wk1 1001
check "... and once on the master" has mst 1001

# --- an agent removed on wk2 ---
authd wk2 remove 5 || exit 1
check "agent removed on wk2 disappears from the master" wait_until 20 lacks mst 5
check "... and from wk1" wait_until 20 lacks wk1 5
check "... and does not come back on wk2" bash -c "sleep 3; ! grep -q '^005 ' '$(keys_file wk2)'"

# --- wk2 stopped while agents are added on it and on the master, and one
# of its active agents is removed on the master, which then restarts ---
tevra_stop_node wk2
tevra_wait_for wk2 $log "Succesfully shutdown cluster node..." 20
authd wk2 add 1002 || exit 1
authd mst add 1003 || exit 1
authd mst remove 7 || exit 1
cat >"$(tevra_host_root wk2)/testbed-state/agents.json" <<JSON
{"manager": "wk2", "agents": [{"id": "1002", "name": "agent1002", "ip": "10.0.3.234", "state": "Active"},
 {"id": "007", "name": "agent7", "ip": "10.0.0.7", "state": "Active"}]}
JSON
check "the master's addition reaches wk1 while wk2 is down" wait_until 20 has wk1 1003
check "the master's removal reaches wk1 while wk2 is down" wait_until 20 lacks wk1 7
mst_log=$(tevra_host_root mst)${log#/var/tevra}
starts() { [[ $(grep -c "Succesfully started cluster node" "$mst_log") == "$1" ]]; }
tevra_stop_node mst
tevra_wait_for mst $log "Succesfully shutdown cluster node..." 20
tevra_start_node mst
check "the master restarts while wk2 is down" wait_until 30 starts 2
tevra_start_node wk2
check "after wk2 is back the master holds wk2's agent" wait_until 60 has mst 1002
check "... and wk1 too" wait_until 20 has wk1 1002
check "... and wk2 holds the master's agent" wait_until 20 has wk2 1003
check "... and the removed agent stayed removed on the master" lacks mst 5
check "the agent removed on the master while wk2 was down is gone from wk2" wait_until 20 lacks wk2 7
check "... and wk2's offer did not bring it back on the master" lacks mst 7
check "... nor on wk1" bash -c "sleep 3; ! grep -q '^007 ' '$(keys_file wk1)'"

# --- a quick add-then-remove on the master ends removed everywhere ---
authd mst add 1004 || exit 1
sleep 0.5
authd mst remove 1004 || exit 1
sleep 5
for h in mst wk1 wk2; do check "agent added then removed at once is absent on $h" lacks $h 1004; done
for h in mst wk1 wk2; do check "$h holds 1,001 lines" lines_are $h 1001; done

# --- no log line carries a key used ---
for h in mst wk1 wk2; do
  root=$(tevra_host_root $h)
  check "no key in $h's logs" bash -c "! grep -rqF -f '$keys_used' '$root/vc-cluster/logs' '$root/testbed-state/authd.log'"
  check "$h's node log shows key lines by ID, name and address" \
    bash -c "grep -q 'entry: 1001 agent1001 10.0.3.233\$' '$root/vc-cluster/logs/vc-cluster.log' || test $h = wk1"
done
check_summary
