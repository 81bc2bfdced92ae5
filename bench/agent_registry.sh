#!/usr/bin/env bash
# The agent registry kept the same across a master and two workers on test
# hosts, with a registration check period of 1 s in every cluster.json (the
# bed of testbed/cluster/keys_sync_test.sh and groups_records_test.sh).
# Prints name=value lines:
#   key_add_propagation_p50_s, key_add_propagation_p99_s
#       100 agents added through wk1's registration daemon, one every 0.3 s,
#       each timed from its request until its line is in wk2's client.keys
#       (medians over --runs runs; targets <= 1.0 and <= 2.0)
#   reconcile_1000_vs_authd_ratio
#       a fresh worker's time from its link to all 1,000 lines of the master,
#       less the fixed reconciliation delay of 3 s, over the time of 1,000
#       additions straight through a registration daemon on this machine
#       (medians over --runs runs each; target <= 2)
#   group_check_period_s, group_propagation_p99_s
#       the master's group check period, and the p99 over --group-changes
#       group changes in the master's database, each timed until the new
#       name is in wk1's group file (median over --runs runs; target <=
#       period + 1)
# Needs root (network namespaces) and a default build (bench/run makes it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
runs=3
adds=100
group_changes=20
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --adds) adds=$2; shift 2 ;;
    --group-changes) group_changes=$2; shift 2 ;;
    *) echo "agent_registry.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "agent_registry.sh: needs root" >&2; exit 1; }

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-agent-registry.XXXXXX)
source testbed/cluster/tevra_host.sh
source testbed/cluster/agent_registry_lib.sh
source bench/stats.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
reconcile_delay_s=3
period_s=1

now() { date +%s.%N; }
# timed_wait SECS COMMAND...: like wait_until, polling every 10 ms.
timed_wait() {
  local until=$(($(date +%s) + $1))
  shift
  until "$@"; do (($(date +%s) < until)) || return 1; sleep 0.01; done
}

# --- the bed: a master with 1,000 agents and 20 group rows; nodes not started ---
registry_bed_up 198.18.0.75 198.18.0.76 198.18.0.77 >&2
tevra_host_up reg 198.18.0.78 worker 198.18.0.75 >&2  # a registration daemon alone
for n in $(seq 1 1000); do line "$n"; echo; done >"$(keys_file mst)"
for n in $(seq 1 "$group_changes"); do
  echo "global update-agent-data $(agent_record "$n" 1765000000 default)"
done | wdb mst - >/dev/null

# --- 1,000 additions straight through a registration daemon ---
direct=()
for ((r = 0; r < runs; r++)); do
  ids=$(seq $((10001 + r * 1000)) $((11000 + r * 1000)))
  mapfile -t lines < <(for n in $ids; do line "$n"; echo; done)
  start=$(now)
  tevra_authd reg add "${lines[@]}"
  direct+=("$(echo "$(now) - $start" | bc)")
  tevra_authd reg remove "${lines[@]}"
done

# --- fresh workers reaching the master's 1,000 lines ---
reconcile=()
linked_and_full() {  # WORKER: seconds from its link to 1,000 lines, less the delay
  local w=$1 start
  tevra_wait_for "$w" $log "TVTClusterClient:ConnectionHandlerStart - connection established." 60 >&2
  start=$(now)
  timed_wait 300 lines_are "$w" 1000
  echo "$(now) - $start - $reconcile_delay_s" | bc
}
tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 >&2
tevra_provision_workers mst wk1 wk2 >/dev/null
tevra_start_node wk1
reconcile+=("$(linked_and_full wk1)")
for ((r = 1; r < runs; r++)); do
  if ((r > 1)); then
    tevra_stop_node wk2
    tevra_wait_for wk2 $log "Succesfully shutdown cluster node..." 30 >&2
    sleep 1
    : >"$(keys_file wk2)"
    : >"$(tevra_host_root wk2)${log#/var/tevra}"
  fi
  tevra_start_node wk2
  reconcile+=("$(linked_and_full wk2)")
done
if ((runs == 1)); then
  tevra_start_node wk2
  tevra_wait_for wk2 $log "Succesfully parsed AES master key." 60 >&2
  timed_wait 300 lines_are wk2 1000
fi
echo "reconcile runs (s, less ${reconcile_delay_s} s): ${reconcile[*]}; direct runs (s): ${direct[*]}" >&2
sleep 2

# --- agents added on wk1, timed until they are in wk2's key file ---
p50s=() p99s=()
for ((r = 0; r < runs; r++)); do
  result=$(for n in $(seq $((2001 + r * adds)) $((2000 + (r + 1) * adds))); do line "$n"; echo; done |
    python3 bench/propagation.py keys "$(tevra_host_root wk1)/queue/sockets/auth" \
      "$(keys_file wk2)" 0.3)
  p50s+=("$(sed -n 's/^p50=//p' <<<"$result")")
  p99s+=("$(sed -n 's/^p99=//p' <<<"$result")")
done
echo "key additions p50 (s): ${p50s[*]}; p99 (s): ${p99s[*]}" >&2

# --- group changes in the master's database, timed until wk1's group file ---
group_p99s=()
for ((r = 0; r < runs; r++)); do
  result=$(python3 bench/propagation.py groups "$(tevra_host_root mst)/queue/db/wdb" \
    "$(tevra_host_root wk1)/queue/agent-groups" "$group_changes" "run$r")
  group_p99s+=("$(sed -n 's/^p99=//p' <<<"$result")")
done
echo "group changes p99 (s): ${group_p99s[*]}" >&2

printf 'key_add_propagation_p50_s=%.3f\n' "$(printf '%s\n' "${p50s[@]}" | median)"
printf 'key_add_propagation_p99_s=%.3f\n' "$(printf '%s\n' "${p99s[@]}" | median)"
printf 'reconcile_1000_vs_authd_ratio=%.3f\n' \
  "$(echo "$(printf '%s\n' "${reconcile[@]}" | median) / $(printf '%s\n' "${direct[@]}" | median)" | bc -l)"
echo "group_check_period_s=$period_s"
printf 'group_propagation_p99_s=%.3f\n' "$(printf '%s\n' "${group_p99s[@]}" | median)"
