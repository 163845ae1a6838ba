#!/usr/bin/env bash
# Installs everything the build, the launcher and the tests need on Debian 12.
# Idempotent: packages already present are not touched, so a second run costs
# one dpkg query. Runs as root, or through sudo when started by another user.
#
#   scripts/setup.sh [--windows]
#
# --windows adds the Windows build: the MinGW-w64 cross compiler, Wine to run
# what it builds, the tools scripts/windows-deps.sh builds Debian's library
# sources with, and what makes, signs and publishes the installer.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  clang-16 libclang-rt-16-dev
  # libraries
  libcurl4-openssl-dev ca-certificates libzip-dev libdeflate-dev nlohmann-json3-dev
  libboost-url1.81-dev libasio-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light minisign xvfb xauth openbox wmctrl x11-utils xdotool imagemagick
  zip unzip libarchive-tools e2fsprogs curl util-linux mount procps strace bc libdeflate-tools
  # a file system that makes clones (reflinks), on a loop device
  btrfs-progs
  # test certificates, and a real CONNECT proxy
  openssl tinyproxy-bin
  nodejs npm chromium fonts-dejavu-core
  # end-to-end tests: the page read through the accessibility bus, the
  # desktop entry checked and registered
  dbus-daemon dbus-bin at-spi2-core python3-pyatspi desktop-file-utils xdg-utils
  # the page: its display font, and Pillow for the artwork script
  fonts-leckerli-one python3-pil
  # the manifest of a signed game release (scripts/release-manifest.py)
  python3
)
if [[ ${1:-} == --windows ]]; then
  packages+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libz-mingw-w64-dev wine64 dpkg-dev autoconf automake libtool
    # the executable's resources read back from the PE file by the tests,
    # and the installer's by the publishing script
    python3-pefile
    # the installer, which is also the update package on Windows; 7z reads
    # the launcher inside it when it is published
    nsis p7zip-full
    # Authenticode signatures: signing a build, checking it when published
    osslsigncode
    # a compiler cache the Windows release builds share
    ccache
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

# nodejs may come from another repository under the same name with npm bundled.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end packages, pinned by the lock file. None of them needs an install
# script, and sass's optional file watcher (a native module) is not used.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f $top/package-lock.json ]]; then
  (cd "$top" && if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules ]]; then npm ci --no-audit --no-fund --ignore-scripts --omit=optional; fi)
fi
