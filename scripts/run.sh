#!/usr/bin/env bash
# Starts the blog locally: a private MariaDB under var/, the demo content on
# first start, a generated config/.env when there is none, then the server
# with its request log on standard output. Ctrl-C or SIGTERM stops the server
# gracefully and then the database; the status is the server's.
#
# VELNORIK_CONFIG and VELNORIK_VAR move the configuration file and the
# directory of the database and the lock elsewhere (default config/.env, var);
# VELNORIK_BIN names another server binary (default bin/velnorik).
# One blog runs per var directory: a second start says where the first one
# serves and leaves it alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
config=$(realpath -m "${VELNORIK_CONFIG:-config/.env}")
var=$(realpath -m "${VELNORIK_VAR:-var}")
server_binary=$(realpath -m "${VELNORIK_BIN:-bin/velnorik}")
mkdir -p "$var"

# Held for as long as this script runs; children do not inherit it, so a
# database left behind by a killed script does not count as a running blog.
exec 9>"$var/run.lock"
if ! flock -n 9; then
  echo "The blog is already running: $(cat "$var/run.info" 2>/dev/null || echo "started from $var")." >&2
  echo "Stop it first (Ctrl-C in its terminal); nothing was started or stopped." >&2
  exit 1
fi

random_secret() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20; }

if [ ! -f "$config" ]; then
  admin_password=$(random_secret)
  sed -e "s/^DB_PASSWORD=__GENERATED__$/DB_PASSWORD=$(random_secret)/" \
      -e "s/^ADMIN_PASSWORD=__GENERATED__$/ADMIN_PASSWORD=$admin_password/" \
      config/.env.example > "$config"
  chmod 600 "$config"
  echo "Wrote $config. Administration: user admin, password $admin_password (shown only now)."
fi

setting() { sed -n "s/^$1=//p" "$config" | tail -n 1; }
db_port=$(setting DB_PORT)
db_name=$(setting DB_NAME)
db_user=$(setting DB_USER)
db_password=$(setting DB_PASSWORD)
app_port=$(setting APP_PORT)

datadir=$var/mariadb
scripts/mariadb.sh start "$datadir" "$db_port" "$db_name" "$db_user" "$db_password" 9>&-
trap '"$root/scripts/mariadb.sh" stop "$datadir" 9>&-; rm -f "$var/run.info" "$var/run.env"' EXIT

client=(mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$db_port" -u "$db_user" "-p$db_password"
        --default-character-set=utf8mb4 "$db_name")
if [ "$("${client[@]}" -N -e 'SELECT COUNT(*) FROM article')" = "0" ]; then
  "${client[@]}" < db/demo.sql
  echo "Loaded the demo content."
fi

# The request log goes to standard output unless the configuration says otherwise.
(umask 077; cat "$config" > "$var/run.env")
grep -q '^ACCESS_LOG=' "$config" || echo "ACCESS_LOG=stdout" >> "$var/run.env"

url="http://localhost:$app_port/"
echo "The blog: $url  (administration: ${url}admin)"
cd cmd/app
# A process group of its own, so that Ctrl-C reaches the server once, through
# the trap below, and not a second time from the terminal.
set -m
"$server_binary" -config "$var/run.env" 9>&- &
server=$!
set +m
echo "$url, pid $server, run by pid $$" > "$var/run.info"
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$server" && status=0 || status=$?
  # wait also returns when a trapped signal arrives; the server may still run.
  kill -0 "$server" 2>/dev/null || break
done
exit "$status"
