#!/usr/bin/env bash
# The master's memory per idle worker, on test hosts. Prints:
#   master_rss_per_idle_worker_kib
#       the master's resident memory (VmRSS, median of 5 samples 1 s apart)
#       with --workers linked workers that have nothing to send, less the
#       same with none linked, divided by the number of workers (target
#       <= 512)
# Needs root (network namespaces) and a default build (bench/run makes it).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
workers=50
while [[ $# -gt 0 ]]; do
  case $1 in
    --workers) workers=$2; shift 2 ;;
    *) echo "idle_workers.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "idle_workers.sh: needs root" >&2; exit 1; }
((workers >= 1 && workers <= 100)) || { echo "idle_workers.sh: 1 to 100 workers" >&2; exit 2; }

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-idle-workers.XXXXXX)
source testbed/cluster/tevra_host.sh
source bench/stats.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
M=198.18.0.100

rss_kib() {  # NAME: median VmRSS of its vc-cluster over 5 samples
  local i
  for i in 1 2 3 4 5; do
    tevra_exec "$1" sh -c 'awk "/^VmRSS:/ {print \$2}" /proc/$(pidof vc-cluster)/status'
    sleep 1
  done | median
}

tevra_host_up mst $M master "" >&2
names=()
for ((n = 1; n <= workers; n++)); do
  names+=("w$n")
  tevra_host_up "w$n" "198.18.0.$((100 + n))" worker $M >&2
done
tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 >&2
tevra_provision_workers mst "${names[@]}" >/dev/null
sleep 5
alone=$(rss_kib mst)

for w in "${names[@]}"; do tevra_start_node "$w"; done
for w in "${names[@]}"; do tevra_wait_for "$w" $log "Succesfully parsed AES master key." 120 >&2; done
# Past the first rounds every new link starts (key lists, file reports,
# announcements), so what remains is what an idle link holds.
sleep 20
linked=$(rss_kib mst)
echo "master VmRSS (KiB): alone $alone, with $workers workers $linked" >&2
printf 'master_rss_per_idle_worker_kib=%.1f\n' "$(echo "($linked - $alone) / $workers" | bc -l)"
