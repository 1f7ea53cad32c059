#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages.
# Idempotent and silent when everything is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libpugixml-dev libmariadb-dev libsystemd-dev libssl-dev libicu-dev libfmt-dev libstemmer-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client galera-4 rsync nginx
  python3 python3-pytest python3-aiosmtpd python3-pymysql python3-prometheus-client python3-feedparser openssl ca-certificates
  chromium nodejs
  libjs-highlight.js
  clang-19 libclang-rt-19-dev
  slowhttptest
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node images may bundle npm inside their nodejs package.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
# A package's own service must not start: every server we need runs privately.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
