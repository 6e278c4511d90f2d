#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and run the client;
# with --test, also what the test suites, fuzzing and the benchmarks use; with
# --bench, also the peer the cloud-drive benchmark measures beside the client
# (rclone), which no test needs.
set -euo pipefail

with_tests=0
with_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --bench) with_bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

# Building and running: compilers, the libraries the client links, FUSE for
# the cloud-drive folder; file, with which the Debian package's build finds
# the executables whose libraries it depends on.
packages=(
  build-essential cmake ninja-build ccache pkg-config git file
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev libicu-dev libpng-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libdbusmenu-glib-dev
  libfuse3-dev fuse3
)
# Testing: GoogleTest and Google Benchmark, Chromium for the page suites, a
# virtual display with a window manager and screenshot tools, a session bus
# with a Secret Service, the launcher-entry and AppStream validators, lintian
# for the package, clang for fuzzing, vim for an editor's save in the cloud
# folder.
if [ "$with_tests" -eq 1 ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev vim
    chromium
    xvfb xauth x11-utils imagemagick openbox
    dbus gnome-keyring
    desktop-file-utils appstream-util lintian
    clang-16 libclang-rt-16-dev llvm-16
  )
fi
if [ "$with_bench" -eq 1 ]; then
  packages+=(rclone)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js runs the sync runtime and the drive server, and npm the page
# suites' packages. They may come from elsewhere than Debian; only add
# Debian's when none is there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
if [ "$with_tests" -eq 1 ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  # Progress shows: a fresh machine downloads several hundred megabytes.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
