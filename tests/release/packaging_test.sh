#!/usr/bin/env bash
# The release's two packers on their own, fast: the zip writer and the Debian package of a built
# qba give the same bytes from the same input whatever the files' times, the umask and the time
# zone, and hold what they should: sorted entries with the commit's time, root-owned files.
# Usage: packaging_test.sh NATIVE_BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2") version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000 # 2023-11-14 22:13:20 UTC
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The zip: one tree packed twice, the second copy with other modes and times, in another zone.
mkdir -p "$work/one/top/sub"
printf 'b\r\n' >"$work/one/top/b.txt"
printf 'a' >"$work/one/top/a.txt"
head -c 100000 /dev/urandom >"$work/one/top/sub/data.bin"
cp -a "$work/one" "$work/two"
chmod -R go-rwx "$work/two"
find "$work/two" -exec touch -d '2031-02-03 04:05:06' {} +
python3 "$src/scripts/release-zip.py" "$work/one" "$work/one.zip"
(umask 077; TZ=Asia/Kathmandu python3 "$src/scripts/release-zip.py" "$work/two" "$work/two.zip")
cmp -s "$work/one.zip" "$work/two.zip" || fail "the zip depends on the files' times, modes or the time zone"
python3 - "$work/one.zip" <<'PY' || failures=$((failures + 1))
import sys, zipfile
entries = zipfile.ZipFile(sys.argv[1]).infolist()
names = [e.filename for e in entries]
want = ["top/", "top/a.txt", "top/b.txt", "top/sub/", "top/sub/data.bin"]
problems = [] if names == want else [f"entries {names}, want {want}"]
problems += [f"{e.filename}: time {e.date_time}" for e in entries if e.date_time != (2023, 11, 14, 22, 13, 20)]
problems += [f"{e.filename}: extra field" for e in entries if e.extra]
for p in problems:
    print("FAIL: zip:", p)
sys.exit(1 if problems else 0)
PY

# The package: made twice from the same build, the second in another zone with umask 077.
bash "$src/scripts/release-deb.sh" "$build" "$src" "$version" "$work/deb1" "$work/one.deb"
(umask 077; TZ=America/St_Johns bash "$src/scripts/release-deb.sh" "$build" "$src" "$version" "$work/deb2" "$work/two.deb")
cmp -s "$work/one.deb" "$work/two.deb" || fail "the package depends on the umask or the time zone"
listing=$(dpkg-deb -c "$work/one.deb")
for path in ./usr/bin/qba ./usr/share/man/man1/qba.1.gz ./usr/share/bash-completion/completions/qba \
            ./usr/share/doc/qba/copyright ./usr/share/doc/qba/changelog.gz; do
  grep -q " $path\$" <<<"$listing" || fail "the package lacks $path"
done
grep -v ' root/root ' <<<"$listing" && fail "the package has files not owned by root"
grep -v ' 2023-11-14 22:13 ' <<<"$listing" | grep . && fail "the package has times other than the commit's"
grep -q '^-rwxr-xr-x .* ./usr/bin/qba$' <<<"$listing" || fail "qba is not mode 755"
[ "$(dpkg-deb -f "$work/one.deb" Version)" = "$version" ] || fail "the package's version is not $version"
dpkg-deb -f "$work/one.deb" Depends | grep -q 'libc6 (>=' || fail "the package does not depend on libc6"
dpkg-deb -f "$work/one.deb" Recommends | grep -qw fuse3 || fail "the package does not recommend fuse3 (qba mount)"
dpkg-deb --fsys-tarfile "$work/one.deb" | tar -xO ./usr/share/doc/qba/changelog.gz | gzip -dc |
  head -n 1 | grep -qx "qba ($version) unstable; urgency=medium" || fail "the package's change log does not start with $version"
dpkg-deb --fsys-tarfile "$work/one.deb" | tar -xO ./usr/share/man/man1/qba.1.gz | gzip -dc |
  grep -q "\"qba $version\"" || fail "the package's manual page does not name $version"

[ "$failures" -eq 0 ] && echo "the zip and the package are the same bytes every time, with what they should hold"
exit $((failures > 0))
