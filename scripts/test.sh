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

started=$(date +%s)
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

# "N word" for each word, from the last summary line of a log.
count() { grep -Eo "[0-9]+ $2" "$1" | tail -n 1 | cut -d' ' -f1; }

scripts/mariadb.sh start "$work/db" "$VELNORIK_TEST_DB_PORT" "$VELNORIK_TEST_DB_NAME" \
  "$VELNORIK_TEST_DB_USER" "$VELNORIK_TEST_DB_PASSWORD"

status=0
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# With pipefail each pipeline fails when the test run does, whatever tee says.
if ! ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" 2>&1 | tee "$work/ctest.log"; then
  status=1
fi
summary="unit tests: $(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$work/ctest.log" | tail -n 1 |
  awk '{print $6 - $1 " of " $6 " passed"}' || echo "none ran")"
# Under ThreadSanitizer the unit and socket tests (cache, pool, server, mail)
# are what exercises the concurrency; the black-box suite runs on the others.
# The Galera cluster tests start three nodes of their own; once per CI run.
if [ "$preset" = release ]; then export VELNORIK_TEST_CLUSTER=1; fi
if [ "$preset" != tsan ]; then
  # A base directory of this run's own: pytest prunes old ones under the
  # shared default, which another run on the machine may still be using.
  if ! /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp "$work/pytest" tests 2>&1 | tee "$work/pytest.log"; then
    status=1
  fi
  summary+=", black-box: $(count "$work/pytest.log" passed || echo 0) passed"
  summary+=" $(count "$work/pytest.log" failed || echo 0) failed"
  summary+=" $(count "$work/pytest.log" 'errors?' || echo 0) errors"
  summary+=" $(count "$work/pytest.log" skipped || echo 0) skipped"
fi
# One short fuzzing pass per target, once per CI run; a crash fails the suite.
if [ "$preset" = release ]; then
  if scripts/fuzz.sh 5; then summary+=", fuzzing: no crash"; else status=1; summary+=", fuzzing: FAILED"; fi
fi
trap - EXIT
cleanup >/dev/null
verdict=PASSED
[ "$status" -eq 0 ] || verdict=FAILED
echo "make test ($preset): $verdict - $summary - $(( $(date +%s) - started )) s"
exit $status
