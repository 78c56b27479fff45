#!/usr/bin/env bash
# Installs the packages a fresh Debian 12 machine needs to build and run both
# programs: scripts/install-deps.sh [--tests]
# With --tests, also what the tests run: GoogleTest, the tools the process
# tests call, a virtual display with a private session bus and Python's D-Bus
# bindings for the desktop shell's tests, and Chromium for the front-end's
# browser tests.
set -euo pipefail
tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1 ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# Building both programs: the compiler and build tools, the libraries, the
# desktop shell's GTK 3 and WebKitGTK 4.1, the media-type table compiled into
# quarlet, and a font for the artwork drawn at build time.
$SUDO apt-get install -y --no-install-recommends \
  g++ cmake ninja-build pkg-config make ca-certificates \
  libboost1.81-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libfmt-dev \
  zlib1g-dev libbrotli-dev libzstd-dev libssl-dev libnghttp2-dev media-types \
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-dejavu-core
# The front-end is built with Node.js and npm: the machine's own when it has
# them, else Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
if [ "$tests" = 1 ]; then
  $SUDO apt-get install -y --no-install-recommends \
    libgtest-dev libgmock-dev clang libclang-rt-14-dev curl nghttp2-client openssl \
    xvfb xauth libxtst6 dbus dbus-x11 python3 python3-dbus python3-gi gir1.2-glib-2.0 gir1.2-gdkpixbuf-2.0 \
    chromium
fi
