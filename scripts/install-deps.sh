#!/usr/bin/env bash
# Installs every package the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# The C++ build: both programs and their tests (g++, and clang with its
# sanitizer and libFuzzer runtimes for the sanitizer build).
$SUDO apt-get install -y --no-install-recommends \
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config make ca-certificates \
  libboost1.81-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libfmt-dev \
  zlib1g-dev libbrotli-dev libzstd-dev libssl-dev libnghttp2-dev \
  libgtest-dev libgmock-dev media-types \
  curl nghttp2-client openssl
# The desktop shell (GTK 3, WebKitGTK 4.1) and what its tests run it under:
# a virtual display, a private session bus, and Python's D-Bus bindings for
# the test tray host and notification service; Chromium for the front-end's
# browser tests.
$SUDO apt-get install -y --no-install-recommends \
  libgtk-3-dev libwebkit2gtk-4.1-dev \
  xvfb xauth dbus dbus-x11 python3 python3-dbus python3-gi gir1.2-glib-2.0 gir1.2-gdkpixbuf-2.0 \
  chromium fonts-dejavu-core
# The front-end is built with Node.js and npm: the machine's own when it has
# them, else Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
