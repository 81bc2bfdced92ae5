#!/usr/bin/env bash
# Agent groups and global agent records on a master and two workers on test
# hosts: a group changed in the master's global database reaches each
# worker's group file and database, and a keep-alive changed on wk1 reaches
# the master's database and is not undone by wk2's stale copy of the same
# agent's record (wk2 keeps sending it, as every worker sends the records
# of every agent it knows). No log line carries a key used.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-groups-records-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/agent_registry_lib.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.70
W2=198.18.0.72
log=/var/tevra/vc-cluster/logs/vc-cluster.log
keys_used=$VT_TESTBED_DIR/keys_used
T0=1765000000
T1=$((T0 + 500))

registry_bed_up $M 198.18.0.71 $W2 || exit 1
mlog=$(tevra_host_root mst)${log#/var/tevra}

# --- agents 1..3 on every node: the same key file and the same rows ---
for h in mst wk1 wk2; do
  for n in 1 2 3; do line "$n"; echo; done >"$(keys_file $h)"
  for n in 1 2 3; do echo "global update-agent-data $(agent_record $n $T0 default)"; done |
    wdb $h - >/dev/null || exit 1
  # Debug level 1: the master logs the records it does not write.
  touch "$(tevra_host_root $h)/vc-cluster/etc/.debug_override"
done
for n in 1 2 3; do key "$n"; done >"$keys_used"
registry_nodes_start || exit 1

# wk1 serves agent 1: its keep-alive moves on before the first record pass.
wdb wk1 "global sql UPDATE agent SET last_keepalive = $T1 WHERE id = 1;" >/dev/null || exit 1

# --- a group changed in the master's database ---
tevra_wait_for mst $log "Skipping initial group broadcast on first iteration" 20 || exit 1
wdb mst "global sql UPDATE agent SET \"group\" = 'web' WHERE id = 2;" \
  "global sql UPDATE agent SET \"group\" = 'db''eu' WHERE id = 3;" >/dev/null || exit 1
file_holds() { [[ $(cat "$1" 2>/dev/null) == "$2" ]]; }  # FILE TEXT
db_group_is() {                                          # HOST N GROUP
  [[ $(wdb "$1" "global sql SELECT \"group\" FROM agent WHERE id = $2;") == "ok [{\"group\":\"$3\"}]" ]]
}
for w in wk1 wk2; do
  check "group of agent 2 reaches $w's group file" wait_until 10 file_holds "$(group_file $w 2)" web
  check "... and a name with a quote that of agent 3" file_holds "$(group_file $w 3)" "db'eu"
  check "... and $w's database" wait_until 5 db_group_is $w 2 web
  check "... the quoted one too" db_group_is $w 3 "db'eu"
  check "... agent 1 keeps its group on $w" db_group_is $w 1 default
  check "... and gets no group file" test ! -e "$(group_file $w 1)"
done
check "the master's database keeps the new groups" db_group_is mst 2 web
check "... both" db_group_is mst 3 "db'eu"

# --- the keep-alive changed on wk1 ---
keepalive_is() {  # HOST N VALUE
  [[ $(wdb "$1" "global sql SELECT last_keepalive FROM agent WHERE id = $2;") == "ok [{\"last_keepalive\":$3}]" ]]
}
check "wk1's keep-alive of agent 1 reaches the master's database" wait_until 60 keepalive_is mst 1 $T1
check "wk2 sends its stale copy after that and the master does not write it" \
  wait_until 40 grep -q "Older agent info for 1 from $W2 not written" "$mlog"
check "... the master's database still holds wk1's keep-alive" keepalive_is mst 1 $T1
check "... and wk2's own row is its stale copy (records only go to the master)" keepalive_is wk2 1 $T0
check "the groups survive the record writes on the master" db_group_is mst 2 web

# --- no log line carries a key used ---
for h in mst wk1 wk2; do
  root=$(tevra_host_root $h)
  check "no key in $h's logs" bash -c "! grep -rqF -f '$keys_used' '$root/vc-cluster/logs' \
    '$root/testbed-state/authd.log' '$root/testbed-state/wdb.log' '$root/testbed-state/vc-cluster.out'"
done
check_summary
