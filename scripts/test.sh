#!/usr/bin/env bash
# Builds one preset, starts a throwaway MariaDB, runs every unit and black-box
# test against it, stops what it started and exits with the result.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
root=$PWD

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

work=$(mktemp -d "${TMPDIR:-/tmp}/velnorik-test.XXXXXX")
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export VELNORIK_TEST_DB_HOST=127.0.0.1
export VELNORIK_TEST_DB_PORT=$(free_port)
export VELNORIK_TEST_DB_NAME=velnorik_test
export VELNORIK_TEST_DB_USER=velnorik
export VELNORIK_TEST_DB_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VELNORIK_BIN=$root/build/$preset/cmd/app/velnorik
export VELNORIK_ROOT=$root
export VELNORIK_PRESET=$preset

cleanup() {
  scripts/mariadb.sh stop "$work/db" || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/mariadb.sh start "$work/db" "$VELNORIK_TEST_DB_PORT" "$VELNORIK_TEST_DB_NAME" \
  "$VELNORIK_TEST_DB_USER" "$VELNORIK_TEST_DB_PASSWORD"

status=0
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" || status=1
# Under ThreadSanitizer the unit and socket tests (cache, pool, server, mail)
# are what exercises the concurrency; the black-box suite runs on the others.
# The Galera cluster tests start three nodes of their own; once per CI run.
if [ "$preset" = release ]; then export VELNORIK_TEST_CLUSTER=1; fi
if [ "$preset" != tsan ]; then
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests || status=1
fi
# One short fuzzing pass per target, once per CI run; a crash fails the suite.
if [ "$preset" = release ]; then
  scripts/fuzz.sh 5 || status=1
fi
exit $status
