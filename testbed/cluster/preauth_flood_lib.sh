# Pieces of the pre-authentication flood, shared by preauth_flood_test.sh and
# bench/preauth_flood.sh. Source it after tevra_host.sh.
#
#   flood_bed_up BASE        a master (descriptor limit 1,024), a provisioned
#                            worker and a bare flooding host, at BASE.10/.11/.12
#                            of 198.18.0.0/24; sets FLOOD_M, FLOOD_W, FLOOD_F
#   flood_node_counts HOST   "descriptors threads" of the host's vc-cluster
#   flood_start SECS [COUNT] 2,000 (COUNT) idle connections from the flooding
#                            host to the master's cluster port for SECS seconds,
#                            in the background (FLOOD_PID)
#   flood_restart_worker     stops and starts the worker's node; prints the
#                            seconds until the master logs it connected again,
#                            or "timeout" after 60 s
#   flood_settle BASELINE SECS  waits until the master's counts are at most
#                            BASELINE ("descriptors threads"); prints the
#                            descriptors above the baseline at the end
FLOOD_LOG=/var/tevra/vc-cluster/logs/vc-cluster.log

_flood_count() {  # HOST TEXT: lines of HOST's node log holding TEXT
  local n
  n=$(grep -cF -- "$2" "$(tevra_host_root "$1")${FLOOD_LOG#/var/tevra}" 2>/dev/null)
  echo "${n:-0}"
}

flood_start_node_limited() {  # HOST: start vc-cluster with the default systemd limit
  tevra_spawn "$1" "ulimit -n 1024 && exec '$VT_BUILD/bin/vc-cluster' \
    >>/var/tevra/testbed-state/vc-cluster.out 2>&1"
}

flood_bed_up() {  # BASE
  FLOOD_M=198.18.0.$(($1 + 0))
  FLOOD_W=198.18.0.$(($1 + 1))
  FLOOD_F=198.18.0.$(($1 + 2))
  tevra_host_up fmst "$FLOOD_M" master "" || return 1
  tevra_host_up fwk1 "$FLOOD_W" worker "$FLOOD_M" || return 1
  "$VT_TESTHOST" up fflood "$FLOOD_F" || return 1
  flood_start_node_limited fmst
  tevra_wait_for fmst $FLOOD_LOG "Succesfully started cluster node" 30 || return 1
  tevra_provision_workers fmst fwk1
  tevra_start_node fwk1
  tevra_wait_for fwk1 $FLOOD_LOG "Succesfully parsed AES master key." 60 || return 1
  tevra_wait_for fmst $FLOOD_LOG "ip $FLOOD_W connected." 30
}

flood_node_counts() {  # HOST
  tevra_exec "$1" sh -c 'p=$(pidof vc-cluster) && echo "$(ls /proc/$p/fd | wc -l) $(ls /proc/$p/task | wc -l)"'
}

flood_start() {  # SECS [COUNT]
  tevra_exec fflood python3 "$VT_REPO/testbed/cluster/idle_flood.py" --host "$FLOOD_M" \
    --port 31000 --count "${2:-2000}" --secs "$1" >"$VT_TESTBED_DIR/flood.out" 2>&1 &
  FLOOD_PID=$!
}

flood_restart_worker() {
  local before start i
  before=$(_flood_count fmst "ip $FLOOD_W connected.")
  tevra_stop_node fwk1
  for ((i = 0; i < 200; i++)); do
    tevra_exec fwk1 pidof vc-cluster >/dev/null || break
    sleep 0.1
  done
  start=$(date +%s.%N)
  tevra_start_node fwk1
  for ((i = 0; i < 600; i++)); do
    if (($(_flood_count fmst "ip $FLOOD_W connected.") > before)); then
      awk -v now="$(date +%s.%N)" -v start="$start" 'BEGIN { printf "%.1f\n", now - start }'
      return 0
    fi
    sleep 0.1
  done
  echo timeout
  return 1
}

flood_settle() {  # BASELINE SECS
  local base_fd=${1% *} base_th=${1#* } i fd th
  for ((i = 0; i < $2 * 2; i++)); do
    read -r fd th <<<"$(flood_node_counts fmst)"
    ((fd <= base_fd && th <= base_th)) && break
    sleep 0.5
  done
  echo $((fd > base_fd ? fd - base_fd : 0))
}
