#!/usr/bin/env bash
# Installs everything velto needs on a fresh Debian 12/13 machine with
# Python 3.11, then builds and installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ ninja-build ccache pkg-config curl
  libcurl4-openssl-dev libssl-dev libboost-dev libzip-dev
  libopencv-dev
  redis-server
  libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu fonts-dejavu-core
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check -r requirements-dev.txt

# The package itself.  A fixed build folder and ccache keep rebuilds short;
# VELTO_TEST_MODULES adds the test-only modules (never installed).
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velto-ccache}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
$PY -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings=build-dir=build/wheel \
  --config-settings=cmake.define.VELTO_TEST_MODULES=ON \
  .
