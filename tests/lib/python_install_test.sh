#!/usr/bin/env bash
# pip installs ./python into a fresh venv made with --system-site-packages, with no index (no
# network), from a copy of the source so that the tree stays clean; the package then loads the
# library put beside it.
set -euo pipefail
source=$1 library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source" "$work/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$work/python"
site=$("$work/venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("qba").submodule_search_locations[0])')
case "$site" in "$work/venv/"*) ;; *) echo "qba was imported from $site, not the venv" >&2; exit 1 ;; esac
cp "$library" "$site/libqba.so.1"
"$work/venv/bin/python" -c 'import qba, sys; v = qba.version(); print("qba", v); sys.exit(0 if v else 1)'
