#!/usr/bin/env bash
# Agent inventory kept the same across a master and two workers on test
# hosts, with the real 30-s check cycle and 15-s quiet period: agent 1,
# active on wk1 only, has an inventory scan and assessment results in wk1's
# database. Its tables reach the master's database and, passed on, wk2's;
# a row planted in the master's copy afterwards survives the next checks
# (an unchanged table is acknowledged, not sent and written again); and its
# four assessment tables reach the master.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-inventory-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/agent_registry_lib.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
T=1765000000

registry_bed_up 198.18.0.90 198.18.0.91 198.18.0.92 || exit 1
for h in mst wk1 wk2; do line 1 >"$(keys_file $h)"; echo >>"$(keys_file $h)"; done
echo '{"manager": "wk1", "agents": [{"id": "001", "name": "agent1", "ip": "10.0.0.1", "state": "Active", "groups": ["default"]}]}' \
  >"$(tevra_host_root wk1)/testbed-state/agents.json"

# --- agent 1's inventory and assessment results in wk1's database ---
{
  for c in fim_file syscollector-packages; do
    echo "agent 001 sql INSERT INTO sync_info (component, last_attempt, last_completion, n_attempts, n_completions, last_manager_checksum, last_agent_checksum) VALUES ('$c', $T, $T, 1, 1, '', '');"
  done
  for n in 1 2 3; do
    echo "agent 001 sql INSERT INTO fim_entry (full_path, file, type, date, changes, size, perm, uid, gid, md5, sha1, uname) VALUES ('/etc/app$n.conf', '/etc/app$n.conf', 'file', $((T + n)), 1, $((100 * n)), 'rw-r--r--', '0', '0', 'md5-$n', 'sha1-$n', 'root');"
  done
  echo "agent 001 sql INSERT INTO sys_programs (scan_id, scan_time, format, name, version, architecture) VALUES (7, '2025/12/06 10:00:00', 'deb', 'openssl', '3.0.2', 'amd64');"
  echo "agent 001 sql INSERT INTO sca_scan_info (id, start_scan, end_scan, policy_id, pass, fail, invalid, total_checks, score, hash) VALUES (1, $T, $((T + 60)), 'cis_demo', 1, 1, 0, 2, 50, 'h1');"
  echo "agent 001 sql INSERT INTO sca_policy (name, file, id, description, \"references\", hash_file) VALUES ('CIS demo', 'cis_demo.yml', 'cis_demo', 'demo policy', '', 'hf');"
  for n in 1 2; do
    echo "agent 001 sql INSERT INTO sca_check (scan_id, id, policy_id, title, result) VALUES (1, $n, 'cis_demo', 'check $n', 'passed');"
    echo "agent 001 sql INSERT INTO sca_check_rules (id_check, type, rule) VALUES ($n, 'file', 'f:/etc/check$n');"
    echo "agent 001 sql INSERT INTO sca_check_compliance (id_check, key, value) VALUES ($n, 'cis', '1.$n');"
  done
} | wdb wk1 - >/dev/null || { echo "could not fill wk1's database"; exit 1; }
registry_nodes_start || exit 1

rows() {  # HOST TABLE COLUMNS: those columns of the agent's rows, one JSON array
  wdb "$1" "agent 001 sql SELECT $3 FROM $2 ORDER BY $3;"
}
same_rows() {  # TABLE COLUMNS HOST...: every HOST holds wk1's rows
  local want h
  want=$(rows wk1 "$1" "$2")
  [[ $want != "ok []" ]] || return 1
  for h in "${@:3}"; do [[ $(rows "$h" "$1" "$2") == "$want" ]] || return 1; done
}
# The columns the rows above fill: the ones left out are null in wk1's
# database and travel as the record's empty value.
fim_cols="full_path, file, type, date, changes, size, perm, uid, gid, md5, sha1, uname"

# One check cycle, the quiet period on the master, then on wk2.
check "fim_entry reaches the master and wk2" wait_until 150 same_rows fim_entry "$fim_cols" mst wk2
check "sys_programs reaches the master and wk2" wait_until 30 same_rows sys_programs \
  "scan_id, scan_time, format, name, version, architecture" mst wk2
check "sca_check reaches the master" wait_until 60 same_rows sca_check \
  "scan_id, id, policy_id, title, result" mst
check "sca_check_compliance reaches the master" wait_until 60 same_rows sca_check_compliance \
  "id_check, key, value" mst
check "sca_check_rules reaches the master" wait_until 60 same_rows sca_check_rules \
  "id_check, type, rule" mst
check "sca_policy reaches the master" wait_until 60 same_rows sca_policy \
  "name, file, id, description, hash_file" mst

# A row only in the master's copy: rewriting the table would remove it.
wdb mst "agent 001 sql INSERT INTO fim_entry (full_path, file, type) VALUES ('/planted', '/planted', 'file');" \
  >/dev/null
# A table is checked at most once a minute: the next check is acknowledged,
# and a stored empty time stamp would make the one after it resend the
# whole table, written a quiet period later. Watch past that point.
sleep 155
planted_kept() {
  [[ $(wdb mst "agent 001 sql SELECT full_path FROM fim_entry WHERE full_path = '/planted';") == *planted* ]]
}
check "the unchanged fim_entry is not written again on the master" planted_kept
check "wk2's copy still equals wk1's" same_rows fim_entry "$fim_cols" wk2
for h in mst wk1 wk2; do
  check "$h logs no handler missing for the inventory flags" \
    bash -c "! grep -q 'No handler built yet' '$(tevra_host_root $h)${log#/var/tevra}'"
done
check_summary
