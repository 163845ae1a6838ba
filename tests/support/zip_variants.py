#!/usr/bin/env python3
"""Zips a folder the way other tools write release archives, with Python's
zipfile: every file and folder below <folder>, sorted, with its Unix mode.

  zip_variants.py <folder> <archive> [--stored] [--descriptors] [--zip64]

--stored       entries stored as they are (default: deflated)
--descriptors  written to a stream that cannot seek, so that every entry's
               sizes and CRC come after its data (data descriptors)
--zip64        ZIP64 everywhere: entry sizes and offsets in ZIP64 extra
               fields, and the ZIP64 end records
"""
import argparse
import os
import stat
import sys
import zipfile


class Unseekable:
    """A file that zipfile cannot seek in or tell the position of."""

    def __init__(self, file):
        self.file = file

    def write(self, data):
        return self.file.write(data)

    def flush(self):
        self.file.flush()

    def seekable(self):
        return False

    def tell(self):
        raise OSError("not seekable")

    def seek(self, *args):
        raise OSError("not seekable")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("archive")
    parser.add_argument("--stored", action="store_true")
    parser.add_argument("--descriptors", action="store_true")
    parser.add_argument("--zip64", action="store_true")
    options = parser.parse_args()
    if options.zip64:
        # Every size and offset counts as too large for the plain fields.
        zipfile.ZIP64_LIMIT = 0
    method = zipfile.ZIP_STORED if options.stored else zipfile.ZIP_DEFLATED

    paths = []
    for top, folders, files in os.walk(options.folder):
        folders.sort()
        for name in folders + sorted(files):
            paths.append(os.path.join(top, name))
    with open(options.archive, "wb") as raw:
        out = Unseekable(raw) if options.descriptors else raw
        with zipfile.ZipFile(out, "w", compression=method) as archive:
            for path in paths:
                mode = os.lstat(path).st_mode
                name = os.path.relpath(path, options.folder).replace(os.sep, "/")
                if stat.S_ISDIR(mode):
                    name += "/"
                info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
                info.create_system = 3
                info.external_attr = (mode & 0xFFFF) << 16
                if stat.S_ISDIR(mode):
                    info.external_attr |= 0x10
                    archive.writestr(info, b"")
                    continue
                info.compress_type = method
                with open(path, "rb") as source, archive.open(
                        info, "w", force_zip64=options.zip64) as entry:
                    while chunk := source.read(1 << 20):
                        entry.write(chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
