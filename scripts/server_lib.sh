# Helpers shared by the scripts that run private MariaDB servers (mariadb.sh,
# galera.sh); sourced, not run. They expect start_timeout to be set.

# True while the process exists and is not a zombie waiting to be reaped.
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# The pid in the pid file $1 when that process was started with the option $2,
# or nothing: a stale pid file may name an unrelated process that reused the number.
pid_from_file() {
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$2 "; then
    echo "$pid"
  fi
}

# await_server PID WHO LOGFILE LATE CHECK...: waits until CHECK succeeds while
# the server PID runs. When the server dies, or start_timeout seconds pass
# (then the server is killed), says "WHO exited while starting" or "WHO LATE
# within Ns" with the end of LOGFILE, and exits 1.
await_server() {
  local pid=$1 who=$2 logfile=$3 late=$4
  shift 4
  local waited=0
  until "$@"; do
    if ! alive "$pid"; then
      echo "$who exited while starting; last lines of $logfile:" >&2
      tail -n 30 "$logfile" >&2
      exit 1
    fi
    if [ "$waited" -ge $((start_timeout * 5)) ]; then
      echo "$who $late within ${start_timeout}s; last lines of $logfile:" >&2
      tail -n 30 "$logfile" >&2
      kill "$pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
  done
}
