# A fleet on test hosts: a master and two workers sharing one key file of N
# agents, every agent active on wk1, whose database holds for each agent
# `sync_info` rows for `fim_file` and `syscollector-packages` and 5
# `fim_entry` rows (vt-wdb-seed); wk2 serves none. Shared by the fleet test
# and bench/fleet.sh. Source it after tevra_host.sh and agent_registry_lib.sh
# (registry_nodes_start starts the nodes).
#
#   fleet_bed_up MASTER_IP WK1_IP WK2_IP N   hosts mst, wk1, wk2 with the fleet
#                                            laid out; nodes not started
#   fleet_settled N SECS         waits until every agent's fim_entry rows are
#                                in the master's database; prints the seconds
#                                it waited (fails after SECS)
#   fleet_metric HOST NAME       a sample's value on HOST's /metrics page
#   fleet_link_drops             links of wk1 and wk2 lost since they started
#   fleet_cpu_ms HOST            CPU time of HOST's vc-cluster so far (ms)
#   fleet_rss_kib HOST           resident memory of HOST's vc-cluster
#   fleet_log_lines              lines of every node's log, all hosts together

VT_FLEET_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VT_FLEET_ROWS=5

fleet_bed_up() {
  local n=$4 h keys
  tevra_host_up mst "$1" master "" || return 1
  tevra_host_up wk1 "$2" worker "$1" || return 1
  tevra_host_up wk2 "$3" worker "$1" || return 1
  keys=$(keys_file mst)
  python3 "$VT_FLEET_LIB_DIR/fleet_layout.py" keys "$n" >"$keys" || return 1
  for h in wk1 wk2; do cp "$keys" "$(keys_file $h)"; done
  python3 "$VT_FLEET_LIB_DIR/fleet_layout.py" agents "$n" wk1 \
    >"$(tevra_host_root wk1)/testbed-state/agents.json" || return 1
  "$VT_BUILD/testbed/wdb_standin/vt-wdb-seed" --dir "$(tevra_host_root wk1)/testbed-state/wdb" \
    --agents "1-$n" --time 1765000000
}

fleet_settled() {
  python3 "$VT_FLEET_LIB_DIR/fleet_layout.py" settled "$(tevra_host_root mst)/testbed-state/wdb" \
    "$1" "$VT_FLEET_ROWS" "$2"
}

fleet_metric() {
  tevra_exec "$1" curl -s --max-time 10 http://127.0.0.1:6060/metrics |
    awk -v s="$2" '$1 == s {print $2; found = 1} END {exit !found}'
}

# A link is lost when its worker connected again since, or is down now.
fleet_link_drops() {
  local w reconnects up drops=0
  for w in wk1 wk2; do
    reconnects=$(fleet_metric $w vc_cluster_link_reconnects_total) || return 1
    up=$(fleet_metric $w vc_cluster_link_up) || return 1
    drops=$((drops + ${reconnects%.*} + 1 - ${up%.*}))
  done
  echo "$drops"
}

fleet_cpu_ms() {
  tevra_exec "$1" sh -c 'awk -v hz="$(getconf CLK_TCK)" "{print (\$14 + \$15) * 1000 / hz}" \
    /proc/$(pidof vc-cluster)/stat'
}

fleet_rss_kib() {
  tevra_exec "$1" sh -c 'awk "/^VmRSS:/ {print \$2}" /proc/$(pidof vc-cluster)/status'
}

fleet_log_lines() {
  local h
  for h in mst wk1 wk2; do cat "$(tevra_host_root $h)/vc-cluster/logs/vc-cluster.log"; done | wc -l
}
