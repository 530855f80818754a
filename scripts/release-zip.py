#!/usr/bin/env python3
"""Writes a zip of a folder's tree that depends only on the files' names and bytes: entries in
sorted order, every time stamp SOURCE_DATE_EPOCH (UTC), fixed attributes, no extra fields.

Usage: release-zip.py FOLDER ZIP   (the entries are FOLDER's contents, relative to FOLDER)
"""
import os
import sys
import time
import zipfile


def main():
    folder, output = sys.argv[1], sys.argv[2]
    stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))  # zip starts at 1980
    date_time = stamp[:6]
    paths = []
    for parent, folders, files in os.walk(folder):
        relative = os.path.relpath(parent, folder)
        if relative != ".":
            paths.append(relative.replace(os.sep, "/") + "/")
        paths += [os.path.join(relative, f).replace(os.sep, "/").removeprefix("./") for f in files]
    with zipfile.ZipFile(output, "w") as archive:
        for path in sorted(paths):
            info = zipfile.ZipInfo(path, date_time)
            info.create_system = 0  # MS-DOS attributes, as Windows' own zips have
            if path.endswith("/"):
                info.external_attr = 0x10  # folder
                archive.writestr(info, b"")
                continue
            info.external_attr = 0x20  # archive bit
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, path), "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)


if __name__ == "__main__":
    main()
