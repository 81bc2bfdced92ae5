# Tevra test hosts: a test host (see ../testhost/testhost) laid out as a
# manager host, with the manager's stand-ins running inside. Source this file;
# it defines shell functions for cluster tests and the demo.
#
#   tevra_host_up NAME IP ROLE MASTER_IP   lay out and start a host
#   tevra_host_root NAME                   the host's /var/tevra, seen from outside
#   tevra_exec NAME CMD...                 run CMD inside the host
#   tevra_start_node NAME                  start vc-cluster in the host, in the background
#   tevra_stop_node NAME [SIGNAL]          signal the host's vc-cluster (default TERM)
#   tevra_start_relay NAME                 start vc-relayd in the host, in the background
#   tevra_provision_workers MASTER W...    carry the master's bundle to each worker
#   tevra_wait_for NAME FILE TEXT [SECS]   wait until FILE (under /var/tevra) holds TEXT
#   tevra_hosts_down                       remove every test host
#
# VT_BUILD names the build directory (default: build/default of this checkout).

VT_REPO=${VT_REPO:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VT_BUILD=${VT_BUILD:-$VT_REPO/build/default}
VT_TESTHOST=$VT_REPO/testbed/testhost/testhost

tevra_host_root() { "$VT_TESTHOST" root "$1"; }
tevra_exec() { "$VT_TESTHOST" exec "$@"; }
tevra_hosts_down() { "$VT_TESTHOST" down-all; }

_tevra_write_layout() {  # ROOT ROLE MASTER_IP
  local root=$1 role=$2 master_ip=$3
  mkdir -p "$root"/etc/shared/default "$root"/etc/rules "$root"/queue/agent-groups \
    "$root"/queue/db "$root"/queue/sockets "$root"/logs/alerts "$root"/bin \
    "$root"/testbed-state "$root"/vc-cluster/etc "$root"/vc-cluster/data "$root"/vc-cluster/logs
  cat >"$root/etc/tevra.conf" <<XML
<tevra_config>
  <global><jsonout_output>yes</jsonout_output></global>
  <vc_cluster>
    <node_type>$role</node_type>
    <client_dst_port>31000</client_dst_port>
    <master_ip>$master_ip</master_ip>
    <disabled>no</disabled>
  </vc_cluster>
</tevra_config>
XML
  # The manager's analysis process keeps the month's alert directory.
  mkdir -p "$root/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)"
  : >"$root/etc/client.keys"
  echo '<agent_config></agent_config>' >"$root/etc/shared/default/agent.conf"
  echo '<group name="local"></group>' >"$root/etc/rules/local_rules.xml"
  cat >"$root/vc-cluster/etc/cluster.json" <<'JSON'
{"intervals": {"agent_registration_check_sec": 10,
  "master": {"recalculate_integrity_list_min": 5, "sync_shared_configs_sec": 60},
  "worker": {"sync_integrity_files_min": 5, "sync_shared_configs_sec": 60}}}
JSON
  echo '{"local_rules.xml": {"owner": "root", "group": "tevra"}}' >"$root/vc-cluster/etc/owner_data.json"
  echo '{"/var/tevra/etc/rules/": ["local_rules.xml"]}' >"$root/vc-cluster/etc/integrity_list.json"
  echo '{"manager": "node", "agents": []}' >"$root/testbed-state/agents.json"
  ln -sf "$VT_BUILD/testbed/agent_tools/agent_control" "$root/bin/agent_control"
  ln -sf "$VT_BUILD/testbed/agent_tools/agent_groups" "$root/bin/agent_groups"
}

_tevra_write_stubs() {  # STUBBIN
  # The service manager: records every call; `systemctl is-active vc-cluster`
  # answers from the host's processes.
  cat >"$1/service" <<'SH'
#!/bin/sh
echo "service $*" >>/var/tevra/testbed-state/service_calls.log
SH
  cat >"$1/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >>/var/tevra/testbed-state/service_calls.log
if [ "$1" = is-active ]; then pidof vc-cluster >/dev/null && { echo active; exit 0; }; echo inactive; exit 3; fi
SH
  chmod +x "$1/service" "$1/systemctl"
}

tevra_host_up() {  # NAME IP ROLE MASTER_IP
  local name=$1 root
  "$VT_TESTHOST" up "$name" "$2" || return 1
  root=$(tevra_host_root "$name")
  _tevra_write_layout "$root" "$3" "$4"
  _tevra_write_stubs "$(dirname "$root")/stubbin"
  tevra_exec "$name" setsid sh -c "exec '$VT_BUILD/testbed/authd_standin/vt-authd-standin' \
    --socket /var/tevra/queue/sockets/auth --keys /var/tevra/etc/client.keys \
    >/var/tevra/testbed-state/authd.log 2>&1" </dev/null &
  disown
  if [[ -x $VT_BUILD/testbed/wdb_standin/vt-wdb-standin ]]; then
    mkdir -p "$root/testbed-state/wdb"
    tevra_exec "$name" setsid sh -c "exec '$VT_BUILD/testbed/wdb_standin/vt-wdb-standin' \
      --socket /var/tevra/queue/db/wdb --dir /var/tevra/testbed-state/wdb \
      >/var/tevra/testbed-state/wdb.log 2>&1" </dev/null &
    disown
  fi
  tevra_wait_for_path "$name" /var/tevra/queue/sockets/auth 10
}

tevra_wait_for_path() {  # NAME PATH SECS
  local root i
  root=$(tevra_host_root "$1")
  for ((i = 0; i < ${3:-10} * 20; i++)); do
    [[ -e $root${2#/var/tevra} ]] && return 0
    sleep 0.05
  done
  echo "tevra_wait_for_path: $2 did not appear on $1" >&2
  return 1
}

tevra_start_node() {  # NAME
  tevra_exec "$1" setsid sh -c "exec '$VT_BUILD/bin/vc-cluster' \
    >>/var/tevra/testbed-state/vc-cluster.out 2>&1" </dev/null &
  disown
}

tevra_start_relay() {  # NAME
  tevra_exec "$1" setsid sh -c "exec '$VT_BUILD/bin/vc-relayd' \
    >>/var/tevra/testbed-state/vc-relayd.out 2>&1" </dev/null &
  disown
}

tevra_provision_workers() {  # MASTER WORKER...
  local master=$1 w
  shift
  tevra_exec "$master" "$VT_REPO/packaging/vc-cluster-provision" export /var/tevra/bundle.tar
  for w in "$@"; do
    cp "$(tevra_host_root "$master")/bundle.tar" "$(tevra_host_root "$w")/bundle.tar"
    tevra_exec "$w" "$VT_REPO/packaging/vc-cluster-provision" import /var/tevra/bundle.tar
  done
}

tevra_stop_node() {  # NAME [SIGNAL]
  tevra_exec "$1" sh -c "kill -${2:-TERM} \$(pidof vc-cluster)"
}

tevra_wait_for() {  # NAME FILE TEXT [SECS]
  local root i file
  root=$(tevra_host_root "$1")
  file=$root${2#/var/tevra}
  for ((i = 0; i < ${4:-20} * 10; i++)); do
    grep -qF -- "$3" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tevra_wait_for: '$3' not in $2 on $1 after ${4:-20}s" >&2
  return 1
}
