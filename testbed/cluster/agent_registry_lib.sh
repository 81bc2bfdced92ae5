# Agents of the test bed's registry: key-file lines, registration requests,
# database rows and the waits on them, shared by the cluster tests and the
# benches of agent keys, groups and records. Source it after tevra_host.sh.
#
#   key N                       agent N's key: 64 hexadecimal digits derived from N
#   line N                      agent N's key-file line ("NNN agentN 10.a.b.c KEY")
#   authd HOST FUNCTION N...    one "add"/"remove" request per agent to HOST's
#                               registration daemon
#   keys_file HOST              HOST's client.keys, seen from outside
#   count_id HOST N             the lines of HOST's key file for agent N
#   has HOST N, lacks HOST N    exactly one line, no line for agent N
#   lines_are HOST COUNT        HOST's key file has COUNT lines
#   wait_until SECS COMMAND...  polls COMMAND every 0.2 s until it succeeds
#   wdb HOST COMMAND...         asks HOST's database daemon; prints the replies
#   agent_record N KEEPALIVE GROUP
#                               agent N's global record (JSON), key as internal_key
#   group_file HOST N           HOST's group file of agent N, seen from outside

VT_REGISTRY_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

key() { printf 'agent-key-%s' "$1" | sha256sum | cut -c1-64; }
line() { printf '%03d agent%d 10.%d.%d.%d %s' "$1" "$1" $(($1 / 65536)) $(($1 / 256 % 256)) $(($1 % 256)) "$(key "$1")"; }
authd() {
  local host=$1 fn=$2 n lines=()
  shift 2
  for n in "$@"; do lines+=("$(line "$n")"); done
  tevra_authd "$host" "$fn" "${lines[@]}"
}
keys_file() { echo "$(tevra_host_root "$1")/etc/client.keys"; }
count_id() { grep -c "^$(printf %03d "$2") " "$(keys_file "$1")"; }
has() { [[ $(count_id "$1" "$2") == 1 ]]; }
lacks() { [[ $(count_id "$1" "$2") == 0 ]]; }
lines_are() { [[ $(grep -c . "$(keys_file "$1")") == "$2" ]]; }
wait_until() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
wdb() {
  local host=$1
  shift
  python3 "$VT_REGISTRY_LIB_DIR/wdb_query.py" "$(tevra_host_root "$host")/queue/db/wdb" "$@"
}
# Fields a manager leaves empty for an agent that never connected stay null.
agent_record() {
  printf '{"id":%d,"name":"agent%d","ip":"10.%d.%d.%d","register_ip":"any","internal_key":"%s",' \
    "$1" "$1" $(($1 / 65536)) $(($1 / 256 % 256)) $(($1 % 256)) "$(key "$1")"
  printf '"os_name":"Ubuntu","os_version":"22.04","os_major":null,"os_minor":null,'
  printf '"os_platform":"ubuntu","version":"v4.1.0","manager_host":"mst","node_name":"node01",'
  printf '"date_add":1700000000,"last_keepalive":%d,"group":"%s","sync_status":"synced",' "$2" "$3"
  printf '"connection_status":"active","disconnection_time":0}'
}
group_file() { echo "$(tevra_host_root "$1")/queue/agent-groups/$(printf %03d "$2")"; }

# registry_bed_up MASTER_IP WK1_IP WK2_IP: hosts mst, wk1 and wk2 (not yet
# running their nodes), with a registration check period of 1 s.
registry_bed_up() {
  local h
  tevra_host_up mst "$1" master "" || return 1
  tevra_host_up wk1 "$2" worker "$1" || return 1
  tevra_host_up wk2 "$3" worker "$1" || return 1
  for h in mst wk1 wk2; do
    sed -i 's/"agent_registration_check_sec": [0-9]*/"agent_registration_check_sec": 1/' \
      "$(tevra_host_root $h)/vc-cluster/etc/cluster.json"
    tevra_wait_for_path $h /var/tevra/queue/db/wdb 10 || return 1
  done
}

# registry_nodes_start: the master, the workers' bundles, then the workers;
# returns once both workers hold the master key.
registry_nodes_start() {
  local log=/var/tevra/vc-cluster/logs/vc-cluster.log w
  tevra_start_node mst
  tevra_wait_for mst $log "Succesfully started cluster node" 30 || return 1
  tevra_provision_workers mst wk1 wk2 >/dev/null
  for w in wk1 wk2; do tevra_start_node $w; done
  for w in wk1 wk2; do tevra_wait_for $w $log "Succesfully parsed AES master key." 60 || return 1; done
}
