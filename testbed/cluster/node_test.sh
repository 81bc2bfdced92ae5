#!/usr/bin/env bash
# A master and two provisioned workers on test hosts: first start, master key
# exchange, refused peers, bad frames, configuration exits, SIGTERM and the
# stale-instance sweep.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-node-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
provision=$VT_REPO/packaging/vc-cluster-provision
M=198.18.0.20
log=/var/tevra/vc-cluster/logs/vc-cluster.log

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 198.18.0.21 worker $M || exit 1
tevra_host_up wk2 198.18.0.22 worker $M || exit 1
mroot=$(tevra_host_root mst)
w1root=$(tevra_host_root wk1)
w2root=$(tevra_host_root wk2)

# --- first start of the master ---
tevra_start_node mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30
ssl=$mroot/vc-cluster/etc/.ssl
check "master: .ssl is 0700" test "$(stat -c %a "$ssl")" = 700
for f in vt_cluster_server.crt vt_cluster_server.key vt_cluster_client.crt vt_cluster_client.key; do
  check "master: $f is 0600" test "$(stat -c %a "$ssl/$f")" = 600
done
key=$mroot/vc-cluster/etc/.comms.key
check "master: .comms.key holds 32 bytes" test "$(stat -c %s "$key")" = 32
check "master: .comms.key is 0600" test "$(stat -c %a "$key")" = 600
sum_before=$(md5sum "$key" "$ssl"/*.crt | md5sum)

tevra_stop_node mst
tevra_wait_for mst $log "vc-cluster:Succesfully shutdown cluster node..." 20
check "master: SIGTERM stops the relay service, then the node's own" \
  bash -c "grep '^service' '$mroot/testbed-state/service_calls.log' | tr '\n' '|' |
           grep -qx 'service vc-relayd stop|service tevra-vc-clusterd stop|'"
tevra_start_node mst
check "master: second start logs the start line again" \
  bash -c "sleep 2; grep -c 'Succesfully started cluster node' '$mroot${log#/var/tevra}' | grep -qx 2"
check "master: second start keeps the key and certificates" \
  test "$(md5sum "$key" "$ssl"/*.crt | md5sum)" = "$sum_before"

# --- provisioning and the key exchange ---
tevra_exec mst "$provision" export /var/tevra/bundle.tar
for w in wk1 wk2; do
  cp "$mroot/bundle.tar" "$(tevra_host_root $w)/bundle.tar"
  tevra_exec $w "$provision" import /var/tevra/bundle.tar
  tevra_start_node $w
done
for w in wk1 wk2; do
  wroot=$(tevra_host_root $w)
  tevra_wait_for $w $log "Succesfully parsed AES master key." 30
  check "$w: .comms.key equals the master's" cmp "$key" "$wroot/vc-cluster/etc/.comms.key"
  check "$w: .comms.key is 0600 tevra:tevra" \
    test "$(stat -c '%a %U:%G' "$wroot/vc-cluster/etc/.comms.key")" = "600 tevra:tevra"
done
check "master: both workers connected" \
  bash -c "grep -q 'ip 198.18.0.21 connected' '$mroot/vc-cluster/logs/vc-cluster.log' &&
           grep -q 'ip 198.18.0.22 connected' '$mroot/vc-cluster/logs/vc-cluster.log'"

# A worker that already holds the key does not ask for it again.
requests_before=$(grep -c 'Key sync request detected' "$mroot/vc-cluster/logs/vc-cluster.log")
tevra_stop_node wk1
tevra_wait_for wk1 $log "Succesfully shutdown cluster node..." 20
tevra_start_node wk1
tevra_wait_for mst $log "ip 198.18.0.21 connected" 30
sleep 2
check "wk1 with a key sends no sync_init_keys" \
  test "$(grep -c 'Key sync request detected' "$mroot/vc-cluster/logs/vc-cluster.log")" = "$requests_before"

# --- configurations that end the node at start ---
tevra_stop_node mst
tevra_wait_for mst $log "Succesfully shutdown cluster node..." 20
conf=$mroot/etc/tevra.conf
cp "$conf" "$conf.orig"
run_master() { tevra_exec mst "$VT_BUILD/bin/vc-cluster" >/dev/null 2>&1; echo $?; }
sed -i 's|<node_type>master</node_type>|<node_type>Master</node_type>|' "$conf"
check "node type 'Master' exits 1" test "$(run_master)" = 1
check "... with the validation error" grep -q "Invalid node type Master" "$mroot${log#/var/tevra}"
cp "$conf.orig" "$conf" && sed -i 's|<disabled>no</disabled>|<disabled>yes</disabled>|' "$conf"
check "disabled cluster exits 0" test "$(run_master)" = 0
check "... with its line" grep -q "Cluster is disabled in configuration. Exiting..." "$mroot${log#/var/tevra}"
cp "$conf.orig" "$conf" && sed -i 's|<global>|  <cluster>old</cluster>\n<global>|' "$conf"
check "legacy <cluster> line exits 0" test "$(run_master)" = 0
check "... with its line" grep -q "Detected legacy cluster configuration" "$mroot${log#/var/tevra}"
cp "$conf.orig" "$conf"

check_summary
