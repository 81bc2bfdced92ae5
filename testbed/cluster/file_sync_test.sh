#!/usr/bin/env bash
# Files kept the same from a master to two workers on test hosts: a shared
# configuration file edited on the master reaches both workers with the
# master's content, owner and group; a file only on a worker is left alone;
# a worker missing a listed rules file receives it whole with the owner
# table's owner and the master's mode; an existing listed file with other
# content keeps its own mode; cluster.json changed on the master is taken
# over by the workers, while one that does not parse never leaves the
# master and stops it once two passes in a row found it broken.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VT_TESTBED_DIR=$(mktemp -d /tmp/vt-file-sync-test.XXXXXX)
source "$here/tevra_host.sh"
source "$here/check.sh"
trap 'tevra_hosts_down; rm -rf "$VT_TESTBED_DIR"' EXIT
M=198.18.0.80
log=/var/tevra/vc-cluster/logs/vc-cluster.log

tevra_host_up mst $M master "" || exit 1
tevra_host_up wk1 198.18.0.81 worker $M || exit 1
tevra_host_up wk2 198.18.0.82 worker $M || exit 1
# Short periods: shared tree every 2 s, listed files every 0.05 min (3 s).
for h in mst wk1 wk2; do
  root=$(tevra_host_root $h)
  cat >"$root/vc-cluster/etc/cluster.json" <<'JSON'
{"intervals": {"agent_registration_check_sec": 10,
  "master": {"recalculate_integrity_list_min": 0.05, "sync_shared_configs_sec": 2},
  "worker": {"sync_integrity_files_min": 0.05, "sync_shared_configs_sec": 2}}}
JSON
  echo '{"/var/tevra/etc/rules/": ["local_rules.xml"], "/var/tevra/vc-cluster/etc/": ["cluster.json"]}' \
    >"$root/vc-cluster/etc/integrity_list.json"
  echo '{"local_rules.xml": {"owner": "root", "group": "tevra"}, "cluster.json": {"owner": "root", "group": "root"}}' \
    >"$root/vc-cluster/etc/owner_data.json"
done
mroot=$(tevra_host_root mst)
w1=$(tevra_host_root wk1)
w2=$(tevra_host_root wk2)

# stat_is FILE FORMAT TEXT: `stat -c FORMAT FILE` prints TEXT.
stat_is() { [[ $(stat -c "$2" "$1" 2>/dev/null) == "$3" ]]; }
same() { cmp -s "$1" "$2"; }
wait_until() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}

# The master's listed rules file, with its own mode; wk1 lacks it, wk2
# holds another content with mode 0600.
printf '<group name="master-rules">\n%s\n</group>\n' "$(seq 1 300 | tr '\n' ' ')" \
  >"$mroot/etc/rules/local_rules.xml"
chmod 0664 "$mroot/etc/rules/local_rules.xml"
rm -f "$w1/etc/rules/local_rules.xml"
echo 'worker two rules' >"$w2/etc/rules/local_rules.xml"
chmod 0600 "$w2/etc/rules/local_rules.xml"
echo 'only on wk1' >"$w1/etc/shared/default/mine.conf"

tevra_start_node mst
tevra_wait_for mst $log "Succesfully started cluster node" 30 || exit 1
tevra_provision_workers mst wk1 wk2
for w in wk1 wk2; do tevra_start_node $w; done
for w in wk1 wk2; do tevra_wait_for $w $log "Succesfully parsed AES master key." 60 || exit 1; done

# --- a shared configuration file edited on the master ---
mkdir -p "$mroot/etc/shared/web"
# Put in place whole, owner and mode included: a worker that fetched the
# file between a write and a chown would keep the old owner, since only a
# change of content is sent again.
printf '<agent_config name="edited">%s</agent_config>\n' "$(seq 1 2000 | tr '\n' ' ')" \
  >"$mroot/etc/agent.conf.new"
chown root:tevra "$mroot/etc/agent.conf.new"
chmod 0640 "$mroot/etc/agent.conf.new"
mv "$mroot/etc/agent.conf.new" "$mroot/etc/shared/default/agent.conf"
for w in wk1 wk2; do
  r=$(tevra_host_root $w)
  check "edited agent.conf reaches $w" wait_until 30 same "$mroot/etc/shared/default/agent.conf" \
    "$r/etc/shared/default/agent.conf"
  check "... with owner root and group tevra" stat_is "$r/etc/shared/default/agent.conf" %U:%G root:tevra
done
check "the file only on wk1 is untouched" bash -c "[[ \$(cat '$w1/etc/shared/default/mine.conf') == 'only on wk1' ]]"

# --- the listed rules file ---
check "wk1 receives the missing local_rules.xml in full" wait_until 40 same \
  "$mroot/etc/rules/local_rules.xml" "$w1/etc/rules/local_rules.xml"
check "... with the table's owner and group" stat_is "$w1/etc/rules/local_rules.xml" %U:%G root:tevra
check "... and the master's mode" stat_is "$w1/etc/rules/local_rules.xml" %a 664
check "wk2's own local_rules.xml gets the master's content" wait_until 40 same \
  "$mroot/etc/rules/local_rules.xml" "$w2/etc/rules/local_rules.xml"
check "... and keeps its mode" stat_is "$w2/etc/rules/local_rules.xml" %a 600

# --- cluster.json changed on the master ---
sed -i 's/"agent_registration_check_sec": 10/"agent_registration_check_sec": 11/' \
  "$mroot/vc-cluster/etc/cluster.json"
for w in wk1 wk2; do
  r=$(tevra_host_root $w)
  check "the changed cluster.json reaches $w" wait_until 40 same "$mroot/vc-cluster/etc/cluster.json" \
    "$r/vc-cluster/etc/cluster.json"
  check "... and $w reloads it" tevra_wait_for $w $log \
    "vt_cluster_state_typedef:UpdateFile:info - Succesfully updated file: /var/tevra/vc-cluster/etc/cluster.json" 10
done
# A cluster.json that does not parse, saved on the master, stays there.
printf '{"intervals": ' >"$mroot/vc-cluster/etc/cluster.json.new"
cp "$w1/vc-cluster/etc/cluster.json" "$VT_TESTBED_DIR/wk1-cluster.json"
mv "$mroot/vc-cluster/etc/cluster.json.new" "$mroot/vc-cluster/etc/cluster.json"
sleep 8
check "a broken cluster.json on the master never reaches a worker" \
  same "$VT_TESTBED_DIR/wk1-cluster.json" "$w1/vc-cluster/etc/cluster.json"
check "... and stops the master once two passes in a row found it broken" tevra_wait_for mst $log \
  "TVTClusterState:LaunchIntegrityHasher:error - Cluster data hash changed, triggering termination" 10
for h in mst wk1 wk2; do
  check "$h logs no handler missing for the file flags" \
    bash -c "! grep -q 'No handler built yet' '$(tevra_host_root $h)/vc-cluster/logs/vc-cluster.log'"
done
check_summary
