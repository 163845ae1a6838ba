#!/usr/bin/python3
"""Prints the manifest of a game release, as JSON, for scripts/make-release.sh:

    scripts/release-manifest.py <archive> <version> <release folder>

    {"version": "1.2.0",
     "serial": 1734512345,
     "archive": {"size": 1048576, "blake2b": "<hex>"},
     "files": [
      {"path": "bin/Brindlemoor.exe", "size": 40960, "executable": true, "blake2b": "<hex>"},
      ...]}

Every hash is BLAKE2b with a 32-byte digest (b2sum -l 256), in lower-case hex.
"files" lists each file entry of the archive in archive order under its stored
name (folder entries, whose names end in '/', are left out); an entry is
executable when it was made on Unix with any execute bit in its mode. The
serial is the time in Unix seconds, or one more than the largest serial of the
manifests already in <release folder>/*/, so that a later manifest always
carries a larger one.

Exit status 1, with the reason on standard error, for an archive that cannot
be read or that holds what the launcher refuses: a name that is not UTF-8, a
name twice, a symbolic link.
"""
import glob
import hashlib
import json
import os
import struct
import sys
import time
import zipfile
import zlib

DIGEST_BYTES = 32
CHUNK_BYTES = 1 << 20
MADE_ON_UNIX = 3
FILE_TYPE_BITS = 0o170000
SYMBOLIC_LINK = 0o120000
EXECUTE_BITS = 0o111
# A local file header: the signature and fixed fields, then the name whose
# length is the 16-bit field at offset 26.
LOCAL_HEADER = struct.Struct("<4s22xHH")


class Refused(Exception):
    pass


def blake2b_hex(stream):
    digest = hashlib.blake2b(digest_size=DIGEST_BYTES)
    while chunk := stream.read(CHUNK_BYTES):
        digest.update(chunk)
    return digest.hexdigest()


def stored_name(archive_file, info):
    # zipfile decodes names without the UTF-8 flag as cp437; the launcher
    # compares the bytes as stored. zipfile.open() checks that the local
    # header carries the central directory's name.
    archive_file.seek(info.header_offset)
    signature, name_length, _ = LOCAL_HEADER.unpack(archive_file.read(LOCAL_HEADER.size))
    if signature != b"PK\x03\x04":
        raise Refused(f"no local header for {info.orig_filename!r}")
    raw = archive_file.read(name_length)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"an entry name is not UTF-8: {raw!r}") from None


def file_entries(archive):
    entries = []
    seen = set()
    with zipfile.ZipFile(archive) as zip_file, open(archive, "rb") as archive_file:
        for info in zip_file.infolist():
            path = stored_name(archive_file, info)
            if path in seen:
                raise Refused(f"{path} is in the archive twice")
            seen.add(path)
            mode = info.external_attr >> 16 if info.create_system == MADE_ON_UNIX else 0
            if mode & FILE_TYPE_BITS == SYMBOLIC_LINK:
                raise Refused(f"{path} is a symbolic link")
            if path.endswith("/"):
                continue
            with zip_file.open(info) as content:
                digest = blake2b_hex(content)
            entries.append({"path": path, "size": info.file_size,
                            "executable": bool(mode & EXECUTE_BITS), "blake2b": digest})
    return entries


def next_serial(releases):
    serial = int(time.time())
    for manifest in glob.glob(os.path.join(glob.escape(releases), "*", "manifest.json")):
        try:
            with open(manifest, "rb") as file:
                earlier = json.load(file)["serial"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise Refused(f"cannot read the serial of {manifest}: {error}") from None
        if not isinstance(earlier, int):
            raise Refused(f"cannot read the serial of {manifest}")
        serial = max(serial, earlier + 1)
    return serial


def manifest_text(archive, version, serial, entries):
    with open(archive, "rb") as file:
        archive_hash = blake2b_hex(file)
    head = json.dumps({"version": version, "serial": serial,
                       "archive": {"size": os.path.getsize(archive), "blake2b": archive_hash}},
                      ensure_ascii=False)
    # One file a line, for whoever reads the manifest on the host.
    lines = ",\n ".join(json.dumps(entry, ensure_ascii=False) for entry in entries)
    return head[:-1] + ',\n "files": [\n ' + lines + "]}\n"


def main():
    if len(sys.argv) != 4:
        print(f"usage: {sys.argv[0]} <archive> <version> <release folder>", file=sys.stderr)
        return 2
    archive, version, releases = sys.argv[1:]
    try:
        entries = file_entries(archive)
        text = manifest_text(archive, version, next_serial(releases), entries)
    except (Refused, OSError, EOFError, RuntimeError, NotImplementedError, zlib.error,
            zipfile.BadZipFile) as error:
        print(f"release-manifest: {error}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
