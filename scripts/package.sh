#!/usr/bin/env bash
# Makes the release archives of jsonbatch, and their checksums, in OUT:
#   jsonbatch-VERSION-linux-x86_64.tar.gz  jsonbatch, README.md, LICENSE,
#                                          THIRD-PARTY-NOTICES, docs/manual.md
#   jsonbatch-VERSION-windows-x64.zip      jsonbatch.exe, README.txt,
#                                          LICENSE.txt, THIRD-PARTY-NOTICES.txt,
#                                          docs/manual.txt
#   SHA256SUMS
# Each archive holds one folder named as the archive, to be unpacked and run
# where it lies. The manual lies where it does in the repository, so that
# the README's link to it works in both. The text files of the zip have
# Windows' line ends, for Notepad; the programs are as built. VERSION is the
# one project() sets in CMakeLists.txt.
# Usage: package.sh OUT LINUX_PROGRAM WINDOWS_PROGRAM
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 OUT LINUX_PROGRAM WINDOWS_PROGRAM" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
linux_program=$(realpath "$2")
windows_program=$(realpath "$3")
mkdir -p "$1"
out=$(cd "$1" && pwd)

fail() {
  echo "package: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(jsonbatch VERSION \([0-9][0-9.]*\).*/\1/p' \
  "$repo/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt's project()"
# A version raised in CMakeLists.txt alone stops here: the README names the
# archives a user downloads, and the CHANGELOG says what the version brings.
grep -q "jsonbatch-$version-linux-x86_64.tar.gz" "$repo/README.md" ||
  fail "README.md does not name the archives of $version"
grep -q "^## \[$version\]" "$repo/CHANGELOG.md" ||
  fail "CHANGELOG.md has no section for $version"

linux_name=jsonbatch-$version-linux-x86_64
windows_name=jsonbatch-$version-windows-x64

# The same programs give the same archives: every entry has the time of
# the last commit, no owner, and its place in name order.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || true)}
[[ -n $epoch ]] || epoch=$(stat -c %Y "$repo/CMakeLists.txt")

stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# What the program has of others' software, each with its license.
notices() {
  cat <<EOF
jsonbatch $version
Copyright 2026 The jsonbatch authors
Licensed under the Apache License, Version 2.0; its text is in the file
LICENSE beside this one.

The program in this archive has the following software of others linked
into it, each under the license given after its name.
EOF
  local component
  for component in "$@"; do
    printf '\n\n==============================================================================\n\n'
    cat "$repo/packaging/notices/$component.txt"
  done
}

# --- Linux ----------------------------------------------------------------

mkdir "$stage/$linux_name"
install -m 0755 "$linux_program" "$stage/$linux_name/jsonbatch"
install -m 0644 "$repo/README.md" "$stage/$linux_name/README.md"
install -m 0644 "$repo/LICENSE" "$stage/$linux_name/LICENSE"
install -d -m 0755 "$stage/$linux_name/docs"
install -m 0644 "$repo/docs/manual.md" "$stage/$linux_name/docs/manual.md"
{
  notices curl nghttp2 zlib openssl boost fmt xxhash gcc-runtime
  printf '\n\n%s\n' "The C library is the system's own; it is not part of this archive."
} >"$stage/$linux_name/THIRD-PARTY-NOTICES"
chmod 0644 "$stage/$linux_name/THIRD-PARTY-NOTICES"
chmod 0755 "$stage/$linux_name"
tar -C "$stage" --sort=name --mtime="@$epoch" --owner=0 --group=0 \
  --numeric-owner --format=gnu -cf - "$linux_name" |
  gzip -9 -n >"$stage/$linux_name.tar.gz"

# --- Windows --------------------------------------------------------------

mkdir "$stage/$windows_name"
cp "$windows_program" "$stage/$windows_name/jsonbatch.exe"
to_crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
# The README and the manual are .txt files here, and name each other so.
zip_names() {
  sed -e 's#docs/manual\.md#docs/manual.txt#g' \
    -e 's#\.\./README\.md#../README.txt#g' "$1" >"$2"
}
zip_names "$repo/README.md" "$stage/readme.txt"
to_crlf "$stage/readme.txt" "$stage/$windows_name/README.txt"
mkdir "$stage/$windows_name/docs"
zip_names "$repo/docs/manual.md" "$stage/manual.txt"
to_crlf "$stage/manual.txt" "$stage/$windows_name/docs/manual.txt"
to_crlf "$repo/LICENSE" "$stage/$windows_name/LICENSE.txt"
notices curl nghttp2 zlib boost fmt xxhash gcc-runtime mingw-w64-runtime \
  winpthreads >"$stage/notices.txt"
to_crlf "$stage/notices.txt" "$stage/$windows_name/THIRD-PARTY-NOTICES.txt"
python3 - "$stage" "$windows_name" "$epoch" <<'EOF'
import os, sys, time, zipfile
stage, name, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip cannot go before 1980
def add(archive, path):
    """The folder at path and what it holds, in name order as tar's."""
    folder = zipfile.ZipInfo(path + "/", stamp)
    folder.external_attr = (0o40755 << 16) | 0x10
    archive.writestr(folder, b"")
    for entry in sorted(os.listdir(os.path.join(stage, path))):
        inner = f"{path}/{entry}"
        if os.path.isdir(os.path.join(stage, inner)):
            add(archive, inner)
            continue
        info = zipfile.ZipInfo(inner, stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100644 << 16
        with open(os.path.join(stage, inner), "rb") as source:
            archive.writestr(info, source.read(), compresslevel=9)
with zipfile.ZipFile(os.path.join(stage, name + ".zip"), "w") as archive:
    add(archive, name)
EOF

(cd "$stage" && sha256sum "$linux_name.tar.gz" "$windows_name.zip" >SHA256SUMS)
mv -f "$stage/$linux_name.tar.gz" "$stage/$windows_name.zip" \
  "$stage/SHA256SUMS" "$out/"
for file in "$linux_name.tar.gz" "$windows_name.zip" SHA256SUMS; do
  echo "$out/$file"
done
