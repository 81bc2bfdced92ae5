#!/usr/bin/env bash
# The alert road, the relay, the operator tool, malware scans and the debug
# level on a master and two workers on test hosts.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-operator-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
feeders=()
trap 'for p in "${feeders[@]}"; do kill "$p" 2>/dev/null; done; tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.30
log=/var/tevra/vc-cluster/logs/vc-cluster.log
relay_log=/var/tevra/vc-cluster/logs/vc-relayd.log
iface_log=/var/tevra/vc-cluster/logs/vc-interface.log

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 198.18.0.31 worker $M || exit 1
tevra_host_up wk2 198.18.0.32 worker $M || exit 1
mroot=$(tevra_host_root mst)
w1root=$(tevra_host_root wk1)
w2root=$(tevra_host_root wk2)
cat >"$w1root/testbed-state/agents.json" <<'JSON'
{"manager": "wk1", "agents": [
  {"id": "001", "name": "web1", "ip": "10.0.0.1", "state": "Active", "groups": ["web"]},
  {"id": "002", "name": "db1", "ip": "10.0.0.2", "state": "Active", "groups": ["db"]},
  {"id": "003", "name": "web2", "ip": "10.0.0.3", "state": "Disconnected", "groups": ["web"]}]}
JSON
cat >"$w2root/testbed-state/agents.json" <<'JSON'
{"manager": "wk2", "agents": [
  {"id": "004", "name": "web3", "ip": "10.0.1.4", "state": "Active", "groups": ["web"]},
  {"id": "005", "name": "web4", "ip": "10.0.1.5", "state": "Active", "groups": ["web"]},
  {"id": "003", "name": "web2", "ip": "10.0.1.3", "state": "Disconnected", "groups": ["web"]}]}
JSON

tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 || exit 1
tevra_provision_workers mst wk1 wk2
for w in wk1 wk2; do tevra_start_node $w; done
for w in wk1 wk2; do tevra_wait_for $w $log "Succesfully parsed AES master key." 60 || exit 1; done

# --- the relay ---
relay_status=$(tevra_exec mst "$VT_BUILD/bin/vc-relayd" >/dev/null 2>&1; echo $?)
check "relay on the master exits 0" test "$relay_status" = 0
check "... with its line and no socket" bash -c "
  grep -qF 'vc-relayd:info - Master node detected, aborting boot operation.' '$mroot${relay_log#/var/tevra}' &&
  test ! -e '$mroot/vc-cluster/data/relay_socket'"
for w in wk1 wk2; do
  tevra_start_relay $w
  tevra_wait_for $w $relay_log "connection established" 60 || exit 1
  tevra_wait_for_path $w /var/tevra/vc-cluster/data/relay_socket 10 || exit 1
done

# One manager connection per worker for the whole test: what is written to
# feed_<host> goes to the relay socket as one write per chunk.
feed() {  # HOST
  local fifo=$VT_TESTBED_DIR/feed_$1
  mkfifo "$fifo"
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
while True:
    chunk = os.read(0, 1 << 20)
    if not chunk:
        break
    s.sendall(chunk)
' "$(tevra_host_root "$1")/vc-cluster/data/relay_socket" <"$fifo" &
  feeders+=($!)
}
feed wk1
exec 7>"$VT_TESTBED_DIR/feed_wk1"
alerts=$mroot/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
contains() { python3 -c 'import sys; sys.exit(0 if sys.argv[2].encode() in open(sys.argv[1], "rb").read() else 1)' "$alerts" "$1"; }
wait_contains() {  # TEXT [SECS]
  local i
  for ((i = 0; i < ${2:-20} * 10; i++)); do contains "$1" && return 0; sleep 0.1; done
  return 1
}

alert='{"rule":{"id":"5710","level":5},"full_log":"sshd: Failed password for root from 10.0.0.9: port 22","data":{"t":"a\tb"}}'
printf -- '--json_data:%s\n' "$alert" >&7
check "an alert line reaches the master's file as a line break and the alert" wait_contains $'\n'"$alert"
check "today's alert file is 0640 tevra:tevra" test "$(stat -c '%a %U:%G' "$alerts")" = "640 tevra:tevra"

printf -- '--other_name:{"k":"other"}\njson_data:{"k":"nohyphens"}\n' >&7
printf -- '--json_data:{"k":"sp' >&7
sleep 0.5
printf -- 'lit"}\n' >&7
check "a line split over two reads arrives whole" wait_contains $'\n''{"k":"split"}'
check "lines of other names or without hyphens are not forwarded" \
  bash -c "! grep -qF '\"other\"' '$alerts' && ! grep -qF 'nohyphens' '$alerts'"

# Link drop with alerts queued on the worker: all arrive after the re-dial, in order.
tevra_stop_node mst
tevra_wait_for mst $log "Succesfully shutdown cluster node..." 20
for i in $(seq 1 20); do printf -- '--json_data:{"queued":%d}\n' "$i" >&7; done
sleep 2
tevra_start_node mst
check "alerts queued while the master was down arrive after the re-dial" wait_contains '{"queued":20}' 60
check "... every one of them, in order" bash -c "
  test \"\$(grep -o '{\"queued\":[0-9]*}' '$alerts' | tr -d '{}\"queued:' | tr '\n' ' ')\" = '$(seq -s ' ' 1 20) '"
check "the worker did not ask for the key again" \
  test "$(grep -c 'Key sync request detected' "$mroot${log#/var/tevra}")" = 2

# --- the operator tool and malware scans ---
iface() {  # HOST ARG...
  local h=$1
  shift
  tevra_exec "$h" "$VT_BUILD/bin/vc-interface" "$@"
}
scan_calls() {  # HOST: the malware-scan runs recorded so far
  grep -F '"malware-scan0"' "$(tevra_host_root "$1")/testbed-state/calls.jsonl" 2>/dev/null
}
tevra_wait_for mst $log "ip 198.18.0.31 connected" 60
tevra_wait_for mst $log "ip 198.18.0.32 connected" 60
iface mst '--malscan_group="web:/tmp|/var/www"'
tevra_wait_for mst $log "reported a succesful scan for agent ids:" 30
sleep 2
check "group scan: wk1 scans its one active web member" \
  bash -c "test \"\$(grep -F '\"malware-scan0\"' '$w1root/testbed-state/calls.jsonl' | grep -o '\"-u\",\"[0-9]*\"' | tr '\n' ' ')\" = '\"-u\",\"001\" '"
check "group scan: wk2 scans both of its active web members" \
  bash -c "test \"\$(grep -F '\"malware-scan0\"' '$w2root/testbed-state/calls.jsonl' | grep -o '\"-u\",\"[0-9]*\"' | sort | tr '\n' ' ')\" = '\"-u\",\"004\" \"-u\",\"005\" '"
check "group scan: the scan argument joins the paths and carries the scan ID" \
  bash -c "grep -F '\"malware-scan0\"' '$w2root/testbed-state/calls.jsonl' | grep -qE '\"-b\",\"/tmp /var/www scanid:[0-9]+\"'"
check "the master logs each worker's report" \
  test "$(grep -c 'reported a succesful scan for agent ids:' "$mroot${log#/var/tevra}")" = 2

start=$(date +%s)
iface mst '--malscan_agent="003:/tmp"'
ended=$(( $(date +%s) - start ))
check "agent scan waits for a reply and ends on its read deadline" test "$ended" -ge 10
check "... with the timeout line" grep -qF "Timeout signal received. stopping query." "$mroot${iface_log#/var/tevra}"
tevra_wait_for mst $log "reported scan bypass, no listed agents connected." 20
sleep 2
check "a disconnected agent gives a bypass report from every worker" \
  test "$(grep -c 'reported scan bypass, no listed agents connected.' "$mroot${log#/var/tevra}")" = 2

before=$( (scan_calls wk1; scan_calls wk2) | wc -l)
iface wk1 '--malscan_all="/tmp"'
sleep 3
check "a scan request sent to a worker's operator port does nothing" \
  test "$( (scan_calls wk1; scan_calls wk2) | wc -l)" = "$before"

# --- the debug level ---
iface mst '--debug="3"'
check "the master logs its new debug level" \
  tevra_wait_for mst $log "TVTClusterServer:BranchRequestHandle:info - Changed debugging level to: 3" 15
for w in wk1 wk2; do
  check "$w logs the new debug level" \
    tevra_wait_for $w $log "TVTClusterClient:OutClientRequestHandle:info - Changed debugging level to: 3" 15
done
printf -- '--json_data:{"k":"after-debug"}\n' >&7
wait_contains '{"k":"after-debug"}'
check "level 3: the master logs fragments" grep -qF "fragment" "$mroot${log#/var/tevra}"
cli_inits_before=$(grep -c "CLIClientReceiver:info - Initializing..." "$mroot${log#/var/tevra}")
iface mst '--debug="3"'
sleep 1
check "level 3: level-2 lines stay off" \
  test "$(grep -c "CLIClientReceiver:info - Initializing..." "$mroot${log#/var/tevra}")" = "$cli_inits_before"

# A second operator connection while one is served is closed with its line.
ssl=/var/tevra/vc-cluster/etc/.ssl
(sleep 8 | tevra_exec mst timeout 8 openssl s_client -quiet -connect 127.0.0.1:31100 \
   -cert $ssl/vt_cluster_client.crt -key $ssl/vt_cluster_client.key >/dev/null 2>&1) &
holder=$!
sleep 2
iface mst '--debug="0"'
check "a second operator connection is refused with its line" \
  grep -qF "Too man CLI connections established. Ignoring..." "$mroot${log#/var/tevra}"
wait "$holder" 2>/dev/null

# --- the relay's waits: the node down, the key missing ---
exec 7>&-
tevra_stop_node wk2
tevra_wait_for wk2 $log "Succesfully shutdown cluster node..." 20
tevra_exec wk2 sh -c "kill \$(pidof vc-relayd)" 2>/dev/null
tevra_host_up wk3 198.18.0.33 worker $M || exit 1
w3root=$(tevra_host_root wk3)
attempts() { grep -c 'ConnectionHandlerStart: - Connection attempt:' "$w2root${relay_log#/var/tevra}"; }
attempts_before=$(attempts)
( start=$(date +%s); tevra_exec wk2 "$VT_BUILD/bin/vc-relayd" >/dev/null 2>&1; echo "$? $(( $(date +%s) - start ))" >"$VT_TESTBED_DIR/relay_node_down" ) &
node_down_run=$!
( tevra_exec wk3 "$VT_BUILD/bin/vc-relayd" >/dev/null 2>&1; echo $? >"$VT_TESTBED_DIR/relay_no_key" ) &
no_key_run=$!
wait "$node_down_run" "$no_key_run"
check "relay with the node down stops after its 20 attempts" \
  test "$(( $(attempts) - attempts_before ))" = 20
check "... and exits 0" test "$(cut -d' ' -f1 "$VT_TESTBED_DIR/relay_node_down")" = 0
check "... with its line" grep -qF "Failed to establish connection to master at: 127.0.0.1:31000" "$w2root${relay_log#/var/tevra}"
check "relay without the key file exits 1 after 30 attempts" test "$(cat "$VT_TESTBED_DIR/relay_no_key")" = 1
check "... with its line" grep -qF "Failed to read master communication key from disk after 30 attempts." "$w3root${relay_log#/var/tevra}"

check_summary
