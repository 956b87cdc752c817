#!/usr/bin/env bash
# Installs what building and testing need, on Debian. As root it runs apt-get itself;
# otherwise it prints the one command to run and fails.
set -euo pipefail

packages=(make g++ clang libclang-rt-14-dev lld llvm cmake pkg-config libgtest-dev libgmock-dev libunicorn-dev libcli11-dev nlohmann-json3-dev uefitool-cli
          qemu-system-x86 gdb sigrok-cli jq valgrind)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
