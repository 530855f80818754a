#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; skips what is installed.
# With "release", also those of scripts/release.sh. Uses sudo when not run as root.
set -euo pipefail

packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev googletest libcli11-dev
          g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 fonts-wine xvfb
          imagemagick python3 python3-jsonschema python3-pytest python3-venv python3-pip python3-setuptools python3-wheel time mandoc dpkg-dev locales
          libssl-dev pkg-config libfuse3-dev fuse3 liburing-dev vim rsync)
if [ "${1:-}" = release ]; then
  packages+=(git lintian x11-utils unzip)
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# A Japanese locale, so that Wine can run a test program in the ANSI code page 932 and convert its
# file names (Wine takes the code page from LC_CTYPE, and converts file names only in a locale that exists).
generate_japanese_locale() {
  locale -a 2>/dev/null | grep -qix 'ja_JP.utf8' && return 0
  echo "setup: generating the locale ja_JP.UTF-8" >&2
  as_root localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
generate_japanese_locale
