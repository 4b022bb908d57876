#!/usr/bin/env bash
# Installs the Debian 12 packages that cpair builds and tests with (as root, or through sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake libball1.5-dev libball1.5-data qtbase5-dev libboost-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libfmt-dev toulbar2 python3 \
  gemmi-dev tao-pegtl-dev zlib1g-dev nlohmann-json3-dev python3-simtk \
  pybind11-dev python3-pybind11 python3-dev python3-numpy python3-matplotlib python3-pytest \
  libopenmpi-dev openmpi-bin libmimalloc-dev chromium > /dev/null
# The 3D viewer that report pages embed (npm package 3dmol, pinned by package-lock.json). The
# machine's own node and npm serve where they exist; Debian's npm conflicts with a nodejs from
# elsewhere, so it is installed only where there is none.
if ! command -v npm > /dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends npm > /dev/null
fi
(cd "$(dirname "$0")/.." && npm ci --no-audit --no-fund --loglevel=error > /dev/null)
