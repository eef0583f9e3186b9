#!/usr/bin/env bash
# Builds the libraries jsonbatch.exe links statically (zlib, nghttp2, and
# libcurl with Windows' own TLS, Schannel) from Debian 12's source packages,
# for mingw-w64, into DEPS_FOLDER/prefix.
# Usage: windows-deps.sh DEPS_FOLDER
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

if (($# != 1)); then
  echo "usage: $0 DEPS_FOLDER" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
deps=$(cd "$1" && pwd)
prefix=$deps/prefix
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=${JOBS:-2}

# Source package, version, SHA-256 of its .dsc.
pins=(
  "zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
  "nghttp2 1.52.0-1+deb12u3 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393"
  "curl 7.88.1-10+deb12u15 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4"
)
# What the built prefix depends on besides the pins: this script and the
# toolchain file.
fingerprint=$(printf '%s\n' "${pins[@]}" | cat - "$0" "$toolchain" |
  sha256sum | cut -d' ' -f1)
if [[ -f $prefix/.built-from && $(cat "$prefix/.built-from") == "$fingerprint" ]]; then
  exit 0
fi

log() { echo "windows-deps: $*"; }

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
  echo "windows-deps: the machine has no deb entry for Debian 12 (bookworm) main" >&2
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
    echo "windows-deps: $package $version is not offered by the mirror;" \
      "update its pin in $0" >&2
    exit 1
  fi
  # The file name leaves out the version's epoch ("1:").
  dsc=$src/${package}_${version#*:}.dsc
  if [[ $(sha256sum "$dsc" | cut -d' ' -f1) != "$dsc_sha256" ]]; then
    echo "windows-deps: $dsc does not have the pinned SHA-256" >&2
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
# sources leave out; its library is the C files of the top folder.
log "building zlib"
zlib_build=$deps/build/zlib
mkdir -p "$zlib_build"
zlib_sources=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite
  infback inffast inflate inftrees trees uncompr zutil)
for name in "${zlib_sources[@]}"; do
  echo "$name"
done | xargs -P "$jobs" -I{} $triplet-gcc-posix -O2 -c "$src/zlib/{}.c" \
  -o "$zlib_build/{}.o"
rm -f "$prefix/lib/libz.a"
$triplet-gcc-ar-posix rcs "$prefix/lib/libz.a" "$zlib_build"/*.o
cp "$src/zlib/zlib.h" "$src/zlib/zconf.h" "$prefix/include/"

cmake_common=(
  -G Ninja
  --toolchain "$toolchain"
  -DJSONBATCH_DEPS_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF
)

# mingw has both clock_gettime and GetTickCount64; with both, nghttp2 1.52
# compiles a call to a function it leaves out. Windows' own monotonic clock
# is the one to use.
log "building nghttp2"
cmake -S "$src/nghttp2" -B "$deps/build/nghttp2" "${cmake_common[@]}" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_JEMALLOC=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
  -DENABLE_EXAMPLES=OFF -DHAVE_CLOCK_GETTIME=OFF >/dev/null
cmake --build "$deps/build/nghttp2" -j "$jobs" >/dev/null
cmake --install "$deps/build/nghttp2" >/dev/null

# HTTP and HTTPS only: the program asks for nothing else, and what is not
# built cannot be reached.
log "building libcurl"
cmake -S "$src/curl" -B "$deps/build/curl" "${cmake_common[@]}" \
  -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DBUILD_TESTING=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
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
  -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON >/dev/null
cmake --build "$deps/build/curl" -j "$jobs" >/dev/null
cmake --install "$deps/build/curl" >/dev/null

echo "$fingerprint" >"$prefix/.built-from"
log "done: $prefix"
