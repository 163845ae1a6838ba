#!/usr/bin/python3
"""Reads the resources of a Windows executable back from its PE file and
checks them against the build configuration:

    resources_test.py <program.exe> --product-name NAME --version VERSION
                      --company NAME

- the graphical subsystem (2), so that no console window opens;
- version information: FILEVERSION and PRODUCTVERSION are the version's
  major.minor.patch and 0; ProductName and FileDescription the product name,
  FileVersion and ProductVersion the version, CompanyName the company,
  OriginalFilename the executable's file name and InternalName that name
  without ".exe", in the string table the translation names;
- exactly one icon group, 32512, with one 32-bit entry for each of 16, 24,
  32, 48, 64 and 256 pixels, each naming an icon image of its recorded length
  that decodes (a PNG or a 32-bit BITMAPINFOHEADER bitmap of that size) into a
  round emblem: transparent corners, an opaque centre;
- the manifest (RT_MANIFEST 1): common controls 6.0.0.0, per-monitor DPI
  awareness, asInvoker.

Every failed check is printed, one line each, and the exit code is 1.
"""

import argparse
import io
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile
from PIL import Image

ICON_GROUP_ID = 32512
ICON_SIZES = (16, 24, 32, 48, 64, 256)
MANIFEST_ID = 1
GUI_SUBSYSTEM = 2
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GRPICONDIR = struct.Struct("<HHH")
GRPICONDIRENTRY = struct.Struct("<BBBBHHIH")
BITMAPINFOHEADER = struct.Struct("<IiiHHIIiiII")

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def equal(self, what, actual, expected):
        return self.expect(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def resources_of_type(pe, type_id):
    """{name or id: [data bytes of each language]} of one resource type."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for entry in kind.directory.entries:
            key = entry.id if entry.name is None else str(entry.name)
            for language in entry.directory.entries:
                data = language.data.struct
                found.setdefault(key, []).append(pe.get_data(data.OffsetToData, data.Size))
    return found


def check_version(pe, checks, exe, args):
    match = re.match(r"^(\d+)\.(\d+)\.(\d+)", args.version)
    if not checks.expect(match, f"version {args.version!r} is not major.minor.patch"):
        return
    major, minor, patch = (int(part) for part in match.groups())
    if not checks.expect(hasattr(pe, "VS_FIXEDFILEINFO"), "no version information"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    expected_ms, expected_ls = (major << 16) | minor, patch << 16
    for name in ("File", "Product"):
        checks.equal(f"{name}Version numbers",
                     (getattr(fixed, f"{name}VersionMS"), getattr(fixed, f"{name}VersionLS")),
                     (expected_ms, expected_ls))

    # "Translation" holds language and code page pairs, "0x0409 0x04b0 ...";
    # a string table's key is the pair in eight hex digits, "040904b0".
    translations = []
    tables = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            if block.Key == b"VarFileInfo":
                for var in block.Var:
                    numbers = [int(n, 16) for n in var.entry.get(b"Translation", "").split()]
                    translations += [f"{language:04x}{code_page:04x}" for language, code_page
                                     in zip(numbers[0::2], numbers[1::2])]
            elif block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    tables[table.LangID.decode().lower()] = {
                        key.decode(): value.decode() for key, value in table.entries.items()}
    checks.equal("string tables", sorted(tables), translations)
    if not tables:
        return
    strings = next(iter(tables.values()))
    expected = {
        "ProductName": args.product_name,
        "FileDescription": args.product_name,
        "FileVersion": args.version,
        "ProductVersion": args.version,
        "CompanyName": args.company,
        "OriginalFilename": exe.name,
        "InternalName": exe.stem,
    }
    for key, value in expected.items():
        checks.equal(key, strings.get(key), value)


def decode_icon_image(checks, size, data):
    """The image of one group entry, or None when it does not decode."""
    where = f"icon {size} px"
    if data.startswith(PNG_SIGNATURE):
        width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
        checks.equal(f"{where}: PNG size", (width, height), (size, size))
        checks.equal(f"{where}: PNG depth and colour type (8-bit RGBA)", (depth, colour_type),
                     (8, 6))
        try:
            return Image.open(io.BytesIO(data)).convert("RGBA")
        except Exception as error:  # what Pillow raises depends on the damage
            checks.expect(False, f"{where}: the PNG does not decode: {error}")
            return None

    if not checks.expect(len(data) >= BITMAPINFOHEADER.size, f"{where}: neither PNG nor bitmap"):
        return None
    (header_size, width, height, planes, bits, compression, *_) = BITMAPINFOHEADER.unpack_from(data)
    ok = checks.equal(f"{where}: bitmap header size", header_size, BITMAPINFOHEADER.size)
    ok &= checks.equal(f"{where}: bitmap size (height counts the mask)", (width, height),
                       (size, 2 * size))
    ok &= checks.equal(f"{where}: bitmap planes, bits per pixel and compression",
                       (planes, bits, compression), (1, 32, 0))
    mask_stride = (size + 31) // 32 * 4
    ok &= checks.equal(f"{where}: bitmap length", len(data),
                       header_size + size * size * 4 + mask_stride * size)
    if not ok:
        return None
    # Rows bottom-up, BGRA.
    colour = data[header_size:header_size + size * size * 4]
    rows = [colour[row * size * 4:(row + 1) * size * 4] for row in reversed(range(size))]
    return Image.frombytes("RGBA", (size, size), b"".join(rows), "raw", "BGRA")


def check_emblem(checks, size, image):
    """Round artwork on a square: transparent corners, an opaque centre."""
    alpha = image.getchannel("A")
    corners = [alpha.getpixel(p) for p in ((0, 0), (size - 1, 0), (0, size - 1),
                                           (size - 1, size - 1))]
    checks.equal(f"icon {size} px: corner alpha", corners, [0, 0, 0, 0])
    checks.equal(f"icon {size} px: centre alpha", alpha.getpixel((size // 2, size // 2)), 255)


def check_icons(pe, checks):
    groups = resources_of_type(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    checks.equal("icon groups", sorted(groups), [ICON_GROUP_ID])
    if not checks.expect(len(groups.get(ICON_GROUP_ID, [])) == 1,
                         f"icon group {ICON_GROUP_ID} missing or in several languages"):
        return
    icons = resources_of_type(pe, pefile.RESOURCE_TYPE["RT_ICON"])
    group = groups[ICON_GROUP_ID][0]
    reserved, kind, count = GRPICONDIR.unpack_from(group)
    checks.equal("icon group header (reserved, type)", (reserved, kind), (0, 1))
    checks.equal("icon group length", len(group), GRPICONDIR.size + count * GRPICONDIRENTRY.size)
    entries = [GRPICONDIRENTRY.unpack_from(group, GRPICONDIR.size + i * GRPICONDIRENTRY.size)
               for i in range(min(count, (len(group) - GRPICONDIR.size)
                                  // GRPICONDIRENTRY.size))]
    sizes = sorted((width or 256) for width, *_ in entries)
    checks.equal("icon sizes", sizes, list(ICON_SIZES))
    for width, height, colours, _, planes, bits, length, icon_id in entries:
        size = width or 256
        where = f"icon {size} px"
        checks.equal(f"{where}: width and height", width, height)
        checks.equal(f"{where}: colour count, planes and bits per pixel",
                     (colours, planes, bits), (0, 1, 32))
        images = icons.get(icon_id, [])
        if not checks.expect(len(images) == 1, f"{where}: image {icon_id} missing"):
            continue
        checks.equal(f"{where}: image length", len(images[0]), length)
        image = decode_icon_image(checks, size, images[0])
        if image is not None:
            check_emblem(checks, size, image)


def check_manifest(pe, checks):
    manifests = resources_of_type(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    checks.equal("manifests", sorted(manifests), [MANIFEST_ID])
    data = manifests.get(MANIFEST_ID, [])
    if not checks.expect(len(data) == 1, f"manifest {MANIFEST_ID} missing or in several languages"):
        return
    try:
        root = ElementTree.fromstring(data[0])
    except ElementTree.ParseError as error:
        checks.expect(False, f"manifest is not XML: {error}")
        return
    checks.equal("manifest root", root.tag, f"{ASM_V1}assembly")
    dependencies = [identity.attrib for identity in root.iterfind(
        f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")]
    checks.equal("manifest dependencies", dependencies, [COMMON_CONTROLS])
    settings = f"{ASM_V3}application/{ASM_V3}windowsSettings"
    checks.equal("dpiAware", root.findtext(f"{settings}/{SETTINGS_2005}dpiAware", "").strip(),
                 "true/pm")
    checks.equal("dpiAwareness",
                 root.findtext(f"{settings}/{SETTINGS_2016}dpiAwareness", "").strip(),
                 "PerMonitorV2,PerMonitor")
    levels = [level.get("level") for level in root.iter(f"{ASM_V3}requestedExecutionLevel")]
    checks.equal("requested execution level", levels, ["asInvoker"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe", type=Path)
    parser.add_argument("--product-name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--company", required=True)
    args = parser.parse_args()

    pe = pefile.PE(str(args.exe))
    checks = Checks()
    checks.equal("subsystem", pe.OPTIONAL_HEADER.Subsystem, GUI_SUBSYSTEM)
    check_version(pe, checks, args.exe, args)
    check_icons(pe, checks)
    check_manifest(pe, checks)
    for failure in checks.failures:
        print(f"{args.exe.name}: {failure}")
    if checks.failures:
        sys.exit(1)
    print(f"{args.exe.name}: resources as configured")


if __name__ == "__main__":
    main()
