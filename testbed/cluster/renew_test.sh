#!/usr/bin/env bash
# Certificate renewal on test hosts: `vc-cluster-provision renew` on the
# master makes new pairs like the node's own; after a restart a worker
# holding the old bundle is refused, and once it imports the new bundle its
# link comes back.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-renew-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
provision=$VT_REPO/packaging/vc-cluster-provision
M=198.18.0.95
log=/var/tevra/vc-cluster/logs/vc-cluster.log
linked="ConnectionHandlerStart - connection established."

# count HOST TEXT: lines of HOST's node log holding TEXT.
count() {
  local n
  n=$(grep -cF -- "$2" "$(tevra_host_root "$1")${log#/var/tevra}" 2>/dev/null)
  echo "${n:-0}"
}
# stopped HOST: waits up to 15 s for HOST's node to be gone.
stopped() {
  local i
  tevra_stop_node "$1"
  for ((i = 0; i < 150; i++)); do
    tevra_exec "$1" pidof vc-cluster >/dev/null || return 0
    sleep 0.1
  done
  return 1
}
cert_field() {  # FILE OPENSSL-X509-OPTION
  openssl x509 -noout "$2" -in "$1" | sed 's/^[^=]*=//'
}

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 198.18.0.96 worker $M || exit 1
ssl=$(tevra_host_root mst)/vc-cluster/etc/.ssl
tevra_start_node mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30 || exit 1
tevra_provision_workers mst wk1
tevra_start_node wk1
tevra_wait_for wk1 $log "Succesfully parsed AES master key." 30 || exit 1

old_fp=$(cert_field "$ssl/vt_cluster_server.crt" -fingerprint)
old_subject=$(openssl x509 -noout -subject -nameopt sep_multiline -in "$ssl/vt_cluster_server.crt" |
  grep -v serialNumber)
out=$(tevra_exec mst "$provision" renew)
check "renew succeeds and says what to carry to the workers" \
  grep -q "vc-cluster-provision import BUNDLE" <<<"$out"
for name in vt_cluster_server vt_cluster_client; do
  check "$name: new certificate, previous one kept" \
    test "$(cert_field "$ssl/$name.crt" -fingerprint)" != "$(cert_field "$ssl/$name.crt.old" -fingerprint)"
  check "$name: key and certificate are one pair" test \
    "$(openssl x509 -noout -pubkey -in "$ssl/$name.crt")" = "$(openssl pkey -pubout -in "$ssl/$name.key")"
  check "$name: files 0600" test "$(stat -c %a "$ssl/$name.crt" "$ssl/$name.key")" = $'600\n600'
done
check "listener certificate renewed" test "$(cert_field "$ssl/vt_cluster_server.crt" -fingerprint)" != "$old_fp"
check "same subject but for its serial number" test "$old_subject" = \
  "$(openssl x509 -noout -subject -nameopt sep_multiline -in "$ssl/vt_cluster_server.crt" | grep -v serialNumber)"
check "valid for 730 days from now" test \
  "$(( ($(date -d "$(cert_field "$ssl/vt_cluster_server.crt" -enddate)" +%s) - $(date +%s) + 3600) / 86400 ))" = 730
check "same extensions as the node's own" bash -c "openssl x509 -noout -text -in '$ssl/vt_cluster_server.crt' |
  grep -A1 -E 'Alternative|Basic Constraints|Key Usage' | tr -d ' \n' |
  grep -qx 'X509v3SubjectAlternativeName:DNS:localhost.localdomain,IPAddress:127.0.0.1X509v3BasicConstraints:criticalCA:TRUEX509v3KeyUsage:criticalDigitalSignature,KeyEncipherment,DataEncipherment,CertificateSign'"

check "master stops" stopped mst
check "worker stops" stopped wk1
tevra_start_node mst
tevra_wait_for mst $log "vc-cluster:Succesfully started cluster node..." 30 || exit 1
# The worker still holds the old bundle: the restarted master refuses it.
before=$(count wk1 "$linked")
tevra_start_node wk1
sleep 10
check "a worker with the old bundle cannot link" test "$(count wk1 "$linked")" = "$before"
check "that worker stops" stopped wk1
tevra_provision_workers mst wk1
tevra_start_node wk1
for ((i = 0; i < 300 && $(count wk1 "$linked") <= before; i++)); do sleep 0.1; done
check "with the new bundle the worker links again" test "$(count wk1 "$linked")" -gt "$before"
check_summary
