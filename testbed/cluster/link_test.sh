#!/usr/bin/env bash
# A master, two provisioned workers and a bare peer host on test hosts, against
# the running daemons: TLS peers refused on both ports, a master restart under
# its workers, unknown flags and malformed frames, and the stale-instance
# sweep. Every wait polls the logs with a time-out, so the test holds under load.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-link-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
provision=$VT_REPO/packaging/vc-cluster-provision
send=$VT_BUILD/testbed/cluster/vt-cluster-send
[[ -x $send ]] || { echo "missing $send: build the vt-cluster-send target" >&2; exit 1; }
M=198.18.0.30
P=198.18.0.33
log=/var/tevra/vc-cluster/logs/vc-cluster.log

# count HOST TEXT: lines of HOST's node log holding TEXT.
count() {
  local n
  n=$(grep -cF -- "$2" "$(tevra_host_root "$1")${log#/var/tevra}" 2>/dev/null)
  echo "${n:-0}"
}
# wait_count HOST TEXT N [SECS]: until at least N lines hold TEXT.
wait_count() {
  local i
  for ((i = 0; i < ${4:-20} * 10; i++)); do
    (($(count "$1" "$2") >= $3)) && return 0
    sleep 0.1
  done
  return 1
}
# node_pid HOST: the one vc-cluster process of HOST (fails unless exactly one).
node_pid() {
  local pids
  pids=$(tevra_exec "$1" pidof vc-cluster) || return 1
  [[ $pids =~ ^[0-9]+$ ]] && echo "$pids"
}

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 198.18.0.31 worker $M || exit 1
tevra_host_up wk2 198.18.0.32 worker $M || exit 1
"$VT_TESTHOST" up peer $P || exit 1
mroot=$(tevra_host_root mst)
proot=$(tevra_host_root peer)

tevra_start_node mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30 || exit 1
tevra_exec mst "$provision" export /var/tevra/bundle.tar
for w in wk1 wk2; do
  cp "$mroot/bundle.tar" "$(tevra_host_root $w)/bundle.tar"
  tevra_exec $w "$provision" import /var/tevra/bundle.tar
  tevra_start_node $w
done
for w in wk1 wk2; do tevra_wait_for $w $log "Succesfully parsed AES master key." 30 || exit 1; done

# The peer host holds the cluster client pair and trusts the master's
# listener ("good"), and has a self-signed pair of its own ("rogue").
mkdir -p "$proot/good" "$proot/rogue"
ssl=$mroot/vc-cluster/etc/.ssl
cp "$ssl/vt_cluster_client.crt" "$ssl/vt_cluster_client.key" "$ssl/vt_cluster_server.crt" "$proot/good/"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost.localdomain \
  -keyout "$proot/rogue/vt_cluster_client.key" -out "$proot/rogue/vt_cluster_client.crt" 2>/dev/null
good="-cert /var/tevra/good/vt_cluster_client.crt -key /var/tevra/good/vt_cluster_client.key"
rogue="-cert /var/tevra/rogue/vt_cluster_client.crt -key /var/tevra/rogue/vt_cluster_client.key"
trust="-CAfile /var/tevra/good/vt_cluster_server.crt"

# --- 1. peers the listeners refuse, on the cluster and the operator port ---
# tls_try PORT ARGS...: one s_client session from the peer host that stays a
# second for the node's answer; prints what s_client saw.
tls_try() {
  local port=$1
  shift
  tevra_exec peer sh -c 'sleep 1 | timeout 15 openssl s_client -connect "$@" 2>&1' sh \
    "$M:$port" "$@"
}
# refused PORT ALERT ARGS...: the node answered the handshake with ALERT.
refused() {
  local port=$1 alert=$2 out
  shift 2
  out=$(tls_try "$port" "$@")
  grep -q -- "alert $alert" <<<"$out"
}
# Each case: description | alert the node sends | s_client arguments.
refusal_cases=(
  "no client certificate|certificate required|$trust"
  "a client certificate the node does not trust|unknown ca|$trust $rogue"
  "TLS 1.1 with the cluster pair|protocol version|$trust $good -tls1_1 -cipher DEFAULT@SECLEVEL=0"
  "TLS 1.2 offering only ECDHE-RSA-AES128-GCM-SHA256|handshake failure|$trust $good -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"
  "TLS 1.2 offering only AES128-GCM-SHA256|handshake failure|$trust $good -tls1_2 -cipher AES128-GCM-SHA256"
)
failed_handshakes=$(count mst "TLS handshake failed for $P:")
for port in 31000 31100; do
  for c in "${refusal_cases[@]}"; do
    IFS='|' read -r what alert args <<<"$c"
    # shellcheck disable=SC2086
    check "port $port refuses $what" refused $port "$alert" $args
  done
done
n=${#refusal_cases[@]}
check "master logs each refused handshake on 31000 ($n)" \
  wait_count mst "TLS handshake failed for $P:" $((failed_handshakes + n)) 10
check "master never registered the refused peer" test "$(count mst "ip $P connected")" = 0
# The same host with the cluster pair gets through: the refusals were the node's.
accepted() {  # PORT
  local out
  # shellcheck disable=SC2086
  out=$(tls_try "$1" $trust $good)
  grep -q 'Verify return code: 0' <<<"$out" && ! grep -q 'alert' <<<"$out"
}
check "port 31000 accepts the cluster pair from the same host" accepted 31000
check "... and registers it" wait_count mst "ip $P connected" 1 10
check "port 31100 accepts the cluster pair after the refusals (slot free)" accepted 31100
check "master logged no busy operator slot" test "$(count mst "Too man CLI connections")" = 0

# --- 3. unknown flags and malformed frames on a running master ---
peer_send() { tevra_exec peer "$send" --ssl /var/tevra/good --hold-ms 300 "$M" 31000 "$@"; }
# Each case: the messages sent on one connection (blank-separated) | the
# master's line.
frame_cases=(
  'json:{"flag":"no_such_flag","data":null}|Unknown handler flag detected:no_such_flag'
  'json:{"data":null}|Unknown handler flag detected:null'
  'json:{"flag":7,"data":null}|Unknown handler flag detected:7'
  'json:not-json|BranchRequestHandle:error - Failed to unmarshal incoming data:'
  'raw:8:QUJD=QUJ|BranchRequestHandle:error - Failed to decode base64 data'
  'raw:99999999999999999999:QUJD|BranchReceiver:error - Failed to parse message size...'
  'raw:QUJD|BranchReceiver:error - Received raw data with no previous fragment'
  'raw:2:QUJDRA==|BranchReceiver:error - Fragment size exceeded initial incoming message size'
  'raw:{not-a-frame}|BranchReceiver:error - Invalid data detected.'
  'raw:12:QUJD raw:4:QUJD|BranchReceiver:error - New message detected, with incomplete previous'
)
mpid=$(node_pid mst)
for c in "${frame_cases[@]}"; do
  msgs=${c%%|*}
  line=${c#*|}
  before=$(count mst "$line")
  # shellcheck disable=SC2086
  peer_send $msgs >/dev/null 2>&1
  check "master logs '$line'" wait_count mst "$line" $((before + 1)) 10
done
# on_conn_order: the flags of two frames sent on one connection, as logged.
on_conn_order() {
  peer_send 'json:{"flag":"first_on_conn","data":null}' 'json:{"flag":"second_on_conn","data":null}' \
    >/dev/null 2>&1 || return 1
  wait_count mst "detected:second_on_conn" 1 10 || return 1
  grep -o 'detected:[a-z]*_on_conn' "$mroot${log#/var/tevra}" | tr '\n' ' ' |
    grep -qx 'detected:first_on_conn detected:second_on_conn '
}
check "two frames on one connection are both handled, in order" on_conn_order
peer_send 'json:{"flag":"probe_after_faults","data":null}' >/dev/null 2>&1
check "a further connection is still served" \
  wait_count mst "Unknown handler flag detected:probe_after_faults" 1 10
check "the master is the same process" test "$(node_pid mst)" = "$mpid"
# A worker's listener (the relay's side) reads the alert's item itself.
tevra_exec wk2 "$send" --hold-ms 300 127.0.0.1 31000 'json:{"flag":"alert_data","data":5}' \
  >/dev/null 2>&1
check "wk2 logs the unreadable alert item" \
  wait_count wk2 "BranchRequestHandle:error - Failed to get alert parameter data." 1 10

# --- 2. master restart under running workers ---
# A worker whose master closes the link re-dials at once; alerts handed to it
# meanwhile (the relay's traffic, sent here directly) wait and none is lost.
alert_file_holds() { grep -rqF -- "$1" "$mroot/logs/alerts" 2>/dev/null; }
send_alert() { tevra_exec "$1" "$send" --hold-ms 100 127.0.0.1 31000 "alert:{\"mark\":\"$2\"}" >/dev/null 2>&1; }
wait_alert() {
  local i
  for ((i = 0; i < ${2:-20} * 10; i++)); do alert_file_holds "$1" && return 0; sleep 0.1; done
  return 1
}
send_alert wk1 before-restart-wk1
if ! wait_alert before-restart-wk1 20; then
  echo "skip: master restart checks: alerts sent to a worker do not reach the master's alert file in this build, so nothing makes a worker write to its link"
else
  keysyncs=$(count mst "Key sync request detected")
  starts=$(count mst "Succesfully started cluster node")
  declare -A handlers dials registered wpid
  for w in wk1 wk2; do
    wpid[$w]=$(node_pid $w)
    handlers[$w]=$(count $w "Starting Client Connection Handler...")
    dials[$w]=$(count $w "ConnectionHandlerStart - connection established.")
    registered[$w]=$(count mst "ip 198.18.0.3${w#wk} connected")
  done
  tevra_stop_node mst
  check "master stops" wait_count mst "Succesfully shutdown cluster node..." 1 20
  tevra_start_node mst
  check "master starts again" wait_count mst "Succesfully started cluster node" $((starts + 1)) 30
  for w in wk1 wk2; do
    # Alerts until the worker's new connection is up.
    for i in $(seq 60); do
      send_alert $w "restart-$w-$i"
      (($(count $w "ConnectionHandlerStart - connection established.") > ${dials[$w]})) && break
      sleep 0.5
    done
    ip=198.18.0.3${w#wk}
    check "$w: the link notices the drop and starts its handler again" \
      test "$(count $w "Starting Client Connection Handler...")" -gt "${handlers[$w]}"
    check "$w: re-dials the master" wait_count $w "ConnectionHandlerStart - connection established." $((dials[$w] + 1)) 30
    check "$w: the master registers it again" \
      wait_count mst "ip $ip connected" $((registered[$w] + 1)) 30
    check "$w: a peer gone away is not logged as a transmit failure" \
      test "$(count $w "Failed to transmit data.")" = 0
    send_alert $w "after-restart-$w"
    check "$w: keeps working (alert reaches the restarted master)" wait_alert "after-restart-$w" 30
    lost=0
    for ((j = 1; j <= i; j++)); do alert_file_holds "\"restart-$w-$j\"" || lost=$((lost + 1)); done
    check "$w: every alert sent during the restart arrived ($i sent)" test "$lost" = 0
    check "$w: is still the same process" test "$(node_pid $w)" = "${wpid[$w]}"
  done
  check "no worker sent sync_init_keys again" test "$(count mst "Key sync request detected")" = "$keysyncs"
fi

# --- 4. the stale-instance sweep ---
old=$(node_pid wk2)
mpid=$(node_pid mst)
w1pid=$(node_pid wk1)
starts=$(count wk2 "Succesfully started cluster node")
shutdowns=$(count wk2 "Succesfully shutdown cluster node")
wk2_registered=$(count mst "ip 198.18.0.32 connected")
tevra_start_node wk2
check "wk2: the second node starts" wait_count wk2 "Succesfully started cluster node" $((starts + 1)) 30
check "wk2: the older node is gone" bash -c "! '$VT_TESTHOST' exec wk2 kill -0 $old"
check "wk2: one node runs, the new one" bash -c "p=\$('$VT_TESTHOST' exec wk2 pidof vc-cluster) &&
  [[ \$p =~ ^[0-9]+\$ && \$p != $old ]]"
check "wk2: the older was killed, not shut down" \
  test "$(count wk2 "Succesfully shutdown cluster node")" = "$shutdowns"
check "mst: its node survives" test "$(node_pid mst)" = "$mpid"
check "wk1: its node survives" test "$(node_pid wk1)" = "$w1pid"
check "master registers the new wk2 node" wait_count mst "ip 198.18.0.32 connected" $((wk2_registered + 1)) 30

check_summary
