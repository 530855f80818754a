#!/usr/bin/env bash
# Makes the Debian package of qba from a configured and built native build folder, for
# scripts/release.sh. Owners root, modes 755/644, every time stamp SOURCE_DATE_EPOCH.
# Usage: release-deb.sh BUILD_DIR SOURCE_DIR VERSION STAGE_DIR OUT.deb
set -euo pipefail
build=$1 src=$2 version=$3 stage=$4 out=$5
: "${SOURCE_DATE_EPOCH:?the commit time is needed}"

rm -rf "$stage"
pkg=$stage/root
DESTDIR=$pkg cmake --install "$build" --prefix /usr --strip >/dev/null
# As Debian's own packages are stripped: no compiler comment either.
strip --remove-section=.comment --remove-section=.note "$pkg/usr/bin/qba"
doc=$pkg/usr/share/doc/qba
mkdir -p "$doc" "$pkg/DEBIAN"
gzip -n -9 "$pkg/usr/share/man/man1/qba.1"

# The copyright file in Debian's machine-readable form; MIT is called Expat there.
{
  cat <<'HEAD'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: qba-extractor
Source: https://example.org/qba-extractor

Files: *
HEAD
  sed -n 's/^Copyright (c) /Copyright: /p' "$src/LICENSE"
  echo "License: Expat"
  sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" | sed -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"

# A native package's change log is the Debian one: this version's entry, its items taken from
# the section of CHANGELOG.md that names the version.
{
  echo "qba ($version) unstable; urgency=medium"
  echo
  awk -v want="## [$version]" '
    index($0, want) == 1 { inside = 1; next }
    /^## / { inside = 0 }
    inside && /^- / { if (item != "") print item; item = substr($0, 3); next }
    inside && /^  [^ ]/ { sub(/^ +/, ""); item = item " " $0 }
    END { if (item != "") print item }' "$src/CHANGELOG.md" |
    while IFS= read -r item; do fmt -w 76 <<<"$item" | sed -e '1s/^/  * /' -e '2,$s/^/    /'; done
  echo
  echo " -- QBA Extractor maintainers <maintainers@example.org>  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -n -9 >"$doc/changelog.gz"

# The libraries qba needs, as dpkg-shlibdeps finds them; it reads a debian/control.
mkdir -p "$stage/debian"
printf 'Source: qba\n\nPackage: qba\nArchitecture: amd64\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -eroot/usr/bin/qba 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "release-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

find "$pkg" -type d -exec chmod 755 {} +
find "$pkg" -type f -exec chmod 644 {} +
chmod 755 "$pkg/usr/bin/qba"
# Installed-Size as dpkg counts it: KiB per file, rounded up, and one per folder.
installed_size=$(cd "$pkg" && find usr \( -type f -printf '%s\n' \) -o \( -type d -printf '1024\n' \) |
  awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
(cd "$pkg" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"

cat >"$pkg/DEBIAN/control" <<CONTROL
Package: qba
Version: $version
Architecture: amd64
Maintainer: QBA Extractor maintainers <maintainers@example.org>
Installed-Size: $installed_size
Depends: $depends
Recommends: fuse3
Section: utils
Priority: optional
Homepage: https://example.org/qba-extractor
Description: list, test, extract, pack and update QBA archives
 qba reads QBA archives, the store-only archive files of the game Torvane:
 it lists their entries (also as JSON, with SHA-256 digests), checks their
 tables, data and stored names, and extracts them into one folder per
 archive, converting the stored names from a Windows code page. Links in the
 destination are never followed, and a stored name that leads out of its
 folder is refused. qba pack writes an archive of a folder, or repacks an
 extracted one in its original layout; qba update replaces, adds and removes
 entries in place; qba diff says what differs from a folder or another
 archive.
 qba mount shows an archive as a read-only folder through FUSE (fuse3).
CONTROL
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out" >/dev/null
