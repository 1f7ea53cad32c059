#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a while
# over its seed corpus under tests/fuzz/corpus/<target>.
#   scripts/fuzz.sh [SECONDS]   (default 60 per target; make test uses a few)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d "${TMPDIR:-/tmp}/velnorik-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for fuzzer in $(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort); do
  name=$(basename "$fuzzer")
  seeds=tests/fuzz/corpus/$name
  mkdir -p "$work/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" $( [ -d "$seeds" ] && echo "$seeds" ) \
      >"$work/$name.log" 2>&1; then
    echo "$name failed:"; tail -n 40 "$work/$name.log"; status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" | tr '\n' ' '; echo
  fi
done
exit $status
