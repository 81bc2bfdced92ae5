# Tevra test hosts: a test host (see ../testhost/testhost) laid out as a
# manager host, with the manager's stand-ins running inside. Source this file;
# it defines shell functions for cluster tests and the demo.
#
#   tevra_host_up NAME IP ROLE MASTER_IP   lay out and start a host
#   tevra_host_root NAME                   the host's /var/tevra, seen from outside
#   tevra_exec NAME CMD...                 run CMD inside the host
#   tevra_spawn NAME SHELL-CMD             run a daemon in the host, in the background
#   tevra_start_node NAME                  start vc-cluster in the host, in the background
#   tevra_start_node_unit NAME             start it as the stand-in service manager's unit
#   tevra_stop_node NAME [SIGNAL]          signal the host's vc-cluster (default TERM)
#   tevra_start_relay NAME                 start vc-relayd in the host, in the background
#   tevra_provision_workers MASTER W...    carry the master's bundle to each worker
#   tevra_alert_road_up M M_IP W W_IP      a master and a worker whose relay is
#                                          connected to the worker's node
#   tevra_wait_for NAME FILE TEXT [SECS]   wait until FILE (under /var/tevra) holds TEXT
#   tevra_authd NAME FUNCTION LINE...      ask the host's registration daemon to
#                                          "add" or "remove" each key-file line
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

_tevra_write_stubs() {  # STUBBIN CGROUP_NAME
  # The service manager: `service` and `systemctl` record every call in
  # testbed-state/service_calls.log and hand it to svcman, which runs units
  # the way systemd does where the node can tell:
  #   systemctl start U        starts U's program with its process in a
  #                            cgroup named U.service (as systemd places a
  #                            unit's processes) and notes its main pid;
  #   service U stop,          TERM to U's main process, then wait until it
  #   systemctl stop U         has ended; past the stop time-out (90 s, or
  #                            testbed-state/stop_timeout_sec) KILL it and log
  #                            "svcman: U stop timed out"; a unit that does
  #                            not run returns at once;
  #   systemctl --no-block stop U   TERM and return at once;
  #   systemctl is-active U    "active" (0) while U runs; vc-cluster also
  #                            counts as active while any vc-cluster runs.
  # Units: tevra-vc-clusterd (alias vc-cluster) and vc-relayd.
  cat >"$1/service" <<'SH'
#!/bin/sh
echo "service $*" >>/var/tevra/testbed-state/service_calls.log
exec "$(dirname "$0")/svcman" service "$@"
SH
  cat >"$1/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >>/var/tevra/testbed-state/service_calls.log
exec "$(dirname "$0")/svcman" systemctl "$@"
SH
  cat >"$1/svcman" <<SH
#!/bin/bash
VT_BUILD='$VT_BUILD'
CGROUP_NAME='$2'
SH
  cat >>"$1/svcman" <<'SH'
state=/var/tevra/testbed-state
calls=$state/service_calls.log
cgroot=
for d in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [[ -w $d/cgroup.procs ]] && { cgroot=$d; break; }
done
unit_name() { case $1 in vc-cluster | tevra-vc-clusterd | tevra-vc-clusterd.service) echo tevra-vc-clusterd ;;
  *) echo "${1%.service}" ;; esac; }
program() { case $1 in tevra-vc-clusterd) echo "$VT_BUILD/bin/vc-cluster" ;; vc-relayd) echo "$VT_BUILD/bin/vc-relayd" ;; esac; }
main_pid() { local p; p=$(cat "$state/units/$1.pid" 2>/dev/null) && kill -0 "$p" 2>/dev/null && echo "$p"; }
start() {
  local unit=$1 prog cg=
  main_pid "$unit" >/dev/null && return 0
  prog=$(program "$unit") || return 5
  [[ -n $prog ]] || { echo "Unit $unit.service not found." >&2; return 5; }
  mkdir -p "$state/units"
  if [[ -n $cgroot ]]; then cg=$cgroot/$CGROUP_NAME/$unit.service; mkdir -p "$cg"; fi
  UNIT_CG=$cg UNIT_PID=$state/units/$unit.pid UNIT_PROG=$prog setsid sh -c \
    '[ -n "$UNIT_CG" ] && echo $$ >"$UNIT_CG/cgroup.procs"; echo $$ >"$UNIT_PID"; exec "$UNIT_PROG"' \
    </dev/null >>"$state/$unit.out" 2>&1 &
  for _ in $(seq 100); do main_pid "$unit" >/dev/null && return 0; sleep 0.05; done
  return 1
}
stop() {  # UNIT NO_BLOCK
  local unit=$1 pid limit waited=0
  pid=$(main_pid "$unit") || return 0
  kill -TERM "$pid" 2>/dev/null
  [[ $2 == yes ]] && return 0
  limit=$(cat "$state/stop_timeout_sec" 2>/dev/null || echo 90)
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= limit * 10)); then
      echo "svcman: $unit stop timed out after ${limit}s, killing" >>"$calls"
      kill -KILL "$pid" 2>/dev/null
    fi
    sleep 0.1
    ((waited++))
  done
  rm -f "$state/units/$unit.pid"
}
tool=$1
shift
if [[ $tool == service ]]; then
  [[ $2 == stop ]] && { stop "$(unit_name "$1")" no; exit 0; }
  [[ $2 == start ]] && { start "$(unit_name "$1")"; exit; }
  exit 0
fi
no_block=no
args=()
for a in "$@"; do [[ $a == --no-block ]] && no_block=yes || args+=("$a"); done
case ${args[0]:-} in
  start) start "$(unit_name "${args[1]}")" ;;
  stop) stop "$(unit_name "${args[1]}")" "$no_block" ;;
  is-active)
    unit=$(unit_name "${args[1]}")
    if main_pid "$unit" >/dev/null || { [[ $unit == tevra-vc-clusterd ]] && pidof vc-cluster >/dev/null; }; then
      echo active
      exit 0
    fi
    echo inactive
    exit 3
    ;;
esac
SH
  chmod +x "$1/service" "$1/systemctl" "$1/svcman"
}

tevra_host_up() {  # NAME IP ROLE MASTER_IP
  local name=$1 root
  "$VT_TESTHOST" up "$name" "$2" || return 1
  root=$(tevra_host_root "$name")
  _tevra_write_layout "$root" "$3" "$4"
  _tevra_write_stubs "$(dirname "$root")/stubbin" "vt-testbed-$(basename "$(dirname "$(dirname "$root")")")-$name"
  tevra_spawn "$name" "exec '$VT_BUILD/testbed/authd_standin/vt-authd-standin' \
    --socket /var/tevra/queue/sockets/auth --keys /var/tevra/etc/client.keys \
    >/var/tevra/testbed-state/authd.log 2>&1"
  if [[ -x $VT_BUILD/testbed/wdb_standin/vt-wdb-standin ]]; then
    mkdir -p "$root/testbed-state/wdb"
    tevra_spawn "$name" "exec '$VT_BUILD/testbed/wdb_standin/vt-wdb-standin' \
      --socket /var/tevra/queue/db/wdb --dir /var/tevra/testbed-state/wdb \
      >/var/tevra/testbed-state/wdb.log 2>&1"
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

# tevra_spawn NAME SHELL-COMMAND: runs the command in its own session inside
# the host, in the background. The `exec` wrapper that waits for it outside
# gets no descriptor of the caller's: a caller reading our output (ctest, a
# command substitution) would otherwise wait as long as the daemon runs.
tevra_spawn() {
  tevra_exec "$1" setsid sh -c "$2" </dev/null >/dev/null 2>&1 &
  disown
}

tevra_start_node() {  # NAME
  tevra_spawn "$1" "exec '$VT_BUILD/bin/vc-cluster' >>/var/tevra/testbed-state/vc-cluster.out 2>&1"
}

tevra_start_node_unit() {  # NAME
  tevra_exec "$1" systemctl start tevra-vc-clusterd
}

tevra_start_relay() {  # NAME
  tevra_spawn "$1" "exec '$VT_BUILD/bin/vc-relayd' >>/var/tevra/testbed-state/vc-relayd.out 2>&1"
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

tevra_alert_road_up() {  # MASTER MASTER_IP WORKER WORKER_IP
  local log=/var/tevra/vc-cluster/logs/vc-cluster.log relay_log=/var/tevra/vc-cluster/logs/vc-relayd.log
  tevra_host_up "$1" "$2" master "" && tevra_host_up "$3" "$4" worker "$2" || return 1
  tevra_start_node "$1"
  tevra_wait_for "$1" $log "Succesfully started cluster node" 30 || return 1
  tevra_provision_workers "$1" "$3"
  tevra_start_node "$3"
  tevra_wait_for "$3" $log "Succesfully parsed AES master key." 60 || return 1
  tevra_start_relay "$3"
  tevra_wait_for "$3" $relay_log "Succesfully started relay daemon" 60 &&
    tevra_wait_for "$3" $relay_log "connection established" 60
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

tevra_authd() {  # NAME FUNCTION "ID NAME IP KEY"...: one request per line
  python3 -c '
import json, socket, struct, sys
for text in sys.argv[3:]:
    i, name, ip, key = text.split(" ")
    body = json.dumps({"arguments": {"id": i, "ip": ip, "key": key, "name": name},
                       "function": sys.argv[2]}, separators=(",", ":")).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(struct.pack("<I", len(body)) + body)
    reply = s.recv(1 << 20).decode()
    s.close()
    if not reply.startswith("{\"error\":0"):
        sys.exit("authd refused " + i + ": " + reply)
' "$(tevra_host_root "$1")/queue/sockets/auth" "$2" "${@:3}"
}
