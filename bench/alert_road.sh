#!/usr/bin/env bash
# The alert road on test hosts (a relay on a worker, the worker's node, the
# master's node and the master's daily alert file), side by side with the
# same road built from rsyslog (bench/rsyslog_road.sh) on the same hosts,
# both driven by vt_alert_road with the same lines. Each run measures both,
# one after the other. Prints name=value lines:
#   alert_road_alerts_per_s, rsyslog_alerts_per_s  (--count alerts of ~1 KB
#       written as fast as the input takes them; medians of --runs runs)
#   alert_road_vs_rsyslog_ratio  (median of the runs' rate ratios)
#   alert_road_lost, rsyslog_lost  (worst loss of any run)
#   alert_road_p50_ms, alert_road_p99_ms, rsyslog_p50_ms, rsyslog_p99_ms
#       (paced at 1,000 alerts/s; medians)
#   alert_road_cpu_us_per_alert, rsyslog_cpu_us_per_alert  (CPU time of the
#       road's three processes during the fast runs, per alert; medians)
# --no-rsyslog measures the alert road alone. Needs root (network
# namespaces) and a default build (bench/run makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
count=200000
runs=3
paced_count=10000
with_rsyslog=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-rsyslog) with_rsyslog=0; shift ;;
    --count) count=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --paced-count) paced_count=$2; shift 2 ;;
    *) echo "alert_road.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) == 0 ]] || { echo "alert_road.sh: needs root" >&2; exit 1; }

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-alert-road.XXXXXX)
source testbed/cluster/tevra_host.sh
source bench/rsyslog_road.sh
source bench/stats.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT

{
  tevra_alert_road_up mst 198.18.0.40 wk1 198.18.0.41
  if ((with_rsyslog)); then
    rsyslog_install
    rsyslog_road_up wk1 wk1 198.18.0.41 mst 198.18.0.40 "$VT_TESTBED_DIR/rsyslog"
  fi
} >&2

socket=$(tevra_host_root wk1)/vc-cluster/data/relay_socket
alerts=$(tevra_host_root mst)/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
driver=build/default/bench/alert_road/vt_alert_road

field() { sed -n "s/^$1_$2=//p"; }

# cpu_ticks ROAD: the CPU time (user + system, in clock ticks) that ROAD's
# processes have used so far: the two nodes and the relay, or the three
# rsyslogd.
cpu_ticks() {
  local pattern pid total=0 stat
  if [[ $1 == alert_road ]]; then pattern="^$VT_BUILD/bin/vc-(cluster|relayd)"; else pattern="^rsyslogd -n -f $VT_TESTBED_DIR/"; fi
  for pid in $(pgrep -f "$pattern"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    read -r -a f <<<"$stat"
    total=$((total + f[11] + f[12]))  # utime, stime
  done
  echo "$total"
}

declare -A rate p50 p99 lost cpu  # by "road run"
roads=(alert_road)
((with_rsyslog)) && roads+=(rsyslog)
# measure ROAD RUN: a fast run and a paced run through ROAD's input.
measure() {
  local road=$1 run=$2 in out fast paced
  if [[ $road == alert_road ]]; then in=$socket out=$alerts; else in=$rsyslog_socket out=$rsyslog_alerts; fi
  local ticks_before ticks_after
  ticks_before=$(cpu_ticks "$road")
  fast=$("$driver" --socket "$in" --alerts "$out" --count "$count" --quiet-secs 10 --prefix "$road")
  ticks_after=$(cpu_ticks "$road")
  # CPU microseconds per alert of the fast run (the quiet wait at its end
  # costs next to nothing).
  cpu[$road $run]=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$count" 'BEGIN {printf "%.2f\n", t / hz * 1e6 / n}')
  paced=$("$driver" --socket "$in" --alerts "$out" --count "$paced_count" --rate 1000 \
    --quiet-secs 10 --prefix "$road")
  rate[$road $run]=$(field "$road" alerts_per_s <<<"$fast")
  p50[$road $run]=$(field "$road" p50_ms <<<"$paced")
  p99[$road $run]=$(field "$road" p99_ms <<<"$paced")
  lost[$road $run]=$(printf '%s\n' "$(field "$road" lost <<<"$fast")" "$(field "$road" lost <<<"$paced")" | worst)
}
# of ARRAY ROAD: that road's values of every run, one a line.
of() {
  local -n values=$1
  local i
  for ((i = 0; i < runs; i++)); do echo "${values[$2 $i]}"; done
}

for ((i = 0; i < runs; i++)); do
  for road in "${roads[@]}"; do measure "$road" "$i"; done
done
for road in "${roads[@]}"; do
  echo "${road}_alerts_per_s=$(of rate "$road" | median)"
  echo "${road}_p50_ms=$(of p50 "$road" | median)"
  echo "${road}_p99_ms=$(of p99 "$road" | median)"
  echo "${road}_lost=$(of lost "$road" | worst)"
  echo "${road}_cpu_us_per_alert=$(of cpu "$road" | median)"
done
if ((with_rsyslog)); then
  ratio=$(for ((i = 0; i < runs; i++)); do
    awk -v a="${rate[alert_road $i]}" -v b="${rate[rsyslog $i]}" 'BEGIN {printf "%.3f\n", a / b}'
  done | median)
  echo "alert_road_vs_rsyslog_ratio=$ratio"
fi
