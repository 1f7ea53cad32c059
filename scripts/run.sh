#!/usr/bin/env bash
# Starts the blog locally: a private MariaDB under var/, the demo content on
# first start, a generated config/.env when there is none, then the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
config=config/.env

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

datadir=$root/var/mariadb
scripts/mariadb.sh start "$datadir" "$db_port" "$db_name" "$db_user" "$db_password"
trap '"$root/scripts/mariadb.sh" stop "$datadir"' EXIT

client=(mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$db_port" -u "$db_user" "-p$db_password"
        --default-character-set=utf8mb4 "$db_name")
if [ "$("${client[@]}" -N -e 'SELECT COUNT(*) FROM article')" = "0" ]; then
  "${client[@]}" < db/demo.sql
  echo "Loaded the demo content."
fi

echo "The blog: http://localhost:$app_port/  (administration: http://localhost:$app_port/admin)"
cd cmd/app
../../bin/velnorik
