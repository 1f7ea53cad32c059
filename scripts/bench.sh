#!/usr/bin/env bash
# make bench: builds the release preset with the benchmarks, runs the
# micro-benchmarks, then the server side by side with nginx (bench/run.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh nginx-light wrk
cmake --preset release -DVELNORIK_BENCH=ON >/dev/null
cmake --build --preset release
for b in build/release/bench/*_bench; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.5
done
/usr/bin/python3 bench/run.py
