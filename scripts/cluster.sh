#!/usr/bin/env bash
# The blog as several instances on one machine: a three-node Galera cluster
# (scripts/galera.sh), one blog instance per node, each preferring its own
# node and falling back to the others, and nginx in front of them on one port.
# Everything listens on 127.0.0.1 and keeps its files under var/cluster.
#
#   scripts/cluster.sh start|stop|status
#
# Ports: CLUSTER_PORT (8090) is nginx, the instances listen on the ports after
# it, the nodes on CLUSTER_DB_PORT (3310) and the ports after it (see
# galera.sh). CLUSTER_INSTANCES (3) instances, from 1 to 3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/var/cluster
port=${CLUSTER_PORT:-8090}
db_port=${CLUSTER_DB_PORT:-3310}
instances=${CLUSTER_INSTANCES:-3}
db_name=velnorik
db_user=velnorik

die() { echo "cluster.sh: $*" >&2; exit 1; }
[[ "$instances" =~ ^[1-3]$ ]] || die "CLUSTER_INSTANCES must be 1, 2 or 3, not '$instances'"

random_secret() { head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20; }
# shellcheck source=scripts/server_lib.sh
source "$root/scripts/server_lib.sh"

# The pid in pidfile when it names a live process whose command line holds marker.
pid_of() {
  local pidfile=$1 marker=$2 pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  if alive "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$marker"; then echo "$pid"; fi
}

wait_listening() {
  local what=$1 listen_port=$2 pid=$3 waited=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$listen_port") 2>/dev/null; do
    alive "$pid" || die "$what exited while starting; see its log under $dir"
    [ "$waited" -lt 300 ] || die "$what did not listen on $listen_port within 60s"
    sleep 0.2
    waited=$((waited + 1))
  done
}

# The DB_HOST of instance k: its own node first, then the others in turn.
node_list() {
  local k=$1 i list=
  for i in 0 1 2; do list+="127.0.0.1:$((db_port + (k - 1 + i) % 3)),"; done
  echo "${list%,}"
}

instance_config() {
  local k=$1
  sed -e "s/^APP_PORT=.*/APP_PORT=$((port + k))/" \
      -e "s/^DB_HOST=.*/DB_HOST=$(node_list "$k")/" \
      -e "s/^DB_PORT=.*/DB_PORT=$db_port/" \
      -e "s/^DB_NAME=.*/DB_NAME=$db_name/" \
      -e "s/^DB_USER=.*/DB_USER=$db_user/" \
      -e "s/^DB_PASSWORD=.*/DB_PASSWORD=$db_password/" \
      -e "s/^ADMIN_PASSWORD=.*/ADMIN_PASSWORD=$admin_password/" \
      config/.env.example >"$dir/instance$k.env"
  chmod 600 "$dir/instance$k.env"
}

start_instance() {
  local k=$1 pid
  pid=$(pid_of "$dir/instance$k.pid" "instance$k.env")
  if [ -n "$pid" ]; then echo "cluster.sh: instance $k already running (pid $pid)"; return; fi
  instance_config "$k"
  (cd cmd/app && exec ../../bin/velnorik -config "$dir/instance$k.env" </dev/null >>"$dir/instance$k.log" 2>&1) &
  pid=$!
  echo "$pid" >"$dir/instance$k.pid"
  wait_listening "instance $k" $((port + k)) "$pid"
  echo "cluster.sh: instance $k on 127.0.0.1:$((port + k)) prefers node 127.0.0.1:$((db_port + k - 1)) (pid $pid)"
}

write_nginx_config() {
  local k servers=
  for k in $(seq 1 "$instances"); do servers+="    server 127.0.0.1:$((port + k)) max_fails=1 fail_timeout=5s;"$'\n'; done
  mkdir -p "$dir/nginx/tmp"
  cat >"$dir/nginx/nginx.conf" <<CONF
# Written by scripts/cluster.sh.
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $dir/nginx/tmp/uwsgi;
  scgi_temp_path $dir/nginx/tmp/scgi;
  client_max_body_size 4m;
  upstream blog {
$servers    keepalive 64;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://blog;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # The blog compares Origin with Host to refuse cross-site admin posts.
      proxy_set_header Host \$http_host;
      # A request that failed on one instance before it was sent goes to the
      # next; a POST is never sent twice.
      proxy_next_upstream error timeout;
    }
  }
}
CONF
}

start_nginx() {
  local pid
  pid=$(pid_of "$dir/nginx/nginx.pid" "$dir/nginx/nginx.conf")
  if [ -n "$pid" ]; then echo "cluster.sh: nginx already running (pid $pid)"; return; fi
  command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
  command -v nginx >/dev/null || die "nginx not found (install nginx)"
  write_nginx_config
  nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log"
  local waited=0
  until pid=$(pid_of "$dir/nginx/nginx.pid" "$dir/nginx/nginx.conf") && [ -n "$pid" ]; do
    [ "$waited" -lt 100 ] || die "nginx did not start; see $dir/nginx/error.log"
    sleep 0.2
    waited=$((waited + 1))
  done
  wait_listening nginx "$port" "$pid"
  echo "cluster.sh: nginx on 127.0.0.1:$port in front of $instances instances (pid $pid)"
}

start() {
  [ -x bin/velnorik ] || die "bin/velnorik is missing (make build, or make cluster)"
  mkdir -p "$dir"
  if [ ! -f "$dir/secrets" ]; then
    printf 'db_password=%s\nadmin_password=%s\n' "$(random_secret)" "$(random_secret)" >"$dir/secrets"
    chmod 600 "$dir/secrets"
    echo "cluster.sh: administration: user admin, password $(sed -n 's/^admin_password=//p' "$dir/secrets") (shown only now)"
  fi
  db_password=$(sed -n 's/^db_password=//p' "$dir/secrets")
  admin_password=$(sed -n 's/^admin_password=//p' "$dir/secrets")

  scripts/galera.sh start "$dir/db" "$db_port" "$db_name" "$db_user" "$db_password"
  local client=(mariadb --no-defaults --socket="$dir/db/node1/mariadb.sock" --user=root
                --default-character-set=utf8mb4 "$db_name")
  if [ "$("${client[@]}" -N -e 'SELECT COUNT(*) FROM article')" = "0" ]; then
    "${client[@]}" <db/demo.sql
    echo "cluster.sh: loaded the demo content"
  fi
  local k
  for k in $(seq 1 "$instances"); do start_instance "$k"; done
  start_nginx
  echo "cluster.sh: the blog: http://127.0.0.1:$port/"
}

stop_pid() {
  local what=$1 pid=$2 waited=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid"
  while alive "$pid"; do
    [ "$waited" -lt 150 ] || die "$what (pid $pid) did not stop within 30s"
    sleep 0.2
    waited=$((waited + 1))
  done
  echo "cluster.sh: $what stopped (pid $pid)"
}

stop() {
  local k
  stop_pid nginx "$(pid_of "$dir/nginx/nginx.pid" "$dir/nginx/nginx.conf")"
  for k in 1 2 3; do stop_pid "instance $k" "$(pid_of "$dir/instance$k.pid" "instance$k.env")"; done
  [ -d "$dir/db" ] && scripts/galera.sh stop "$dir/db"
  return 0
}

status() {
  local k pid down=0
  scripts/galera.sh status "$dir/db" || down=1
  for k in $(seq 1 "$instances"); do
    pid=$(pid_of "$dir/instance$k.pid" "instance$k.env")
    if [ -n "$pid" ]; then echo "instance $k: pid $pid, 127.0.0.1:$((port + k))"; else echo "instance $k: stopped"; down=1; fi
  done
  pid=$(pid_of "$dir/nginx/nginx.pid" "$dir/nginx/nginx.conf")
  if [ -n "$pid" ]; then echo "nginx: pid $pid, http://127.0.0.1:$port/"; else echo "nginx: stopped"; down=1; fi
  return $down
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
