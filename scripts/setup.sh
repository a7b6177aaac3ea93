#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
# cmark-gfm and python3 check the Markdown files; systemd brings systemd-analyze, with which a
# test checks the service unit (nothing is started).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libssl-dev libabsl-dev zlib1g-dev libmhash-dev
          libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev iproute2 binutils
          clang-format ccache lld cmark-gfm python3 systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
