#!/usr/bin/env bash
# Installs every package the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++ cmake ninja-build pkg-config make ca-certificates \
  libboost1.81-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libfmt-dev \
  zlib1g-dev libbrotli-dev libzstd-dev libssl-dev libnghttp2-dev \
  libgtest-dev libgmock-dev media-types \
  curl nghttp2-client openssl
