#!/usr/bin/env bash
# Rotates the logs with the shipped logrotate file while alerts flow, and
# counts the relay's log lines afterwards. Test hosts: a master and a worker
# whose relay forwards alerts to it. An analysis stand-in opens one relay
# connection per alert, and each connection gives three relay log lines
# (connection established, receiver initializing, connection lost), so the
# number of each kind across the current and rotated logs must equal the
# number of connections. `logrotate -f` runs several times meanwhile, with
# the file's paths moved to the worker's directory.
#
# The test fails when any line is missing or duplicated, when a log holds
# bytes that are not log lines, or when the relay does not write to the new
# log after the last rotation. It prints the line counts it saw.
set -euo pipefail
build=$(realpath "${1:?build directory}")
repo=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) != 0 ]]; then
  echo "logrotate_test: skipped: needs root (test hosts)"
  exit 0
fi
command -v logrotate >/dev/null || { echo "logrotate_test: logrotate missing (scripts/install-deps)"; exit 1; }

VT_TESTBED_DIR=$(mktemp -d /tmp/vt-logrotate.XXXXXX)
export VT_TESTBED_DIR VT_BUILD=$build VT_REPO=$repo
source "$repo/testbed/cluster/tevra_host.sh"
trap 'tevra_hosts_down >/dev/null 2>&1; rm -rf "$VT_TESTBED_DIR"' EXIT
connections=1500
rotations=5

tevra_alert_road_up mst 198.18.0.110 wk1 198.18.0.111

wroot=$(tevra_host_root wk1)
logs=$wroot/vc-cluster/logs
alerts=$(tevra_host_root mst)/logs/alerts/$(date +%Y)/$(LC_ALL=C date +%b)/tevra-alerts-$(date +%d).json
conf=$VT_TESTBED_DIR/logrotate.conf
sed "s#/var/tevra/#$wroot/#" "$repo/packaging/logrotate/vc-cluster" >"$conf"

# The stand-in writes one alert per connection, paced (at least 3 s in all),
# while the main thread forces a rotation every 0.4 s.
python3 - "$wroot/vc-cluster/data/relay_socket" "$connections" "$rotations" \
  "$conf" "$VT_TESTBED_DIR/logrotate.state" <<'PY'
import socket, subprocess, sys, threading, time
path, count, rotations, conf, state = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def writer():
    for i in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.sendall(b'--json_data:{"rule":{"id":"logrotate"},"seq":%d}\n' % i)
        s.close()
        time.sleep(0.002)
t = threading.Thread(target=writer)
t.start()
for _ in range(rotations):
    time.sleep(0.4)
    subprocess.run(["logrotate", "-f", "--state", state, conf], check=True)
t.join()
PY

# Every alert reaches the master: the alerts did flow through the relay.
for _ in $(seq 300); do
  [[ $(grep -c '"rule":{"id":"logrotate"}' "$alerts" 2>/dev/null || true) -ge $connections ]] && break
  sleep 0.1
done
# The relay logs a connection's end once it has read it.
sleep 1

failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
all_lines() { zcat -f "$logs"/vc-relayd.log*; }
ls -l "$logs"
check "all $connections alerts reached the master" \
  test "$(grep -c '"rule":{"id":"logrotate"}' "$alerts")" = "$connections"
check "$rotations rotations kept, the older ones compressed" \
  test -f "$logs/vc-relayd.log.1" -a -f "$logs/vc-relayd.log.$rotations.gz"
check "the node's log is rotated too" test -f "$logs/vc-cluster.log.1"
check "every byte of every relay log belongs to a log line" \
  test "$(all_lines | grep -avc '^\[[0-9]\{4\}-[0-9-]* [0-9:]*\]   0 ' || true)" = 0
check "the relay writes to the new log after the last rotation" \
  grep -qF "Unix socket connection established" "$logs/vc-relayd.log"
for text in "Unix socket connection established" "StartEventReceiver: Initializing..." \
  "lost connection to socket client"; do
  seen=$(all_lines | grep -acF "$text" || true)
  echo "     '$text': $seen lines for $connections connections"
  check "every '$text' line kept once" test "$seen" = "$connections"
done
exit $((failures > 0))
