#!/usr/bin/env bash
# Cross-builds the libraries the Windows launcher links, from Debian's own
# sources, with the MinGW-w64 compiler, into a cache folder outside the
# repository:
#
#   scripts/windows-deps.sh        prints the folder (makes it when missing)
#
# libcurl (Schannel, HTTP and HTTPS only), libzip, libsodium, libdeflate and
# GoogleTest are built static; zlib is Debian's MinGW package; Asio and nlohmann-json are
# header-only and copied from Debian's packages. The folder is named after the
# source versions, the compiler's and this script's, so a change of any of
# them builds anew and an unchanged one is reused:
#   ${LARKSPUR_CACHE:-~/.cache/larkspur}/windows-deps-<key>
# and the link ${LARKSPUR_CACHE}/windows-deps points at the current one.
# Needs root (or sudo) once, to let apt fetch source packages.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${LARKSPUR_CACHE:-$HOME/.cache/larkspur}
host=x86_64-w64-mingw32
jobs=$(nproc)
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# Source packages come from the same archives as the machine's binary ones.
# (Read whole first: grep -q would stop reading early, and pipefail would
# take apt-cache's broken pipe for a failure.)
if ! apt-cache showsrc curl 2>/dev/null | grep '^Version:' >/dev/null; then
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file && $file != */larkspur-deb-src.sources ]] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$file"
    echo
  done | "${sudo[@]}" tee /etc/apt/sources.list.d/larkspur-deb-src.sources >/dev/null
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      "${sudo[@]}" tee /etc/apt/sources.list.d/larkspur-deb-src.list >/dev/null
  fi
  "${sudo[@]}" apt-get update -q >&2
fi

version_of() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1; }
curl_version=$(version_of curl)
libzip_version=$(version_of libzip)
sodium_version=$(version_of libsodium)
deflate_version=$(version_of libdeflate)
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
compiler=$("$host-g++-posix" -dumpfullversion)
key=$(printf '%s\n' "$curl_version" "$libzip_version" "$sodium_version" "$deflate_version" \
    "$gtest_version" \
    "$compiler" "$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)" | sha256sum | cut -c1-16)
prefix=$cache/windows-deps-$key

# Runs one step of the build with its output in the log; on failure shows the
# log and stops.
step() {
  if ! "$@" >>"$log" 2>&1; then
    echo "windows-deps: failed: $*" >&2
    tail -40 "$log" >&2
    exit 1
  fi
}

if [[ ! -f $prefix/complete ]]; then
  echo "windows-deps: building curl $curl_version, libzip $libzip_version," \
       "libsodium $sodium_version, libdeflate $deflate_version," \
       "googletest $gtest_version for $host..." >&2
  rm -rf "$prefix"
  mkdir -p "$prefix"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  log=$work/build.log
  toolchain=$top/cmake/toolchains/$host.cmake

  cd "$work"
  step apt-get source -q "curl=$curl_version" "libzip=$libzip_version" "libsodium=$sodium_version" \
    "libdeflate=$deflate_version"

  # libdeflate's own Makefile names its static library for Windows
  # libdeflatestatic.lib; it is installed under the name the linker looks for.
  cd "$work"/libdeflate-*/
  step make -j"$jobs" CC="$host-gcc-posix" AR="$host-ar" libdeflatestatic.lib
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  cp libdeflatestatic.lib "$prefix/lib/libdeflate.a"
  cp libdeflate.h "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: whole-buffer compression and decompression
Version: ${deflate_version%%-*}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
PC

  cd "$work"/libsodium-*/
  [[ -x configure ]] || step autoreconf -fi
  step ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-pie
  step make -j"$jobs" install

  cd "$work"/curl-*/
  [[ -x configure ]] || step autoreconf -fi
  step ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --with-schannel --without-openssl \
    --with-zlib=/usr/$host --without-brotli --without-zstd --without-libpsl \
    --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
    --without-libssh2 --without-librtmp --without-gssapi --disable-ldap --disable-ldaps \
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
    --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual --disable-docs
  step make -j"$jobs" -C lib install
  step make -C include install
  step make install-pkgconfigDATA

  for project in libzip googletest; do
    case $project in
      libzip) source_dir=$(echo "$work"/libzip-*/) ;;
      googletest) source_dir=/usr/src/googletest ;;
    esac
    step cmake -S "$source_dir" -B "$work/build-$project" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLARKSPUR_WINDOWS_DEPS="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
      -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
      -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF \
      -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF
    step cmake --build "$work/build-$project" --parallel "$jobs"
    step cmake --install "$work/build-$project"
  done

  # Header-only libraries, as Debian installs them.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  touch "$prefix/complete"
  cd "$top"
  # Builds for older versions are of no more use.
  for old in "$cache"/windows-deps-*; do
    [[ $old == "$prefix" ]] || rm -rf "$old"
  done
fi
ln -sfn "$prefix" "$cache/windows-deps"
echo "$cache/windows-deps"
