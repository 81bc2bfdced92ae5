#!/usr/bin/env bash
# Files kept the same from a master to a worker on test hosts. Prints
# name=value lines:
#   shared_tree_initial_sync_vs_rsync_ratio
#       a fresh worker receiving a 500-file, 20 MiB shared tree (10 files of
#       1 MiB, 490 of 20 KiB), timed from its link until every file has the
#       master's digest, less one sync interval (2 s), over `rsync -a` of
#       the same tree from an rsync daemon on the master's host to the
#       worker's host (medians over --runs runs each; target <= 3)
#   worker_rss_tree_sync_mib
#       the worker's peak resident memory (VmHWM) in those runs (median) less
#       its peak when it starts with the tree already in place (target <=
#       2 x 1 MiB + 16 MiB)
#   shared_file_propagation_p99_s
#       with a 5-s interval, 20 edits of one shared file on the master, each
#       timed until the worker's copy has the same digest (target <= 7)
#   integrity_file_sync_s
#       with both listed-file periods at 0.05 min, the median over 10 edits
#       of the master's listed local_rules.xml until the worker's copy has
#       the same digest (target <= 7)
# Needs root (network namespaces) and a default build (bench/run makes it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
runs=3
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    *) echo "file_sync.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "file_sync.sh: needs root" >&2; exit 1; }
if ! command -v rsync >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q rsync >/dev/null
fi

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-file-sync-bench.XXXXXX)
source testbed/cluster/tevra_host.sh
source bench/stats.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
M=198.18.0.85
tree_interval_s=2

now() { date +%s.%N; }
intervals() {  # SHARED_SECS: cluster.json of both nodes
  local h
  for h in mst wk1; do
    cat >"$(tevra_host_root $h)/vc-cluster/etc/cluster.json" <<JSON
{"intervals": {"agent_registration_check_sec": 10,
  "master": {"recalculate_integrity_list_min": 0.05, "sync_shared_configs_sec": $1},
  "worker": {"sync_integrity_files_min": 0.05, "sync_shared_configs_sec": $1}}}
JSON
  done
}
stop_node() {  # NAME: stop its vc-cluster and wait until it is gone
  local i
  tevra_stop_node "$1" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    tevra_exec "$1" pidof vc-cluster >/dev/null || return 0
    sleep 0.1
  done
  echo "file_sync.sh: vc-cluster on $1 did not stop" >&2
  return 1
}
start_linked() {  # NAME: start its node; print the time its link came up
  : >"$(tevra_host_root "$1")${log#/var/tevra}"
  tevra_start_node "$1"
  local until=$(($(date +%s) + 60))
  until grep -qF "connection established." "$(tevra_host_root "$1")${log#/var/tevra}"; do
    (($(date +%s) < until)) || { echo "file_sync.sh: $1 did not link" >&2; return 1; }
    sleep 0.01
  done
  now
}
peak_rss_kib() {  # NAME: VmHWM of its vc-cluster
  tevra_exec "$1" sh -c 'awk "/^VmHWM:/ {print \$2}" /proc/$(pidof vc-cluster)/status'
}

tevra_host_up mst $M master "" >&2
tevra_host_up wk1 198.18.0.86 worker $M >&2
mroot=$(tevra_host_root mst)
w1=$(tevra_host_root wk1)
intervals $tree_interval_s
python3 bench/tree_sync.py tree "$mroot/etc/shared" 500 10
tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 >&2
tevra_provision_workers mst wk1 >/dev/null

# --- rsync -a of the tree between the two hosts ---
cat >"$mroot/rsyncd.conf" <<'CONF'
use chroot = no
[shared]
path = /var/tevra/etc/shared
read only = yes
CONF
tevra_spawn mst "exec rsync --daemon --no-detach --config=/var/tevra/rsyncd.conf --address=$M"
sleep 1
rsync_s=()
for ((r = 0; r < runs; r++)); do
  rm -rf "$w1/rsync-copy"
  start=$(now)
  tevra_exec wk1 rsync -a "rsync://$M/shared/" /var/tevra/rsync-copy/
  rsync_s+=("$(echo "$(now) - $start" | bc)")
done
rm -rf "$w1/rsync-copy"

# --- a fresh worker receiving the tree ---
sync_s=() sync_rss=()
for ((r = 0; r < runs; r++)); do
  stop_node wk1
  find "$w1/etc/shared" -mindepth 1 -maxdepth 1 -name 'group*' -exec rm -rf {} +
  since=$(start_linked wk1)
  took=$(python3 bench/tree_sync.py until-same "$mroot/etc/shared" "$w1/etc/shared" "$since" 300)
  sync_s+=("$(echo "$took - $tree_interval_s" | bc)")
  sync_rss+=("$(peak_rss_kib wk1)")
done
# The same worker started with the tree in place: its peak over a few
# whole-tree walks with nothing to receive.
stop_node wk1
start_linked wk1 >/dev/null
sleep $((4 * tree_interval_s))
idle_rss=$(peak_rss_kib wk1)
echo "tree sync runs (s, less ${tree_interval_s} s): ${sync_s[*]}; rsync runs (s): ${rsync_s[*]}" >&2
echo "worker VmHWM (KiB) after tree sync: ${sync_rss[*]}; idle: $idle_rss" >&2

# --- one shared file edited on the master, with a 5-s interval ---
stop_node wk1
stop_node mst
intervals 5
tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 >&2
start_linked wk1 >/dev/null
python3 bench/tree_sync.py until-same "$mroot/etc/shared" "$w1/etc/shared" "$(now)" 120 >/dev/null
shared=$(python3 bench/tree_sync.py edits "$mroot/etc/shared/group03/file0103.conf" \
  "$w1/etc/shared/group03/file0103.conf" 20)

# --- the listed rules file edited on the master ---
listed=$(python3 bench/tree_sync.py edits "$mroot/etc/rules/local_rules.xml" \
  "$w1/etc/rules/local_rules.xml" 10)

printf 'shared_tree_initial_sync_vs_rsync_ratio=%.3f\n' \
  "$(echo "$(printf '%s\n' "${sync_s[@]}" | median) / $(printf '%s\n' "${rsync_s[@]}" | median)" | bc -l)"
printf 'worker_rss_tree_sync_mib=%.1f\n' \
  "$(echo "($(printf '%s\n' "${sync_rss[@]}" | median) - $idle_rss) / 1024" | bc -l)"
echo "shared_file_propagation_p99_s=$(sed -n 's/^p99=//p' <<<"$shared")"
echo "integrity_file_sync_s=$(sed -n 's/^p50=//p' <<<"$listed")"
