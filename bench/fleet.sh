#!/usr/bin/env bash
# A fleet on test hosts: a master and two workers, --agents agents (default
# 10,000) active on wk1, each with `sync_info` rows for `fim_file` and
# `syscollector-packages` and 5 `fim_entry` rows (testbed/cluster/
# fleet_lib.sh). The bed is laid out twice: alone, then beside a process
# that keeps one core busy. Prints name=value lines (<n>: the agents, as
# "10k" for 10,000):
#   fleet_<n>_settle_s           from both workers linked until every agent's
#                                fim_entry rows are in the master's database
#                                (target <= 120 at 10k)
#   fleet_<n>_link_drops         worker links lost during the settle and
#                                --rest-s seconds after (target 0)
#   fleet_<n>_settle_loaded_s, fleet_<n>_link_drops_loaded
#                                the same beside the busy core (targets <= 240
#                                and 0 at 10k)
#   fleet_master_cpu_ms_per_agent_min, fleet_worker_cpu_ms_per_agent_min
#                                CPU time of vc-cluster on the master and on
#                                wk1 over the --rest-s seconds after the settle
#                                (alone; default 600, which holds the 5-minute
#                                work), per agent per minute (targets <= 0.02
#                                and <= 0.2)
#   fleet_checks_per_agent_min_other_worker
#                                "sync_info_timestamp_check" frames received by
#                                wk2, which serves none, over the same window,
#                                per agent per minute (target <= 0.1)
#   fleet_master_rss_kib_per_agent
#                                the master's VmRSS at the window's end over
#                                the agents, its fixed part included (target
#                                <= 4)
#   fleet_log_lines_per_agent_hour
#                                lines added to the three nodes' logs over the
#                                window, per agent per hour (target <= 0.1)
# A run that does not settle within --settle-limit-s prints nan for its
# settle time and measures the rest all the same.
# Options: --agents N --rest-s S --settle-limit-s S. Needs root (network
# namespaces) and a default build (bench/run makes it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
agents=10000
rest_s=600
settle_limit_s=1800
while [[ $# -gt 0 ]]; do
  case $1 in
    --agents) agents=$2; shift 2 ;;
    --rest-s) rest_s=$2; shift 2 ;;
    --settle-limit-s) settle_limit_s=$2; shift 2 ;;
    *) echo "fleet.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "fleet.sh: needs root" >&2; exit 1; }
((agents >= 1 && agents <= 100000 && rest_s >= 1)) ||
  { echo "fleet.sh: 1 to 100,000 agents, a rest of at least 1 s" >&2; exit 2; }
n=$agents
((agents % 1000 == 0)) && n=$((agents / 1000))k

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-fleet.XXXXXX)
source testbed/cluster/tevra_host.sh
source testbed/cluster/agent_registry_lib.sh
source testbed/cluster/fleet_lib.sh
busy=
cleanup() {
  [[ -n $busy ]] && kill "$busy" 2>/dev/null
  tevra_hosts_down >/dev/null 2>&1
  rm -rf "$VT_TESTBED_DIR"
}
trap cleanup EXIT

# settle SUFFIX: a fresh bed, its settle time and its link drops after the
# rest, as name=value lines; calls `at_rest` between the two when set.
settle() {
  local started secs
  tevra_hosts_down >/dev/null 2>&1
  started=$(date +%s.%N)
  fleet_bed_up 198.18.0.190 198.18.0.191 198.18.0.192 "$agents" >&2
  echo "fleet of $agents laid out in $(echo "$(date +%s.%N) - $started" | bc) s" >&2
  registry_nodes_start >&2
  secs=$(fleet_settled "$agents" "$settle_limit_s") || secs=nan
  echo "fleet_${n}_settle${1}_s=$secs"
  if [[ -n ${at_rest:-} ]]; then $at_rest; else sleep "$rest_s"; fi
  echo "fleet_${n}_link_drops$1=$(fleet_link_drops)"
}

per_agent_min() {  # AMOUNT: AMOUNT per agent per minute of the rest
  printf '%.4f' "$(echo "$1 / $agents / ($rest_s / 60)" | bc -l)"
}

at_rest_figures() {
  local checks='vc_cluster_frames_received_total{kind="sync_info_timestamp_check"}'
  local m0 w0 c0 l0 m1 w1 c1 l1 rss
  m0=$(fleet_cpu_ms mst) w0=$(fleet_cpu_ms wk1) c0=$(fleet_metric wk2 "$checks") l0=$(fleet_log_lines)
  sleep "$rest_s"
  m1=$(fleet_cpu_ms mst) w1=$(fleet_cpu_ms wk1) c1=$(fleet_metric wk2 "$checks") l1=$(fleet_log_lines)
  rss=$(fleet_rss_kib mst)
  echo "at rest over $rest_s s: master $(echo "$m1 - $m0" | bc) ms CPU, wk1 $(echo "$w1 - $w0" | bc) ms," \
    "wk2 $(echo "$c1 - $c0" | bc) checks, $((l1 - l0)) log lines; master VmRSS $rss KiB" >&2
  echo "fleet_master_cpu_ms_per_agent_min=$(per_agent_min "($m1 - $m0)")"
  echo "fleet_worker_cpu_ms_per_agent_min=$(per_agent_min "($w1 - $w0)")"
  echo "fleet_checks_per_agent_min_other_worker=$(per_agent_min "($c1 - $c0)")"
  printf 'fleet_master_rss_kib_per_agent=%.2f\n' "$(echo "$rss / $agents" | bc -l)"
  printf 'fleet_log_lines_per_agent_hour=%.4f\n' \
    "$(echo "($l1 - $l0) / $agents / ($rest_s / 3600)" | bc -l)"
}

at_rest=at_rest_figures settle ""
# One core kept busy, as a manager's own analysis daemons keep it.
sh -c 'while :; do :; done' &
busy=$!
at_rest= settle _loaded
kill "$busy"
busy=
