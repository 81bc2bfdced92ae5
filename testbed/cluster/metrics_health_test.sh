#!/usr/bin/env bash
# /metrics and /health of the diagnostics endpoint on a master and a worker
# on test hosts: the pages list the node's metrics, alert counters follow
# alerts sent through the worker's relay, and the worker's health follows
# its link to the master.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-metrics-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.170
W=198.18.0.171
log=/var/tevra/vc-cluster/logs/vc-cluster.log

# Each host has its own network namespace: the endpoint's loopback address
# is reached from inside the host.
page() {  # HOST PATH: the body
  tevra_exec "$1" curl -s --max-time 5 "http://127.0.0.1:6060$2"
}
health() {  # HOST: "CODE BODY"
  local out
  out=$(tevra_exec "$1" curl -s --max-time 5 -w '\n%{http_code}' http://127.0.0.1:6060/health)
  echo "${out##*$'\n'} $(head -n1 <<<"$out")"
}
# value HOST SAMPLE: the value of one sample line ("name" or "name{labels}").
value() {
  page "$1" /metrics | awk -v s="$2" '$1 == s {print $2; found = 1} END {exit !found}'
}
wait_health() {  # HOST EXPECTED SECS
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    [[ $(health "$1") == "$2" ]] && return 0
    sleep 0.2
  done
  echo "health of $1: '$(health "$1")', wanted '$2'" >&2
  return 1
}
# wait_value HOST SAMPLE MIN SECS: until the sample is at least MIN.
wait_value() {
  local i v
  for ((i = 0; i < $4 * 5; i++)); do
    v=$(value "$1" "$2") && ((${v%.*} >= $3)) && return 0
    sleep 0.2
  done
  echo "$2 on $1: '${v:-}', wanted >= $3" >&2
  return 1
}
has_all() {  # TEXT-FILE NAME...
  local f=$1 n
  shift
  for n in "$@"; do
    grep -qE "^(# TYPE )?$n[ {]" "$f" || { echo "missing $n" >&2; return 1; }
  done
}

tevra_alert_road_up mst $M wk1 $W || exit 1
tevra_wait_for mst $log "ip $W connected" 30 || exit 1

wait_health mst "200 ok" 10
check "master: /health is 200 ok" test "$(health mst)" = "200 ok"
check "worker: /health is 200 ok" wait_health wk1 "200 ok" 30

page mst /metrics >"$VT_TESTBED_DIR/master.txt"
page wk1 /metrics >"$VT_TESTBED_DIR/worker.txt"
common=(vc_cluster_queue_items vc_cluster_queue_capacity_items vc_cluster_frames_received_total
  vc_cluster_frames_sent_total vc_cluster_received_bytes_total vc_cluster_sent_bytes_total
  vc_cluster_alerts_received_total vc_cluster_alerts_forwarded_total
  vc_cluster_alerts_written_total vc_cluster_alerts_dropped_total vc_cluster_syncs_total
  vc_cluster_sync_last_success_timestamp_seconds vc_cluster_db_exchanges_abandoned_total
  vc_cluster_certificate_expiry_seconds)
check "master: /metrics lists the common metrics" has_all "$VT_TESTBED_DIR/master.txt" "${common[@]}"
check "master: ... and its connected workers" has_all "$VT_TESTBED_DIR/master.txt" vc_cluster_workers_connected
check "worker: /metrics lists the common metrics" has_all "$VT_TESTBED_DIR/worker.txt" "${common[@]}"
check "worker: ... and its link" has_all "$VT_TESTBED_DIR/worker.txt" vc_cluster_link_up vc_cluster_link_reconnects_total \
  vc_cluster_alerts_unconfirmed vc_cluster_alerts_unconfirmed_forgotten_total
check "master: one worker connected" test "$(value mst vc_cluster_workers_connected)" = 1
check "worker: link up" test "$(value wk1 vc_cluster_link_up)" = 1
check "worker: the key exchange counted as a frame of its kind" \
  wait_value wk1 'vc_cluster_frames_received_total{kind="sync_init_keys_resp"}' 1 5
# Certificates made at first start are valid for 730 days.
listener_left=$(value mst 'vc_cluster_certificate_expiry_seconds{certificate="listener"}')
check "master: listener certificate expires in about 730 days" \
  test "${listener_left:-0}" -gt $((729 * 86400)) -a "${listener_left:-0}" -le $((730 * 86400))
check "worker: its copy of the master's certificate is measured" \
  value wk1 'vc_cluster_certificate_expiry_seconds{certificate="pinned_master"}'
if command -v promtool >/dev/null; then
  check "master: promtool accepts the page" promtool check metrics <"$VT_TESTBED_DIR/master.txt"
  check "worker: promtool accepts the page" promtool check metrics <"$VT_TESTBED_DIR/worker.txt"
else
  echo "skip: promtool not installed, the text format is not checked by it"
fi

# Alerts through the worker's relay socket move the counters of both nodes.
before=$(value mst vc_cluster_alerts_written_total)
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"".join(b"--json_data:{\"metric_test\":%d}\n" % i for i in range(25)))
s.close()
' "$(tevra_host_root wk1)/vc-cluster/data/relay_socket"
check "master: 25 more alerts written" wait_value mst vc_cluster_alerts_written_total $((before + 25)) 30
check "master: ... received as alert_data frames" \
  wait_value mst 'vc_cluster_frames_received_total{kind="alert_data"}' 25 5
check "master: ... and counted in bytes" \
  wait_value mst 'vc_cluster_received_bytes_total{kind="alert_data"}' 25 5
check "worker: 25 alerts received from the relay" wait_value wk1 vc_cluster_alerts_received_total 25 5
check "worker: ... and forwarded" wait_value wk1 vc_cluster_alerts_forwarded_total 25 5
check "worker: ... as alert_data frames sent" \
  wait_value wk1 'vc_cluster_frames_sent_total{kind="alert_data"}' 25 5
check "master: ... and confirmed with alert_data_confirm frames" \
  wait_value mst 'vc_cluster_frames_sent_total{kind="alert_data_confirm"}' 1 5
unconfirmed_zero() {
  local i
  for ((i = 0; i < 25; i++)); do
    [[ $(value wk1 vc_cluster_alerts_unconfirmed) == 0 ]] && return 0
    sleep 0.2
  done
  return 1
}
check "worker: nothing left unconfirmed once the master confirmed" unconfirmed_zero
check "no alert dropped" test "$(value mst vc_cluster_alerts_dropped_total)" = 0

# The worker's health follows its link.
tevra_stop_node mst
tevra_wait_for mst $log "Succesfully shutdown cluster node..." 20
check "worker: /health is 503 while the master is down" wait_health wk1 "503 link to master down" 20
check "worker: link_up is 0" test "$(value wk1 vc_cluster_link_up)" = 0
tevra_start_node mst
check "worker: /health is 200 again once the master is back" wait_health wk1 "200 ok" 90
check "worker: the reconnect is counted" wait_value wk1 vc_cluster_link_reconnects_total 1 5

check_summary
