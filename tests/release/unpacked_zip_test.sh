#!/usr/bin/env bash
# The Windows zip as a user gets it: unpacked into a fresh folder, it holds exactly the files it
# should, its SHA256SUMS agree, its texts have Windows line ends, both exes carry the version and
# no link time and import only what Windows XP has, and under Wine qba.exe --version prints the
# version and the window comes up.
# Usage: unpacked_zip_test.sh ZIP VERSION WINEPREFIX
set -euo pipefail
zip=$(realpath "$1") version=$2 prefix=$3
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
exe_pid=
finish() {
  [ -z "$exe_pid" ] || kill "$exe_pid" 2>/dev/null || true
  wine_session_end
  rm -rf "$work"
}
. "$here/../../scripts/wine-session.sh"
trap finish EXIT

unzip -q "$zip" -d "$work"
top=$work/qba-extractor-$version-win32
listing=$(cd "$work" && find . -mindepth 1 | sort | tr '\n' ' ')
wanted="./qba-extractor-$version-win32 ./qba-extractor-$version-win32/CHANGELOG.txt"
wanted+=" ./qba-extractor-$version-win32/LICENSE.txt ./qba-extractor-$version-win32/QbaExtractor.exe"
wanted+=" ./qba-extractor-$version-win32/README.txt ./qba-extractor-$version-win32/SHA256SUMS"
wanted+=" ./qba-extractor-$version-win32/qba.exe "
[ "$listing" = "$wanted" ] || fail "the zip holds: $listing"
(cd "$top" && tr -d '\r' <SHA256SUMS | sha256sum --quiet -c -) || fail "SHA256SUMS does not match the files"
for text in README.txt LICENSE.txt CHANGELOG.txt SHA256SUMS; do
  # Every line ends in CR LF, and no CR stands elsewhere.
  [ "$(grep -c $'\r$' "$top/$text")" = "$(wc -l <"$top/$text")" ] && ! grep -q $'\r.' "$top/$text" ||
    fail "$text does not have CR LF line ends"
done
grep -q "QBA Extractor $version for Windows" "$top/README.txt" || fail "README.txt does not name version $version"

python3 - "$top" "$version" "$zip" <<'PY' || failures=$((failures + 1))
import calendar, struct, sys, zipfile
top, version, zip_path = sys.argv[1:4]
quad = version + ".0" * (3 - version.count("."))
# The release's one time, the commit's: the zip's entries carry it (UTC, to two seconds).
commit_time = calendar.timegm(zipfile.ZipFile(zip_path).infolist()[0].date_time + (0, 0, 0))
bad = False
for exe in ("QbaExtractor.exe", "qba.exe"):
    data = open(f"{top}/{exe}", "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, pe + 8)[0]
    # No link time: ld writes 0, or SOURCE_DATE_EPOCH when that is set.
    if data[pe:pe + 4] != b"PE\0\0" or not (stamp == 0 or 0 <= stamp - commit_time <= 1):
        print(f"FAIL: {exe}: the PE header's time stamp is {stamp:#x}, not 0 or the commit's"); bad = True
    if b".debug" in data[pe:pe + 4096] or b"/tmp/" in data:
        print(f"FAIL: {exe}: debug sections or a build path left in"); bad = True
    has_block = "VS_VERSION_INFO".encode("utf-16-le") in data
    if (exe == "QbaExtractor.exe" or has_block) and (quad + "\0").encode("utf-16-le") not in data:
        print(f"FAIL: {exe}: no version block with {quad}"); bad = True
    if exe == "QbaExtractor.exe" and f'version="{quad}"'.encode() not in data:
        print(f"FAIL: {exe}: the manifest does not name {quad}"); bad = True
sys.exit(1 if bad else 0)
PY

# The exes that ship are the ones that Windows XP loads (the win32 thread model's build).
python3 "$here/../win32/CheckShippedImports.py" i686-w64-mingw32-objdump "$here/../win32/ShippedImports.txt" \
  "$top/QbaExtractor.exe" "$top/qba.exe" || fail "the zip's exes import what Windows XP lacks"

wine_session_begin "$prefix" xvfb
printed=$(wine "$top/qba.exe" --version </dev/null 2>&1 | tr -d '\r')
[ "$printed" = "qba $version" ] || fail "qba.exe --version printed '$printed'"

wine "$top/QbaExtractor.exe" </dev/null >/dev/null 2>&1 &
exe_pid=$!
deadline=$((SECONDS + 60))
until xwininfo -root -tree 2>/dev/null | grep -q '"[^"]*QBA Extractor[^"]*"'; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$exe_pid" 2>/dev/null; then
    fail "the window of the zip's QbaExtractor.exe did not come up within 60 s"
    break
  fi
  sleep 0.5
done

[ "$failures" -eq 0 ] && echo "the unpacked zip's programs work: qba.exe --version and the window, version $version"
exit $((failures > 0))
