#!/usr/bin/env bash
# make bench: builds the release preset with the benchmarks, runs the view
# micro-benchmark, then bench/run.py: the server side by side with nginx, the
# repository against the mariadb client. Writes bench/README.md's figures.
#
#   BENCH_ROUNDS=3 BENCH_DURATION=4s BENCH_CAPACITY=100000 make bench
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh nginx-light wrk linux-perf
cmake --preset release -DVELNORIK_BENCH=ON >/dev/null
cmake --build --preset release
mkdir -p bin && cp build/release/cmd/app/velnorik bin/velnorik

micro=$(mktemp "${TMPDIR:-/tmp}/velnorik-micro.XXXXXX")
trap 'rm -f "$micro"' EXIT
# The repository benchmark needs the database that run.py starts; it runs there.
for b in build/release/bench/*_bench; do
  [ -x "$b" ] && [ "$(basename "$b")" != repository_bench ] || continue
  "$b" --benchmark_min_time=1 | tee -a "$micro"
done
BENCH_MICRO=$micro /usr/bin/python3 bench/run.py
