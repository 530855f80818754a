#!/usr/bin/env bash
# The release command: builds the committed tree (HEAD, or the tag vVERSION when HEAD carries it)
# from clean build folders and writes into dist/:
#   qba-extractor-VERSION-win32.zip   QbaExtractor.exe and qba.exe, README.txt, LICENSE.txt,
#                                     CHANGELOG.txt and the SHA256SUMS of these
#   qba_VERSION_amd64.deb             /usr/bin/qba, its manual page, bash completion, copyright and
#                                     change log
#   qba-extractor-VERSION.tar.gz      the source (git archive)
#   SHA256SUMS                        of the three
# The bytes depend only on the commit: every time stamp is the commit's (SOURCE_DATE_EPOCH), no
# build path reaches a binary, and the archives list their files in a fixed order.
# Then the package is checked with lintian, and the exes of the unpacked zip are started under Wine.
#
#   scripts/release.sh [--dist DIR] [--no-wine] [--web-address ADDRESS]
#   scripts/release.sh --check-reproducible    two releases from two clones at different paths,
#                                              in another time zone and umask; compares the bytes
# --web-address (or QBA_WEB_ADDRESS in the environment) is the maker's address that the window
# shows and opens; without it the build's default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
wine_check=1
reproducible_check=0
web_address=${QBA_WEB_ADDRESS:-}

usage() { sed -n '/^#   scripts\/release.sh/,/^$/s/^#   //p' "$0"; }
while [ $# -gt 0 ]; do
  case $1 in
    --dist) [ $# -ge 2 ] || { usage >&2; exit 2; }; dist=$(realpath -m "$2"); shift 2 ;;
    --no-wine) wine_check=0; shift ;;
    --check-reproducible) reproducible_check=1; shift ;;
    --web-address) [ $# -ge 2 ] || { usage >&2; exit 2; }; web_address=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

say() { printf 'release: %s\n' "$*" >&2; }

"$root/scripts/setup.sh" release

if [ "$reproducible_check" = 1 ]; then
  # Two clones of HEAD at paths of different lengths, built one after the other: the second in
  # another time zone, with another umask and locale, so that none of these can leak in.
  work=$(mktemp -d /tmp/qba-reproducible.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  git clone -q "$root" "$work/first"
  git clone -q "$root" "$work/second/a/longer/path/to/the/clone"
  export QBA_WEB_ADDRESS=$web_address
  say "first build, in $work/first"
  bash "$work/first/scripts/release.sh" --no-wine --dist "$work/dist-first"
  say "second build, in $work/second/a/longer/path/to/the/clone"
  (umask 077; TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 \
    bash "$work/second/a/longer/path/to/the/clone/scripts/release.sh" --no-wine --dist "$work/dist-second")
  (cd "$work/dist-first" && sha256sum -- *) >"$work/first.sums"
  (cd "$work/dist-second" && sha256sum -- *) >"$work/second.sums"
  cat "$work/first.sums"
  if ! diff -u "$work/first.sums" "$work/second.sums"; then
    say "NOT reproducible: the two builds differ (above)"
    exit 1
  fi
  say "reproducible: the two builds are byte for byte the same"
  exit 0
fi

cd "$root"
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { say "no project(... VERSION ...) in CMakeLists.txt"; exit 1; }
commit=$(git rev-parse HEAD)
if [ "$(git rev-parse -q --verify "refs/tags/v$version^{commit}" || true)" = "$commit" ]; then
  say "building the tag v$version ($commit)"
else
  say "HEAD ($commit) is not the tag v$version: building it as a preview of $version"
fi
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "the working tree has uncommitted changes; they are not in the release (it builds HEAD)"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")

name=qba-extractor-$version
work=$(mktemp -d /tmp/qba-release.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$dist"
rm -f "$dist/$name-win32.zip" "$dist/qba_${version}_amd64.deb" "$dist/$name.tar.gz" "$dist/SHA256SUMS"

# --- The source: git archive gives every entry the commit's time; gzip -n leaves out its own.
say "source: $name.tar.gz"
git archive --format=tar --prefix="$name/" "$commit" | gzip -n -9 >"$dist/$name.tar.gz"
tar -xzf "$dist/$name.tar.gz" -C "$work"
src=$work/$name

# Build paths are mapped to "." in everything the compilers write; PE files get no link time.
prefix_map="-ffile-prefix-map=$work=."
jobs=$(nproc)

# --- Windows: the two exes, with the thread model that Windows XP can load.
say "Windows build${web_address:+, showing $web_address}"
cmake --no-warn-unused-cli -S "$src" -B "$work/win" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/i686-w64-mingw32.cmake" \
  -DQBA_THREAD_MODEL=win32 -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF ${web_address:+"-DQBA_WEB_ADDRESS=$web_address"} \
  -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--no-insert-timestamp" >/dev/null
cmake --build "$work/win" -j"$jobs" --target QbaExtractor qba >/dev/null
zipdir=$work/zip/$name-win32
cmake --install "$work/win" --prefix "$zipdir" --strip >/dev/null
to_crlf() { sed -e "s/@VERSION@/$version/g" -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
to_crlf "$src/docs/README-windows.txt" "$zipdir/README.txt"
to_crlf "$src/LICENSE" "$zipdir/LICENSE.txt"
to_crlf "$src/CHANGELOG.md" "$zipdir/CHANGELOG.txt"
(cd "$zipdir" && sha256sum -- *.exe *.txt | sed 's/$/\r/' >SHA256SUMS)
say "zip: $name-win32.zip"
python3 "$src/scripts/release-zip.py" "$work/zip" "$dist/$name-win32.zip"

# --- Linux: qba with Debian's hardening flags, then the package.
say "Linux build"
native_cflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $prefix_map"
native_ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
(cd "$work" && cmake -S "$src" -B "$work/native" -DCMAKE_BUILD_TYPE=Release -DQBA_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$native_cflags" -DCMAKE_C_FLAGS="$native_cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$native_ldflags" >/dev/null)
cmake --build "$work/native" -j"$jobs" --target qba >/dev/null
say "package: qba_${version}_amd64.deb"
bash "$src/scripts/release-deb.sh" "$work/native" "$src" "$version" "$work/deb" "$dist/qba_${version}_amd64.deb"

# No build path in what ships: neither the build folder nor the clone's path.
for binary in "$zipdir"/*.exe "$work/deb/root/usr/bin/qba"; do
  if grep -qaF -e "$work" -e "$root" "$binary"; then
    say "a build path is left in ${binary#"$work"/}"
    exit 1
  fi
done

(cd "$dist" && sha256sum -- "$name-win32.zip" "qba_${version}_amd64.deb" "$name.tar.gz" >SHA256SUMS)

say "lintian"
lintian --fail-on error --info "$dist/qba_${version}_amd64.deb" >&2

if [ "$wine_check" = 1 ]; then
  say "the zip's programs under Wine"
  bash "$src/tests/release/unpacked_zip_test.sh" "$dist/$name-win32.zip" "$version" \
    "${QBA_BUILD_DIR:-$root/build}/wineprefix-release"
fi
say "done: $dist"
cat "$dist/SHA256SUMS"
