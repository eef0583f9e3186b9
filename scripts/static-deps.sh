#!/usr/bin/env bash
# Builds the libraries a release of jsonbatch links statically from Debian
# 12's source packages, into DEPS_FOLDER/prefix:
#   windows  zlib, nghttp2, and libcurl with Windows' own TLS (Schannel), for
#            mingw-w64: jsonbatch.exe
#   linux    zlib, nghttp2, OpenSSL, and libcurl with OpenSSL, for this
#            machine's x86-64 Linux: a program that needs only the C library
# Usage: static-deps.sh windows|linux DEPS_FOLDER
#
# The sources are fetched with apt, which checks them as it checks every
# package: the suite's InRelease against Debian's archive keyring, the
# Sources index against InRelease, each .dsc against the index; dpkg-source
# then checks the tarballs against the .dsc. On top of that each .dsc must
# have the SHA-256 pinned below, so that a build is the same wherever it
# runs. The pins are the versions Debian 12 ships; when the mirror moves on
# to a newer one, the fetch fails and names the pin to update.
#
# The build runs once: the prefix keeps a note of the pins it was built
# from, and a later run with the same pins returns at once.
set -euo pipefail

if (($# != 2)) || [[ $1 != windows && $1 != linux ]]; then
  echo "usage: $0 windows|linux DEPS_FOLDER" >&2
  exit 2
fi
target=$1
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$2"
deps=$(cd "$2" && pwd)
prefix=$deps/prefix
jobs=${JOBS:-2}

# Source package, version, SHA-256 of its .dsc.
pins=(
  "zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
  "nghttp2 1.52.0-1+deb12u3 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4"
)
if [[ $target == linux ]]; then
  pins+=("openssl 3.0.20-1~deb12u2 a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d")
fi

# What differs between the two targets: the compilers, and for Windows the
# toolchain that keeps the Linux system's libraries out of sight.
cmake_target=()
zlib_flags=()
if [[ $target == windows ]]; then
  toolchain=$repo/cmake/mingw-w64-x86_64.cmake
  cc=x86_64-w64-mingw32-gcc-posix
  ar=x86_64-w64-mingw32-gcc-ar-posix
  cmake_target=(--toolchain "$toolchain" -DJSONBATCH_DEPS_PREFIX="$prefix")
else
  toolchain=
  cc=gcc
  ar=gcc-ar
  # What zlib's own configure script finds on Linux.
  zlib_flags=(-DHAVE_UNISTD_H -DHAVE_STDARG_H)
  # Every library of the prefix is named to CMake where it is needed; the
  # release's check of the program's dependencies catches anything else.
  cmake_target=()
fi

# What the built prefix depends on besides the pins: this script, the
# toolchain file, and the compiler.
fingerprint=$({
  echo "$target"
  printf '%s\n' "${pins[@]}"
  cat "$0" ${toolchain:+"$toolchain"}
  "$cc" --version
} | sha256sum | cut -d' ' -f1)
if [[ -f $prefix/.built-from && $(cat "$prefix/.built-from") == "$fingerprint" ]]; then
  exit 0
fi

log() { echo "static-deps ($target): $*"; }

# Runs a step with its output in the file LOG rather than on the terminal;
# when it fails, the end of that output and the file's name are shown.
# Usage: logged LOG COMMAND...
logged() {
  local output=$1
  shift
  if ! "$@" >"$output" 2>&1; then
    tail -n 30 "$output" >&2
    echo "static-deps ($target): $(basename "$output" .log) failed;" \
      "all of its output: $output" >&2
    exit 1
  fi
}

# A compiler cache, where the machine has one, makes a build after a change
# of this script cost little more than the fetch.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(ccache)
fi

# --- Fetching -------------------------------------------------------------

# A private apt state: deb-src entries for the suites of the machine's own
# Debian 12 deb entries, without touching the machine's sources or lists.
apt_dir=$deps/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$apt_dir/parts"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The release itself comes first: where a version is in two suites, apt
# takes it from the first, and security mirrors do not always hold files
# that the release already has.
targets=$(apt-get indextargets --no-release-info \
  --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  sort -u)
for wanted in bookworm bookworm-updates bookworm-security; do
  while read -r uri suite component; do
    if [[ $suite == "$wanted" ]]; then
      echo "deb-src [signed-by=$keyring] $uri $suite $component"
    fi
  done <<<"$targets"
done >"$apt_dir/sources.list"
if ! grep -q ' bookworm main' "$apt_dir/sources.list"; then
  echo "static-deps: the machine has no deb entry for Debian 12 (bookworm) main" >&2
  exit 1
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)
log "fetching the source indexes"
apt-get "${apt_options[@]}" -qq update

src=$deps/src
rm -rf "$src"
mkdir -p "$src"
for pin in "${pins[@]}"; do
  read -r package version dsc_sha256 <<<"$pin"
  log "fetching $package $version"
  if ! (cd "$src" && apt-get "${apt_options[@]}" -qq source --download-only \
    "$package=$version" >/dev/null); then
    echo "static-deps: $package $version is not offered by the mirror;" \
      "update its pin in $0" >&2
    exit 1
  fi
  # The file name leaves out the version's epoch ("1:").
  dsc=$src/${package}_${version#*:}.dsc
  if [[ $(sha256sum "$dsc" | cut -d' ' -f1) != "$dsc_sha256" ]]; then
    echo "static-deps: $dsc does not have the pinned SHA-256" >&2
    exit 1
  fi
  # Unpacks with Debian's patches applied, after checking each tarball
  # against the .dsc. The .dsc's own signature by its uploader can only be
  # checked with the developers' keyring, which apt does not use either:
  # dpkg-source's warning about that is kept out of the way, in the log.
  if ! (cd "$src" && dpkg-source --require-strong-checksums -x "$dsc" \
    "$package" >"$src/$package.unpack.log" 2>&1); then
    cat "$src/$package.unpack.log" >&2
    exit 1
  fi
done

# --- Building -------------------------------------------------------------

rm -rf "$prefix" "$deps/build"
mkdir -p "$prefix/include" "$prefix/lib" "$deps/build"

# zlib's own build refuses mingw outside its win32 makefile, which Debian's
# sources leave out; its library is the C files of the top folder, built the
# same way for both targets.
log "building zlib"
zlib_build=$deps/build/zlib
mkdir -p "$zlib_build"
zlib_sources=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite
  infback inffast inflate inftrees trees uncompr zutil)
for name in "${zlib_sources[@]}"; do
  echo "$name"
done | xargs -P "$jobs" -I{} "${launcher[@]}" "$cc" -O2 "${zlib_flags[@]}" \
  -c "$src/zlib/{}.c" \
  -o "$zlib_build/{}.o"
rm -f "$prefix/lib/libz.a"
"$ar" rcs "$prefix/lib/libz.a" "$zlib_build"/*.o
cp "$src/zlib/zlib.h" "$src/zlib/zconf.h" "$prefix/include/"

# OpenSSL for libcurl alone: TLS 1.2 and 1.3 over TCP with the default
# provider and the usual ciphers, no loadable modules or engines, and no
# configuration file read at start, so that what a user's system keeps in
# its openssl.cnf (written for its own OpenSSL) cannot change or break the
# program. Leaving out what TLS does not use also shortens the build.
if [[ $target == linux ]]; then
  log "building OpenSSL"
  openssl_build=$deps/build/openssl
  cp -a "$src/openssl" "$openssl_build"
  (cd "$openssl_build" &&
    ./Configure linux-x86_64 --prefix="$prefix" --libdir=lib \
      --openssldir=/etc/ssl no-shared no-module no-legacy no-engine no-dso \
      no-autoload-config no-comp no-ssl3 no-dtls no-srp no-tests no-cms \
      no-ts no-gost no-cmp no-ct no-ocsp no-srtp no-ssl-trace no-aria no-bf \
      no-camellia no-cast no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-sm2 \
      no-sm3 no-sm4 no-whirlpool no-siv no-ocb no-scrypt \
      CC="${launcher[*]} $cc" >"$openssl_build.configure.log" 2>&1 &&
    make -j "$jobs" build_libs >"$openssl_build.make.log" 2>&1 &&
    make install_dev >"$openssl_build.install.log" 2>&1) || {
    tail -n 30 "$openssl_build".*.log >&2
    exit 1
  }
fi

cmake_common=(
  -G Ninja
  "${cmake_target[@]}"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF
  ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER=ccache}
)

nghttp2_target=()
if [[ $target == windows ]]; then
  # mingw has both clock_gettime and GetTickCount64; with both, nghttp2 1.52
  # compiles a call to a function it leaves out. Windows' own monotonic
  # clock is the one to use.
  nghttp2_target=(-DHAVE_CLOCK_GETTIME=OFF)
fi
log "building nghttp2"
logged "$deps/build/nghttp2.configure.log" \
  cmake -S "$src/nghttp2" -B "$deps/build/nghttp2" "${cmake_common[@]}" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_JEMALLOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
  -DENABLE_EXAMPLES=OFF "${nghttp2_target[@]}"
logged "$deps/build/nghttp2.build.log" \
  cmake --build "$deps/build/nghttp2" -j "$jobs"
logged "$deps/build/nghttp2.install.log" cmake --install "$deps/build/nghttp2"

if [[ $target == windows ]]; then
  curl_tls=(-DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_WIN32_IDN=ON)
else
  # No certificate paths are compiled in: the program finds the store of
  # the system it runs on (Debian's, Fedora's and Alpine's are in different
  # places), or takes SSL_CERT_FILE and SSL_CERT_DIR.
  curl_tls=(-DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix"
    -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
    -DCURL_CA_FALLBACK=OFF)
fi
# HTTP and HTTPS only: the program asks for nothing else, and what is not
# built cannot be reached.
log "building libcurl"
logged "$deps/build/curl.configure.log" \
  cmake -S "$src/curl" -B "$deps/build/curl" "${cmake_common[@]}" \
  -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DBUILD_TESTING=OFF \
  "${curl_tls[@]}" -DCURL_USE_LIBSSH2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
  -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON \
  -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_GOPHER=ON \
  -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON \
  -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON \
  -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON
logged "$deps/build/curl.build.log" cmake --build "$deps/build/curl" -j "$jobs"
logged "$deps/build/curl.install.log" cmake --install "$deps/build/curl"

echo "$fingerprint" >"$prefix/.built-from"
log "done: $prefix"
