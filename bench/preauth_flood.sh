#!/usr/bin/env bash
# Connections that never authenticate, against a master on test hosts whose
# descriptor limit is 1,024 (the pieces of testbed/cluster/preauth_flood_test.sh).
# Prints name=value lines:
#   preauth_flood_worker_register_s  a worker's restart-to-registered time while
#                                    2,000 idle connections flood the master's
#                                    cluster port (target <= 15)
#   preauth_flood_fd_leak            the master's descriptors above its baseline
#                                    once the flood has ended (target 0)
# Needs root (network namespaces) and a default build (bench/run makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) == 0 ]] || { echo "preauth_flood.sh: needs root" >&2; exit 1; }

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-preauth-flood.XXXXXX)
source testbed/cluster/tevra_host.sh
source testbed/cluster/preauth_flood_lib.sh
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT

flood_bed_up 60 >&2
sleep 2
baseline=$(flood_node_counts fmst)
flood_start 30
sleep 8
register_s=$(flood_restart_worker || true)
wait "$FLOOD_PID"
leak=$(flood_settle "$baseline" 30)
echo "preauth_flood_worker_register_s=$register_s"
echo "preauth_flood_fd_leak=$leak"
