#!/usr/bin/env bash
# clang-tidy over our sources (the release build's compile database) and
# clang-format over the tracked C++ files; exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-tidy-19 clang-format-19
cmake --preset release >/dev/null

status=0
# Headers are checked through the files that include them (HeaderFilterRegex).
# The allocation-counting shim is left out: it must define the C library's
# own names.
run-clang-tidy-19 -p build/release -quiet -j "${LINT_JOBS:-4}" \
  -extra-arg=-Wno-unknown-warning-option "$PWD/(platform|internal|cmd|bench)/(?!malloc_count\.cpp)" || status=1

git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-19 --dry-run -Werror || status=1

[ $status -eq 0 ] && echo "lint: clean" || echo "lint: findings above"
exit $status
