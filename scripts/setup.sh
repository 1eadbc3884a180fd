#!/usr/bin/env bash
# Installs every Debian package needed to build, test and demo the system.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libzmq3-dev cppzmq-dev
  libhdf5-dev hdf5-tools
  librdkafka-dev libhiredis-dev libcurl4-openssl-dev
  libcbor-dev libyaml-cpp-dev libssh-dev nlohmann-json3-dev
  libca-dev libcom-dev liblz4-dev libcpp-httplib-dev hdf5-filter-plugin
  redis-server openssh-server openssh-client
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
