# The same road built from rsyslog, as a user would build it instead of the
# cluster add-on: three rsyslogd processes with their own configuration in
# a scratch directory.
#   input   imptcp on a Unix socket  -> omfwd over mutual TLS
#   relay   imtcp (ossl, TLS)        -> omfwd over mutual TLS
#   writer  imtcp (ossl, TLS)        -> omfile, a daily file, raw lines
# TLS 1.2 with ECDHE-RSA-AES256-GCM-SHA384 only, as the cluster link
# negotiates; every peer is checked by certificate name both ways.
#
# Sourced by the side-by-side benchmark after tevra_host.sh:
#   rsyslog_road_up INPUT_HOST RELAY_HOST RELAY_IP WRITER_HOST WRITER_IP DIR
# starts the three in those test hosts and sets rsyslog_socket (the input's
# socket) and rsyslog_alerts (today's file); DIR must be seen alike inside
# and outside the hosts (not under /var/tevra).

rsyslog_install() {
  if ! command -v rsyslogd >/dev/null || [[ ! -e /usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q rsyslog rsyslog-openssl >/dev/null
  fi
}

# _rsyslog_certs DIR: a CA and one RSA pair per process, named rs-<role>.
_rsyslog_certs() {
  local dir=$1 role
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rs-ca \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  for role in input relay writer; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=rs-$role" \
      -keyout "$dir/$role.key" -out "$dir/$role.csr" 2>/dev/null
    printf 'subjectAltName=DNS:rs-%s\n' "$role" >"$dir/$role.ext"
    openssl x509 -req -in "$dir/$role.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 2 -extfile "$dir/$role.ext" -out "$dir/$role.pem" 2>/dev/null
  done
}

# _rsyslog_global DIR ROLE: the global part, with ROLE's certificate.
_rsyslog_global() {
  local dir=$1 role=$2
  cat <<CONF
global(workDirectory="$dir/$role.work" maxMessageSize="64k"
       defaultNetstreamDriver="ossl"
       defaultNetstreamDriverCAFile="$dir/ca.pem"
       defaultNetstreamDriverCertFile="$dir/$role.pem"
       defaultNetstreamDriverKeyFile="$dir/$role.key")
CONF
}

# TLS settings of every sender and listener (OpenSSL configuration commands).
_rsyslog_tls='gnutlsPriorityString="MinProtocol=TLSv1.2\nMaxProtocol=TLSv1.2\nCipherString=ECDHE-RSA-AES256-GCM-SHA384"'

# _rsyslog_forward NEXT_IP PORT PEER: an action that sends every line on.
_rsyslog_forward() {
  cat <<CONF
action(type="omfwd" target="$1" port="$2" protocol="tcp" template="raw"
       streamDriver="ossl" streamDriverMode="1" streamDriverAuthMode="x509/name"
       streamDriverPermittedPeers="$3" $_rsyslog_tls
       queue.type="LinkedList" queue.size="100000" action.resumeRetryCount="-1")
CONF
}

# _rsyslog_listen PORT PEER: a TLS listener that accepts only PEER.
_rsyslog_listen() {
  cat <<CONF
module(load="imtcp" streamDriver.name="ossl" streamDriver.mode="1"
       streamDriver.authMode="x509/name" permittedPeer=["$2"] $_rsyslog_tls)
input(type="imtcp" port="$1")
CONF
}

_rsyslog_raw_template='template(name="raw" type="string" string="%rawmsg%\n")'

rsyslog_road_up() {
  local input_host=$1 relay_host=$2 relay_ip=$3 writer_host=$4 writer_ip=$5 dir=$6 role
  mkdir -p "$dir/out"
  _rsyslog_certs "$dir"
  for role in input relay writer; do mkdir -p "$dir/$role.work"; done
  {
    _rsyslog_global "$dir" input
    echo "$_rsyslog_raw_template"
    echo 'module(load="imptcp")'
    echo "input(type=\"imptcp\" path=\"$dir/input.sock\" unlink=\"on\")"
    _rsyslog_forward "$relay_ip" 6514 rs-relay
  } >"$dir/input.conf"
  {
    _rsyslog_global "$dir" relay
    echo "$_rsyslog_raw_template"
    _rsyslog_listen 6514 rs-input
    _rsyslog_forward "$writer_ip" 6514 rs-writer
  } >"$dir/relay.conf"
  {
    _rsyslog_global "$dir" writer
    echo "$_rsyslog_raw_template"
    echo 'template(name="daily" type="string" string="'"$dir"'/out/alerts-%$year%-%$month%-%$day%.log")'
    _rsyslog_listen 6514 rs-relay
    echo 'action(type="omfile" dynaFile="daily" template="raw" asyncWriting="on" flushOnTXEnd="on" ioBufferSize="256k")'
  } >"$dir/writer.conf"
  tevra_spawn "$writer_host" "exec rsyslogd -n -f '$dir/writer.conf' -i '$dir/writer.pid' >'$dir/writer.log' 2>&1"
  tevra_spawn "$relay_host" "exec rsyslogd -n -f '$dir/relay.conf' -i '$dir/relay.pid' >'$dir/relay.log' 2>&1"
  tevra_spawn "$input_host" "exec rsyslogd -n -f '$dir/input.conf' -i '$dir/input.pid' >'$dir/input.log' 2>&1"
  rsyslog_socket=$dir/input.sock
  rsyslog_alerts=$dir/out/alerts-$(date +%Y-%m-%d).log
  touch "$rsyslog_alerts"  # the follower reads from its end
  local i
  for ((i = 0; i < 100; i++)); do [[ -S $rsyslog_socket ]] && return 0; sleep 0.1; done
  echo "rsyslog_road_up: the input socket never appeared; see $dir/*.log" >&2
  return 1
}

rsyslog_road_down() {  # INPUT_HOST RELAY_HOST WRITER_HOST
  local host
  for host in "$@"; do tevra_exec "$host" pkill -x rsyslogd; done
  return 0
}
