#!/usr/bin/env python3
"""Zips a folder the way other tools write release archives, with Python's
zipfile: every file and folder below <folder>, sorted, with its Unix mode.

  zip_variants.py <folder> <archive> [--stored] [--descriptors] [--zip64]
                  [--repeat NAME [--repeat-mode MODE]] [--unlisted NAME]
                  [--listed-as OLD=NEW] [--listed-crc NAME]

--stored       entries stored as they are (default: deflated)
--descriptors  written to a stream that cannot seek, so that every entry's
               sizes and CRC come after its data (data descriptors)
--zip64        ZIP64 everywhere: entry sizes and offsets in ZIP64 extra
               fields, and the ZIP64 end records

Archives that say two things at once, for the extraction that reads the
entries as they arrive and only then the central directory:
--repeat NAME      a second entry NAME at the end, with other contents
--repeat-mode MODE its Unix mode, in octal (default: none given)
--unlisted NAME    an entry NAME after the first file whose local header and
                   data are there but that the central directory leaves out
--listed-as O=N    the central directory names the entry O as N
--listed-crc NAME  the central directory gives NAME a wrong CRC-32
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
    parser.add_argument("--repeat")
    parser.add_argument("--repeat-mode", type=lambda text: int(text, 8))
    parser.add_argument("--unlisted")
    parser.add_argument("--listed-as")
    parser.add_argument("--listed-crc")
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
                if options.unlisted:
                    unlisted = zipfile.ZipInfo(options.unlisted, date_time=info.date_time)
                    unlisted.compress_type = method
                    archive.writestr(unlisted, b"in the stream only\n" * 100)
                    archive.filelist.remove(archive.NameToInfo.pop(options.unlisted))
                    options.unlisted = None
            if options.repeat:
                repeated = zipfile.ZipInfo(options.repeat, date_time=(2024, 5, 1, 12, 0, 0))
                repeated.compress_type = method
                if options.repeat_mode is not None:
                    repeated.create_system = 3
                    repeated.external_attr = (stat.S_IFREG | options.repeat_mode) << 16
                archive.writestr(repeated, b"the later entry of this name\n" * 100)
            for info in archive.filelist:
                if options.listed_as and info.filename == options.listed_as.split("=")[0]:
                    info.filename = options.listed_as.split("=", 1)[1]
                if options.listed_crc and info.filename == options.listed_crc:
                    info.CRC ^= 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
