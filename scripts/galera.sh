#!/usr/bin/env bash
# A private MariaDB Galera cluster of three nodes on 127.0.0.1, for trying
# several blog instances and for tests. Each node keeps its configuration,
# socket, pid file and log in DIR/nodeN and its data in DIR/nodeN/data.
#
#   scripts/galera.sh start DIR BASEPORT DBNAME USER PASSWORD
#   scripts/galera.sh start-node DIR N       (re)start node N into the running cluster
#   scripts/galera.sh pid DIR N              the pid of node N, or nothing
#   scripts/galera.sh status DIR
#   scripts/galera.sh stop DIR
#
# Node N (1 to 3) serves clients on BASEPORT+N-1 and uses BASEPORT+10+N-1 for
# replication, BASEPORT+20+N-1 for incremental and BASEPORT+30+N-1 for full
# state transfers (rsync). start bootstraps the cluster from the node that may
# safely do it, starts the joiners one after another, each once the one before
# is synced, and provisions the database, the user and db/schema.sql once
# through scripts/mariadb.sh. A node that was killed recovers its position
# first, so it catches up by incremental transfer.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
start_timeout=${GALERA_START_TIMEOUT:-120}
stop_timeout=${GALERA_STOP_TIMEOUT:-60}
# shellcheck source=scripts/server_lib.sh
source "$root/scripts/server_lib.sh"
nodes=(1 2 3)

die() { echo "galera.sh: $*" >&2; exit 1; }

usage() {
  sed -n 's/^#   //p' "$0" | sed 's/^/usage: /' >&2
  exit 2
}

command -v mariadbd >/dev/null || PATH=$PATH:/usr/sbin
provider=/usr/lib/galera/libgalera_smm.so

# rsync's daemon drops to "nobody" when it starts as root, and that user could
# not write the joiner's files; as root the servers run as mysql instead.
server_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then server_user=mysql; fi
as_server() { if [ "$server_user" = "$(id -un)" ]; then "$@"; else runuser -u "$server_user" -- "$@"; fi; }

set_dir() {
  cluster=$(realpath -m "$1")
  [ -z "${2:-}" ] && return 0
  node=$2
  [[ "$node" =~ ^[1-3]$ ]] || die "node must be 1, 2 or 3, not '$node'"
  nodedir=$cluster/node$node
  datadir=$nodedir/data
  socket=$nodedir/mariadb.sock
  pidfile=$nodedir/mariadb.pid
  logfile=$nodedir/mariadb.log
  config=$nodedir/my.cnf
  tmpdir=$nodedir/tmp
}

admin() { mariadb --no-defaults --socket="$socket" --user=root --batch --skip-column-names "$@"; }

# The pid of node $node's server, or nothing.
running_pid() { pid_from_file "$pidfile" "--defaults-file=$config"; }

node_state() { admin -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2; }
synced() { [ "$(node_state)" = Synced ]; }

write_config() {
  local base=$1 port=$(($1 + node - 1)) repl=$(($1 + 10 + node - 1))
  local ist=$(($1 + 20 + node - 1)) sst=$(($1 + 30 + node - 1))
  local members
  members=$(for n in "${nodes[@]}"; do printf '127.0.0.1:%d,' $((base + 10 + n - 1)); done)
  cat >"$config" <<CNF
# Written by scripts/galera.sh; the node reads no other option file.
[mariadbd]
datadir=$datadir
socket=$socket
pid-file=$pidfile
log-error=$logfile
# Temporary tables of its own, never in a /tmp shared with other servers.
tmpdir=$tmpdir
port=$port
bind-address=127.0.0.1
skip-name-resolve
user=$server_user
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
innodb_buffer_pool_size=64M
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=velnorik
wsrep_cluster_address=gcomm://${members%,}
wsrep_node_name=node$node
wsrep_node_address=127.0.0.1:$repl
wsrep_node_incoming_address=127.0.0.1:$port
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$sst
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$repl;ist.recv_addr=127.0.0.1:$ist;gcache.size=128M"
CNF
  echo "$base" >"$cluster/baseport"
}

# The seqno in the node's saved state, -1 when it stopped uncleanly.
saved_seqno() { sed -n 's/^seqno:[[:space:]]*//p' "$datadir/grastate.dat" 2>/dev/null || echo -1; }

# After a crash the saved state holds no position; the server reads it from
# its own logs, so that the node asks for an incremental transfer.
recovered_position() {
  [ -f "$datadir/grastate.dat" ] && [ "$(saved_seqno)" = "-1" ] || return 0
  local log=$nodedir/recover.log
  as_server mariadbd --defaults-file="$config" --wsrep-recover --disable-log-error 2>"$log" >/dev/null ||
    { tail -n 20 "$log" >&2; die "node $node: position recovery failed"; }
  grep -a 'WSREP: Recovered position:' "$log" | sed 's/.*Recovered position:[[:space:]]*//' | tail -n 1
}

launch() {
  local bootstrap=$1 position args=()
  [ -n "$(running_pid)" ] && { echo "galera.sh: node $node already running (pid $(running_pid))"; return 0; }
  rm -f "$socket"
  position=$(recovered_position)
  [ -n "$position" ] && args+=(--wsrep-start-position="$position")
  [ "$bootstrap" = yes ] && args+=(--wsrep-new-cluster)
  as_server mariadbd --defaults-file="$config" "${args[@]}" </dev/null >>"$logfile" 2>&1 &
  await_server $! "galera.sh: node $node" "$logfile" "was not synced" synced
  echo "galera.sh: node $node synced on 127.0.0.1:$(sed -n 's/^port=//p' "$config") (pid $(running_pid))"
}

prepare_node() {
  local base=$1
  mkdir -p "$datadir" "$tmpdir"
  write_config "$base"
  chown -R "$server_user" "$nodedir"
  as_server test -w "$datadir" || die "$server_user cannot write $datadir; every folder above it must be open to it"
}

# The node that may found the cluster: the one marked safe, else (all of them
# crashed) the one that recovers the furthest position, else node 1.
bootstrap_node() {
  local n best=1 best_seqno=-2 seqno
  for n in "${nodes[@]}"; do
    set_dir "$cluster" "$n"
    if grep -q '^safe_to_bootstrap:[[:space:]]*1' "$datadir/grastate.dat" 2>/dev/null; then echo "$n"; return; fi
  done
  for n in "${nodes[@]}"; do
    set_dir "$cluster" "$n"
    [ -f "$datadir/grastate.dat" ] || continue
    seqno=$(recovered_position | sed 's/.*://')
    [ -n "$seqno" ] || seqno=$(saved_seqno)
    if [ "$seqno" -gt "$best_seqno" ]; then best=$n; best_seqno=$seqno; fi
  done
  set_dir "$cluster" "$best"
  [ -f "$datadir/grastate.dat" ] && sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$datadir/grastate.dat"
  echo "$best"
}

any_running() {
  local n
  for n in "${nodes[@]}"; do
    set_dir "$cluster" "$n"
    [ -n "$(running_pid)" ] && return 0
  done
  return 1
}

start() {
  [ $# -eq 5 ] || usage
  set_dir "$1"
  local base=$2 dbname=$3 user=$4 password=$5 n first
  [[ "$base" =~ ^[0-9]+$ ]] && [ "$base" -ge 1 ] && [ "$base" -le 65500 ] || die "base port must be a number from 1 to 65500, not '$base'"
  [ -f "$provider" ] || die "$provider not found (install galera-4)"
  command -v rsync >/dev/null || die "rsync not found (install rsync)"
  mkdir -p "$cluster"
  chmod 755 "$cluster"
  for n in "${nodes[@]}"; do set_dir "$cluster" "$n"; prepare_node "$base"; done

  set_dir "$cluster" 1
  if [ ! -d "$datadir/mysql" ] && [ ! -f "$datadir/grastate.dat" ]; then
    mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$tmpdir" --user="$server_user" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
      --skip-test-db >"$nodedir/install.log" 2>&1 ||
      { tail -n 30 "$nodedir/install.log" >&2; die "mariadb-install-db failed"; }
  fi
  if any_running; then
    first=
  else
    first=$(bootstrap_node)
    set_dir "$cluster" "$first"
    launch yes
  fi
  for n in "${nodes[@]}"; do
    [ "$n" = "$first" ] && continue
    set_dir "$cluster" "$n"
    launch no
  done
  set_dir "$cluster" 1
  "$root/scripts/mariadb.sh" provision "$socket" "$dbname" "$user" "$password"
}

start_node() {
  [ $# -eq 2 ] || usage
  set_dir "$1" "$2"
  [ -f "$cluster/baseport" ] || die "no cluster in $cluster"
  prepare_node "$(cat "$cluster/baseport")"
  launch no
}

pid() {
  [ $# -eq 2 ] || usage
  set_dir "$1" "$2"
  running_pid
}

status() {
  [ $# -eq 1 ] || usage
  set_dir "$1"
  local n pid down=0
  for n in "${nodes[@]}"; do
    set_dir "$cluster" "$n"
    pid=$(running_pid)
    if [ -z "$pid" ]; then
      echo "node $n: stopped"
      down=1
      continue
    fi
    echo "node $n: pid $pid, 127.0.0.1:$(sed -n 's/^port=//p' "$config"), $(node_state)," \
      "cluster size $(admin -e "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null | cut -f2)"
  done
  return $down
}

stop_node() {
  local pid waited=0
  pid=$(running_pid)
  [ -z "$pid" ] && return 0
  kill -TERM "$pid"
  while alive "$pid"; do
    if [ "$waited" -ge $((stop_timeout * 5)) ]; then
      echo "galera.sh: node $node (pid $pid) did not stop within ${stop_timeout}s" >&2
      exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
  done
  echo "galera.sh: node $node stopped (pid $pid)"
}

# The joiners first, so that node 1 stops last and may found the cluster again.
stop() {
  [ $# -eq 1 ] || usage
  set_dir "$1"
  local n
  for n in 3 2 1; do
    set_dir "$cluster" "$n"
    stop_node
  done
}

case "${1:-}" in
  start) shift; start "$@" ;;
  start-node) shift; start_node "$@" ;;
  pid) shift; pid "$@" ;;
  status) shift; status "$@" ;;
  stop) shift; stop "$@" ;;
  *) usage ;;
esac
