#!/usr/bin/env bash
# The alert road on test hosts: a relay on a worker, the worker's node, the
# master's node and the master's daily alert file. Prints name=value lines:
#   alert_road_alerts_per_s, alert_road_lost  (--count alerts of ~1 KB written as
#       fast as the relay takes them; median rate and worst loss of --runs runs)
#   alert_road_p50_ms, alert_road_p99_ms      (paced at 1,000 alerts/s; medians)
# Needs root (network namespaces) and a default build (bench/run makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
count=200000
runs=3
paced_count=10000
while [[ $# -gt 0 ]]; do
  case $1 in
    --count) count=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --paced-count) paced_count=$2; shift 2 ;;
    *) echo "alert_road.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "alert_road.sh: needs root" >&2; exit 1; }

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-alert-road.XXXXXX)
source testbed/cluster/tevra_host.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
relay_log=/var/tevra/vc-cluster/logs/vc-relayd.log

{
  tevra_host_up mst 198.18.0.40 master ""
  tevra_host_up wk1 198.18.0.41 worker 198.18.0.40
  tevra_start_node mst
  tevra_wait_for mst $log "Succesfully started cluster node" 30
  tevra_provision_workers mst wk1
  tevra_start_node wk1
  tevra_wait_for wk1 $log "Succesfully parsed AES master key." 60
  tevra_start_relay wk1
  tevra_wait_for wk1 $relay_log "Succesfully started relay daemon" 60
  tevra_wait_for wk1 $relay_log "connection established" 60
} >&2

socket=$(tevra_host_root wk1)/vc-cluster/data/relay_socket
alerts=$(tevra_host_root mst)/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
road=build/default/bench/alert_road/vt_alert_road

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
field() { sed -n "s/^alert_road_$1=//p"; }

rates=() losses=() p50s=() p99s=()
for ((i = 0; i < runs; i++)); do
  out=$("$road" --socket "$socket" --alerts "$alerts" --count "$count" --quiet-secs 10)
  rates+=("$(field alerts_per_s <<<"$out")")
  losses+=("$(field lost <<<"$out")")
  out=$("$road" --socket "$socket" --alerts "$alerts" --count "$paced_count" --rate 1000 \
    --quiet-secs 10)
  p50s+=("$(field p50_ms <<<"$out")")
  p99s+=("$(field p99_ms <<<"$out")")
  losses+=("$(field lost <<<"$out")")
done
echo "alert_road_alerts_per_s=$(printf '%s\n' "${rates[@]}" | median)"
echo "alert_road_p50_ms=$(printf '%s\n' "${p50s[@]}" | median)"
echo "alert_road_p99_ms=$(printf '%s\n' "${p99s[@]}" | median)"
echo "alert_road_lost=$(printf '%s\n' "${losses[@]}" | sort -n | tail -1)"
