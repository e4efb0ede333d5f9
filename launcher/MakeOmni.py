"""Writes the application archive "omni.ja" from a data folder.

Usage: MakeOmni.py <data folder> <output archive>

Every file of the folder goes into the archive under its path relative to the folder, deflated,
in sorted order with a fixed time stamp, so that the archive is the same byte for byte from one
build to the next.
"""
import os
import sys
import zipfile


def main(source, output):
    entries = []
    for root, _dirs, files in os.walk(source):
        for name in files:
            path = os.path.join(root, name)
            entries.append((os.path.relpath(path, source).replace(os.sep, "/"), path))
    entries.sort()
    temporary = output + ".tmp"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, path in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 11, 26, 9, 13, 36))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as data:
                archive.writestr(info, data.read())
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
