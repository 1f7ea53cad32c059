#!/usr/bin/env bash
# A private MariaDB server for development and tests, never the system one:
# it reads no option files, listens on 127.0.0.1 only and keeps its socket,
# pid file and log inside its own data directory.
#
#   scripts/mariadb.sh start DATADIR PORT DBNAME USER PASSWORD
#   scripts/mariadb.sh stop DATADIR
#   scripts/mariadb.sh provision SOCKET DBNAME USER PASSWORD
#
# start is idempotent: on an existing DATADIR it reuses the data (and a server
# that is already running there), makes sure the database and the user exist
# with that password and applies db/schema.sql when tables are missing.
# provision does that last step alone on a server already running elsewhere
# (a cluster node), reached as the administrator over its socket.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
start_timeout=${MARIADB_START_TIMEOUT:-60}
stop_timeout=${MARIADB_STOP_TIMEOUT:-60}
# shellcheck source=scripts/server_lib.sh
source "$root/scripts/server_lib.sh"

die() { echo "mariadb.sh: $*" >&2; exit 1; }

usage() {
  echo "usage: $0 start DATADIR PORT DBNAME USER PASSWORD" >&2
  echo "       $0 stop DATADIR" >&2
  echo "       $0 provision SOCKET DBNAME USER PASSWORD" >&2
  exit 2
}

# The administrator account that mariadb-install-db creates for the system
# user running it, reached over the private socket (unix_socket auth).
admin_user=$(id -un)
server_user=()
if [ "$(id -u)" -eq 0 ]; then server_user=(--user=root); fi

set_paths() {
  datadir=$(realpath -m "$1")
  socket=$datadir/mariadb.sock
  pidfile=$datadir/mariadb.pid
  logfile=$datadir/mariadb.log
  # Temporary tables of its own: in a shared /tmp, servers of other process
  # namespaces with the same pid would take each other's files.
  tmpdir=$datadir/tmp
  private_tmp=(--tmpdir="$tmpdir" --ignore-db-dirs=tmp)
}

# The pid of the server running on this data directory, or nothing.
running_pid() { pid_from_file "$pidfile" "--datadir=$datadir"; }

admin() { mariadb --no-defaults --socket="$socket" --user="$admin_user" --batch --skip-column-names "$@"; }
answers() { admin -e 'SELECT 1' >/dev/null 2>&1; }

sql_string() {
  local escaped=${1//\\/\\\\}
  printf "'%s'" "${escaped//\'/\\\'}"
}

install_data() {
  echo "mariadb.sh: initialising $datadir"
  mariadb-install-db --no-defaults --datadir="$datadir" "${private_tmp[@]}" "${server_user[@]}" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$admin_user" \
    --skip-test-db >"$datadir/install.log" 2>&1 ||
    { tail -n 30 "$datadir/install.log" >&2; die "mariadb-install-db failed"; }
}

launch() {
  local port=$1
  mariadbd --no-defaults --datadir="$datadir" --socket="$socket" --pid-file="$pidfile" \
    --log-error="$logfile" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve "${private_tmp[@]}" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    "${server_user[@]}" </dev/null >>"$logfile" 2>&1 &
  await_server $! "mariadb.sh: the server" "$logfile" "did not answer" answers
}

provision() {
  local dbname=$1 user=$2 password=$3
  local pw account_local account_loopback
  pw=$(sql_string "$password")
  account_local="$(sql_string "$user")@'localhost'"
  account_loopback="$(sql_string "$user")@'127.0.0.1'"
  # ALL on *.* so that tests can make databases of their own; the server is
  # private and listens on loopback only.
  admin <<SQL
CREATE DATABASE IF NOT EXISTS \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS $account_local IDENTIFIED BY $pw;
CREATE USER IF NOT EXISTS $account_loopback IDENTIFIED BY $pw;
ALTER USER $account_local IDENTIFIED BY $pw;
ALTER USER $account_loopback IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON *.* TO $account_local, $account_loopback;
SQL
  local tables
  tables=$(admin -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$dbname' AND table_name IN ('article', 'tag', 'article_tag')")
  if [ "$tables" -lt 3 ]; then
    admin "$dbname" <"$root/db/schema.sql" || die "applying db/schema.sql to $dbname failed"
    echo "mariadb.sh: applied db/schema.sql to $dbname"
  fi
}

check_names() {
  local dbname=$1 user=$2
  [[ "$dbname" =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "database name may hold only letters, digits and _, not '$dbname'"
  [[ "$user" =~ ^[A-Za-z0-9_]{1,80}$ ]] || die "user name may hold only letters, digits and _, not '$user'"
}

start() {
  [ $# -eq 5 ] || usage
  set_paths "$1"
  local port=$2 dbname=$3 user=$4 password=$5
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "port must be a number from 1 to 65535, not '$port'"
  check_names "$dbname" "$user"
  command -v mariadbd >/dev/null || PATH=$PATH:/usr/sbin
  command -v mariadbd >/dev/null || die "mariadbd not found (install mariadb-server)"

  mkdir -p "$datadir" "$tmpdir"
  if [ ! -d "$datadir/mysql" ]; then install_data; fi
  if [ -n "$(running_pid)" ]; then
    echo "mariadb.sh: already running on $datadir (pid $(running_pid))"
  else
    launch "$port"
    echo "mariadb.sh: started on 127.0.0.1:$port (pid $(cat "$pidfile"), data $datadir)"
  fi
  provision "$dbname" "$user" "$password"
}

stop() {
  [ $# -eq 1 ] || usage
  set_paths "$1"
  local pid
  pid=$(running_pid)
  if [ -z "$pid" ]; then
    echo "mariadb.sh: not running on $datadir"
    return 0
  fi
  kill -TERM "$pid"
  local waited=0
  while alive "$pid"; do
    if [ "$waited" -ge $((stop_timeout * 5)) ]; then
      echo "mariadb.sh: pid $pid did not stop within ${stop_timeout}s; last lines of $logfile:" >&2
      tail -n 30 "$logfile" >&2
      exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
  done
  echo "mariadb.sh: stopped (pid $pid)"
}

provision_only() {
  [ $# -eq 4 ] || usage
  socket=$1
  check_names "$2" "$3"
  provision "$2" "$3" "$4"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  provision) shift; provision_only "$@" ;;
  *) usage ;;
esac
