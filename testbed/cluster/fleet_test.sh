#!/usr/bin/env bash
# A fleet on test hosts: 5,000 agents active on wk1 (VT_FLEET_AGENTS sets
# another number), each with `sync_info` rows for `fim_file` and
# `syscollector-packages` and 5 `fim_entry` rows in wk1's database, none on
# wk2. Every agent's rows reach the master's database within 90 s of the
# workers' link, and neither worker's link drops meanwhile or in the 30 s
# after.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-fleet-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/agent_registry_lib.sh"
source "$here/fleet_lib.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
agents=${VT_FLEET_AGENTS:-5000}

fleet_bed_up 198.18.0.195 198.18.0.196 198.18.0.197 "$agents" || { echo "no fleet bed"; exit 1; }
registry_nodes_start || { echo "the nodes did not start"; exit 1; }
settle_s=$(fleet_settled "$agents" 90) && echo "every agent's rows on the master after $settle_s s"
check "every agent's fim_entry rows reach the master within 90 s" test -n "$settle_s"
sleep 30
drops=$(fleet_link_drops)
echo "link drops: ${drops:-unknown}"
check "no worker's link dropped" test "$drops" == 0
check_summary
