#!/usr/bin/env bash
# Chaos on a master and three workers on test hosts, then convergence.
#
# While a steady alert stream flows into every worker's relay (each alert
# names its worker and carries a sequence number) and the registry, files,
# groups and inventory change (agents added and removed on random nodes,
# shared and listed files edited on the master, groups changed in the
# master's database, inventory rows changed on the workers), a seeded
# schedule of faults runs for --duration seconds: SIGKILL and SIGTERM of a
# random node and its restart, a worker's link cut at its veth and restored,
# SIGSTOP/SIGCONT of a node, a database daemon restarted. A last round
# restarts each worker with SIGTERM (its inventory scan runs at start).
# Then the faults and the changes stop and, within --quiet-limit seconds,
# every worker must equal the master: key file, groups (database and group
# files), shared tree, listed files and the replicated inventory tables.
# Every alert written must be in the master's alert file once and in order
# per worker, except those lost in flight by a kill (chaos_lib.py classify).
#
# Inventory tables are checked by the master every 30 s, each at most once a
# minute, and written once rows stopped coming for 15 s; a check that got
# no answer (the worker was killed, or had not yet read its databases after
# a start) keeps the table locked for 5 minutes. So their convergence is
# bounded by those times, not by cluster.json: each kind's time is printed.
#
# Prints the seed first, the fault log, and name=value figures:
#   chaos_converge_s             last fault's end to every node equal
#   chaos_alerts_lost            lost beyond what a kill took in flight
#   chaos_alerts_in_flight_lost  lost in flight by a killed node
# Options: --seed N (default: random), --duration S (default 180),
#          --quiet-limit S (default 480), --rate ALERTS_PER_S (default 20).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seed=$(( $(od -An -N2 -tu2 /dev/urandom) ))
duration=180
quiet_limit=480
rate=20
while [[ $# -gt 0 ]]; do
  case $1 in
    --seed) seed=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --quiet-limit) quiet_limit=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) echo "chaos_test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
echo "chaos seed=$seed duration=${duration}s"

export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-chaos-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
source "$here/agent_registry_lib.sh"
state=$VT_TESTBED_DIR/chaos
mkdir -p "$state"
bg_pids=()
cleanup() {
  local p
  touch "$state/stop"
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # VT_CHAOS_KEEP=1 keeps the run's notes, each host's logs and key file and
  # the master's alert files in $VT_TESTBED_DIR/chaos for a look afterwards.
  if [[ -n ${VT_CHAOS_KEEP:-} ]]; then
    for h in "${nodes[@]}"; do
      mkdir -p "$state/$h"
      cp -r "$(tevra_host_root $h)"/{vc-cluster/logs,etc/client.keys,testbed-state,logs/alerts} "$state/$h/" 2>/dev/null
    done
  fi
  tevra_hosts_down
  [[ -n ${VT_CHAOS_KEEP:-} ]] || rm -rf "$VT_TESTBED_DIR"
}
trap cleanup EXIT
log=/var/tevra/vc-cluster/logs/vc-cluster.log
M=198.18.0.160
workers=(wk1 wk2 wk3)
nodes=(mst "${workers[@]}")
T0=1765000000
lib="python3 -B $here/chaos_lib.py"
now() { date +%s.%N; }
say() { printf '%7.1f  %s\n' "$(echo "$(now) - $start_time" | bc)" "$*"; }

# --- the bed: short periods, agents 1..10 (groups) and 901..903 (inventory,
# each served by one worker) on every node ---
tevra_host_up mst $M master "" || exit 1
for i in 1 2 3; do tevra_host_up wk$i 198.18.0.16$i worker $M || exit 1; done
for h in "${nodes[@]}"; do
  root=$(tevra_host_root $h)
  cat >"$root/vc-cluster/etc/cluster.json" <<'JSON'
{"intervals": {"agent_registration_check_sec": 1,
  "master": {"recalculate_integrity_list_min": 0.05, "sync_shared_configs_sec": 2},
  "worker": {"sync_integrity_files_min": 0.05, "sync_shared_configs_sec": 2}}}
JSON
  echo '{"/var/tevra/etc/rules/": ["local_rules.xml", "chaos_rules.xml"]}' \
    >"$root/vc-cluster/etc/integrity_list.json"
  echo '{"local_rules.xml": {"owner": "root", "group": "tevra"}, "chaos_rules.xml": {"owner": "root", "group": "tevra"}}' \
    >"$root/vc-cluster/etc/owner_data.json"
  echo '<group name="chaos"></group>' >"$root/etc/rules/chaos_rules.xml"
  for n in $(seq 1 10) 901 902 903; do line "$n"; echo; done >"$(keys_file $h)"
  tevra_wait_for_path $h /var/tevra/queue/db/wdb 10 || exit 1
  for n in $(seq 1 10); do echo "global update-agent-data $(agent_record $n $T0 default)"; done |
    wdb $h - >/dev/null || exit 1
done
fim_row() {  # AGENT PATH SIZE
  echo "agent $1 sql INSERT OR REPLACE INTO fim_entry (full_path, file, type, date, changes, size, perm, uid, gid, md5, sha1, uname) VALUES ('$2', '$2', 'file', $T0, 1, $3, 'rw-r--r--', '0', '0', 'md5-$3', 'sha1-$3', 'root');"
}
# The agents active on a worker (agent_control's list): its inventory agent
# and every agent registered on it during the run, as an agent connects to
# the node it registered with. The reconciliation after each link offers the
# master those of them it lacks.
write_active() {  # WORKER
  local i=${1#wk} n sep= list
  list="{\"id\": \"90$i\", \"name\": \"agent90$i\", \"ip\": \"10.0.3.$i\", \"state\": \"Active\", \"groups\": [\"default\"]}"
  for n in $(sort -u "$state/active_$1" 2>/dev/null); do
    list+=", {\"id\": \"$n\", \"name\": \"agent$n\", \"ip\": \"10.0.0.$n\", \"state\": \"Active\", \"groups\": [\"default\"]}"
  done
  echo "{\"manager\": \"$1\", \"agents\": [$list]}" >"$(tevra_host_root $1)/testbed-state/agents.json.tmp"
  mv "$(tevra_host_root $1)/testbed-state/agents.json.tmp" "$(tevra_host_root $1)/testbed-state/agents.json"
}
for i in 1 2 3; do
  a=90$i
  write_active wk$i
  {
    echo "agent $a sql INSERT INTO sync_info (component, last_attempt, last_completion, n_attempts, n_completions, last_manager_checksum, last_agent_checksum) VALUES ('fim_file', $T0, $T0, 1, 1, '', '');"
    for n in 1 2 3; do fim_row $a "/etc/app$n.conf" $((100 * n)); done
  } | wdb wk$i - >/dev/null || { echo "could not fill wk$i's database"; exit 1; }
done

tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 || exit 1
tevra_provision_workers mst "${workers[@]}" >/dev/null
for w in "${workers[@]}"; do tevra_start_node $w; done
for w in "${workers[@]}"; do
  tevra_wait_for $w $log "Succesfully parsed AES master key." 60 || exit 1
  tevra_start_relay $w
done
for w in "${workers[@]}"; do
  tevra_wait_for $w /var/tevra/vc-cluster/logs/vc-relayd.log "connection established" 60 || exit 1
done

# --- node handling ---
in_host() { tevra_exec "$1" sh -c "$2" >/dev/null 2>&1; }
running() { tevra_exec "$1" pidof "$2" >/dev/null 2>&1; }
wait_gone() {  # HOST PROGRAM SECS: 0 once no PROGRAM runs in HOST
  local i
  for ((i = 0; i < $3 * 10; i++)); do running "$1" "$2" || return 0; sleep 0.1; done
  return 1
}
start_node() {  # HOST: the node, and on a worker its relay once the old one has gone
  tevra_start_node "$1"
  [[ $1 == mst ]] && return 0
  if ! wait_gone "$1" vc-relayd 15; then
    say "NOTE: $1's relay still runs 15 s after its node ended; killed"
    in_host "$1" 'kill -9 $(pidof vc-relayd)'
    wait_gone "$1" vc-relayd 5
  fi
  start_relay "$1"
}
start_relay() {  # WORKER: returns once the relay runs (at most 5 s)
  local i
  tevra_start_relay "$1"
  for ((i = 0; i < 50; i++)); do running "$1" vc-relayd && return 0; sleep 0.1; done
}
# The service manager's part: a worker whose node runs and whose relay has
# ended (it ends with its node connection, or after 20 failed dials) gets
# its relay started again.
supervise_relays() {
  local w
  for w in "${workers[@]}"; do
    if running $w vc-cluster && ! running $w vc-relayd; then
      say "relay of $w not running; started"
      start_relay $w
    fi
  done
}
veth() { echo "v$(realpath -m "$VT_TESTBED_DIR" | md5sum | cut -c1-6)$1"; }
wdb_restart() {  # HOST
  in_host "$1" 'kill -9 $(pidof vt-wdb-standin)'
  wait_gone "$1" vt-wdb-standin 5
  tevra_spawn "$1" "exec '$VT_BUILD/testbed/wdb_standin/vt-wdb-standin' \
    --socket /var/tevra/queue/db/wdb --dir /var/tevra/testbed-state/wdb \
    >>/var/tevra/testbed-state/wdb.log 2>&1"
  sleep 0.5
}
# rand N: sets r to a number in 0..N-1, the next of the caller's sequence
# (a generator of its own: bash seeds $RANDOM afresh in every subshell, so a
# seed would not give the same schedule again). Call it outside $(...).
rand() {
  rng=$(((rng * 1103515245 + 12345) % 2147483648))
  r=$(((rng / 65536) % $1))
}
note_fault() { printf '%s\t%s\t%s\t%s\n' "$1" "$(now)" "$2" "$3" >>"$state/faults.tsv"; }

# One fault: apply, hold, restore; noted with its start and the time the
# node, link or daemon was back.
one_fault() {  # KIND HOST HOLD_SECS
  local kind=$1 h=$2 hold=$3 t
  t=$(now)
  case $kind in
    kill9)
      say "fault: kill -9 $h's node, restart after ${hold}s"
      in_host $h 'kill -9 $(pidof vc-cluster)'
      wait_gone $h vc-cluster 10
      sleep "$hold"
      start_node $h
      ;;
    term)
      say "fault: kill -TERM $h's node, restart after ${hold}s"
      in_host $h 'kill -TERM $(pidof vc-cluster)'
      if ! wait_gone $h vc-cluster 60; then
        say "NOTE: $h's node still runs 60 s after SIGTERM; killed"
        in_host $h 'kill -9 $(pidof vc-cluster)'
        wait_gone $h vc-cluster 5
      fi
      sleep "$hold"
      start_node $h
      ;;
    link)
      say "fault: $h's link cut (veth $(veth $h) down) for ${hold}s"
      ip link set "$(veth $h)" down
      sleep "$hold"
      ip link set "$(veth $h)" up
      ;;
    stop)
      say "fault: SIGSTOP $h's node for ${hold}s"
      in_host $h 'kill -STOP $(pidof vc-cluster)'
      sleep "$hold"
      in_host $h 'kill -CONT $(pidof vc-cluster)'
      ;;
    db)
      say "fault: $h's database daemon restarted"
      wdb_restart $h
      ;;
  esac
  note_fault "$t" "$kind" "$h"
  supervise_relays
}

fault_loop() {  # until the deadline
  local rng=$seed r kinds=(kill9 term link stop db) kind h
  while (($(date +%s) < deadline)); do
    rand 4 && sleep $((2 + r))
    rand 5 && kind=${kinds[r]}
    if [[ $kind == link ]]; then rand 3 && h=${workers[r]}; else rand 4 && h=${nodes[r]}; fi
    case $kind in
      kill9 | term) rand 8 && one_fault $kind $h $((1 + r)) ;;
      link) rand 14 && one_fault link $h $((2 + r)) ;;
      stop) rand 9 && one_fault stop $h $((2 + r)) ;;
      db) one_fault db $h 0 ;;
    esac
  done
}

# --- changes: the registry, groups, files, inventory ---
groups_names=(web db dmz edge lab "o'brien")
change_loop() {  # until the deadline
  local rng=$((seed + 7919)) r op n h g a k=0 f
  while (($(date +%s) < deadline)); do
    rand 7 && sleep 0.$((3 + r))
    ((k++))
    rand 6 && op=$r
    case $op in
      0 | 1)  # an agent 100..139 added where absent, removed where present
        rand 40 && n=$((100 + r))
        rand 4 && h=${nodes[r]}
        if has $h $n; then f=remove; else f=add; fi
        if lacks $h $n || [[ $f == remove ]]; then
          if authd $h $f $n 2>/dev/null; then
            echo "$(now) $f $n $h" >>"$state/registry.log"
            if [[ $h != mst && $f == add ]]; then echo $n >>"$state/active_$h" && write_active $h; fi
          fi
        fi
        ;;
      2)  # a group changed in the master's database
        rand 10 && n=$((1 + r))
        rand ${#groups_names[@]} && g=${groups_names[r]}
        if wdb mst "global sql UPDATE agent SET \"group\" = '${g//\'/\'\'}' WHERE id = $n;" >/dev/null 2>&1; then
          echo "$n $(now) $g" >>"$state/groups_changed"
        else
          echo "$(now) group change of agent $n refused by the master's database" >>"$state/refused.log"
        fi
        ;;
      3)  # a shared file created or edited on the master
        rand 5 && g=${groups_names[r]}
        rand 2 && ((r == 0)) && g=default
        mkdir -p "$mroot/etc/shared/$g"
        rand 400
        printf '<agent_config name="%s-%d">%s</agent_config>\n' "$g" "$k" "$(seq 1 $((1 + r)) | tr '\n' ' ')" \
          >"$mroot/etc/shared/$g/agent.conf.tmp" && mv "$mroot/etc/shared/$g/agent.conf.tmp" "$mroot/etc/shared/$g/agent.conf"
        ;;
      4)  # a listed file edited on the master
        rand 2 && f=local_rules.xml && ((r == 0)) && f=chaos_rules.xml
        rand 3000
        printf '<group name="rules-%d">\n%s\n</group>\n' "$k" "$(seq 1 $((1 + r)) | tr '\n' ' ')" \
          >"$mroot/etc/rules/$f.tmp" && mv "$mroot/etc/rules/$f.tmp" "$mroot/etc/rules/$f"
        ;;
      5)  # an inventory row added or changed on the worker serving the agent
        rand 3 && a=$((1 + r))
        rand 20
        {
          fim_row 90$a "/chaos/file$r" "$k"
          echo "agent 90$a sql UPDATE sync_info SET last_completion = $((T0 + k)) WHERE component = 'fim_file';"
        } | wdb wk$a - >/dev/null 2>&1
        ;;
    esac
  done
}

# --- the run ---
mroot=$(tevra_host_root mst)
alert_file=$mroot/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
start_time=$(now)
deadline=$(($(date +%s) + duration))
: >"$state/faults.tsv"
for w in "${workers[@]}"; do
  $lib writer "$(tevra_host_root $w)/vc-cluster/data/relay_socket" $w "$rate" "$state/written_$w" "$state/stop" &
  bg_pids+=($!)
done
change_loop &
bg_pids+=($!)
change_pid=$!
fault_loop
wait "$change_pid"
# The last round: every worker restarted with SIGTERM.
for w in "${workers[@]}"; do one_fault term $w 1; done
last_fault=$(now)
touch "$state/stop"
say "faults and changes stopped; waiting for every node to equal the master (at most ${quiet_limit}s)"

# --- convergence ---
roots=()
for w in "${workers[@]}"; do roots+=("$(tevra_host_root $w)"); done
converged=0
diffs=
declare -A equal_since  # kind -> seconds after the last fault from which it stayed equal
kinds=(keys groups shared listed inventory)
while (($(echo "$(now) - $last_fault < $quiet_limit" | bc))); do
  diffs=$($lib compare "$state" "$mroot" "${roots[@]}")
  for kind in "${kinds[@]}"; do
    if [[ $(jq ".$kind | length" <<<"$diffs") == 0 ]]; then
      [[ -n ${equal_since[$kind]:-} ]] || equal_since[$kind]=$(echo "$(now) - $last_fault" | bc)
    else
      unset "equal_since[$kind]"
    fi
  done
  if [[ $(jq '[to_entries[] | select(.key != "keys_left_out") | .value | length] | add' <<<"$diffs") == 0 ]]; then
    converged=1
    break
  fi
  supervise_relays
  sleep 1
done
converge_s=$(echo "$(now) - $last_fault" | bc)
echo "--- fault log (seconds from start: kind, node, end) ---"
awk -F'\t' -v s="$start_time" '{printf "%7.1f %-6s %-4s back at %.1f\n", $1 - s, $3, $4, $2 - s}' "$state/faults.tsv"
echo "--- changes: $(cat "$state/registry.log" 2>/dev/null | grep -c .) registrations/removals, $(cat "$state/groups_changed" 2>/dev/null | grep -c .) group changes ---"
$lib unkept-groups "$state" "$mroot"
jq -r 'if .keys_left_out then "key lines that differ only for agents removed around a kill (allowed): \(.keys_left_out | join(" "))" else empty end' <<<"$diffs"
if ((converged)); then
  printf 'chaos_converge_s=%.1f\n' "$converge_s"
else
  echo "NOT CONVERGED after ${quiet_limit}s; differences:"
  jq . <<<"$diffs"
fi
for kind in "${kinds[@]}"; do printf '%s equal from %.1f s\n' "$kind" "${equal_since[$kind]:-nan}"; done
# The longest sync period of the bed's cluster.json, in whole seconds.
longest=$(jq '.intervals | [.agent_registration_check_sec, .master.sync_shared_configs_sec,
  .worker.sync_shared_configs_sec, .master.recalculate_integrity_list_min * 60,
  .worker.sync_integrity_files_min * 60] | max | floor' "$mroot/vc-cluster/etc/cluster.json")
echo "converge target (2 x longest cluster.json period + 30 s): $((2 * longest + 30)) s"

# --- alerts: wait until each worker's last written alert arrived (or 60 s
# without progress), then match ---
last_seqs() { for w in "${workers[@]}"; do tail -1 "$state/written_$w" | cut -d' ' -f1; done; }
size=-1
for ((i = 0; i < 60; i++)); do
  all=1
  for w in "${workers[@]}"; do
    s=$(tail -1 "$state/written_$w" | cut -d' ' -f1)
    grep -qF "\"chaos_w\":\"$w\",\"chaos_seq\":$s," "$alert_file" || all=0
  done
  ((all)) && break
  new=$(stat -c %s "$alert_file")
  [[ $new == "$size" ]] && ((i > 20)) && break
  size=$new
  sleep 1
done
$lib alerts "$state" "$alert_file" "${workers[@]}"
alerts_ok=$?

check "every node equals the master after the chaos" test $converged = 1
check "no alert lost beyond a kill's, none twice, none out of order" test $alerts_ok = 0
# The changes must have reached the master, or equality says little.
check "agents were registered and removed during the run" test -s "$state/registry.log"
master_has_chaos_rows() {
  local rows
  rows=$(wdb mst "agent 901 sql SELECT full_path FROM fim_entry;" "agent 902 sql SELECT full_path FROM fim_entry;" \
    "agent 903 sql SELECT full_path FROM fim_entry;") && [[ $rows == */chaos/* ]]
}
check "the master holds inventory rows changed on the workers" master_has_chaos_rows
check "shared files were edited on the master during the run" grep -rqs 'agent_config name=' "$mroot/etc/shared/"
# Agents whose last registry change the master does not show: informative
# only (an agent removed on one node while another that still held it was
# cut off comes back with that node's reconciliation).
awk '{last[$3] = $2} END {for (n in last) print n, last[n]}' "$state/registry.log" 2>/dev/null | sort -n |
  while read -r n f; do
    if [[ $f == add ]] && lacks mst "$n"; then echo "note: agent $n last added, absent on the master"; fi
    if [[ $f == remove ]] && ! lacks mst "$n"; then echo "note: agent $n last removed, present on the master"; fi
  done
echo "seed=$seed"
check_summary
