#!/usr/bin/python3
"""Writes the Windows icon of the launcher: the logo's emblem, as drawn by
make_artwork.py, at 16, 24, 32, 48, 64 and 256 pixels in one ICO file.

    make_icon.py <out.ico>

Every image has 32 bits per pixel (BGRA). The small ones are stored as
device-independent bitmaps, which every version of Windows and Wine reads;
the 256-pixel one as a PNG, which Windows reads at that size since Vista and
which keeps the file small. Drawn from fixed seeds: the same Pillow gives the
same bytes on every build.

The ICO layout: an ICONDIR (reserved 0, type 1, count), one 16-byte
ICONDIRENTRY per image (width and height, 0 meaning 256; colour count 0;
reserved 0; planes 1; bits per pixel 32; the image's size and offset), then
the images. A bitmap image is a BITMAPINFOHEADER whose height counts the
colour rows and the mask rows together (twice the icon's height), the colour
rows bottom-up in BGRA, then the AND mask, one bit a pixel with each row
padded to four bytes, set where the icon is fully transparent.
"""

import io
import struct
import sys
from pathlib import Path

from PIL import Image

# The emblem comes from the artwork script beside this one; importing it must
# leave no compiled copy in the source tree.
sys.dont_write_bytecode = True
from make_artwork import ICON_SIZE, draw_emblem  # noqa: E402

ICON_SIZES = (16, 24, 32, 48, 64, 256)
# Sizes from this one up are stored as PNG.
PNG_FROM = 256

ICONDIR = struct.Struct("<HHH")
ICONDIRENTRY = struct.Struct("<BBBBHHII")
BITMAPINFOHEADER = struct.Struct("<IiiHHIIiiII")
BI_RGB = 0


def bitmap_image(icon):
    """The icon as a 32-bit bitmap with its AND mask."""
    size = icon.width
    rows = []
    mask_rows = []
    mask_stride = (size + 31) // 32 * 4
    pixels = icon.load()
    for y in reversed(range(size)):
        row = bytearray()
        mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = pixels[x, y]
            if a == 0:
                # Transparent pixels carry no colour, so that a reader that
                # applies the mask the old way (AND, then XOR) leaves the
                # background as it was.
                r = g = b = 0
                mask[x // 8] |= 0x80 >> (x % 8)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    colour = b"".join(rows)
    header = BITMAPINFOHEADER.pack(BITMAPINFOHEADER.size, size, 2 * size, 1, 32, BI_RGB,
                                   len(colour) + mask_stride * size, 0, 0, 0, 0)
    return header + colour + b"".join(mask_rows)


def png_image(icon):
    out = io.BytesIO()
    icon.save(out, format="PNG", optimize=True)
    return out.getvalue()


def icon_file(images):
    """The ICO file of (size, image bytes) pairs, in that order."""
    offset = ICONDIR.size + ICONDIRENTRY.size * len(images)
    directory = ICONDIR.pack(0, 1, len(images))
    for size, data in images:
        edge = 0 if size == 256 else size
        directory += ICONDIRENTRY.pack(edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py <out.ico>")
    out = Path(sys.argv[1])
    emblem = draw_emblem(ICON_SIZE)
    images = []
    for size in ICON_SIZES:
        # Scaled down from the 256-pixel emblem, as the Linux icon theme's are.
        icon = emblem if size == ICON_SIZE else emblem.resize((size, size), Image.LANCZOS)
        icon = icon.convert("RGBA")
        images.append((size, png_image(icon) if size >= PNG_FROM else bitmap_image(icon)))
    out.parent.mkdir(parents=True, exist_ok=True)
    temporary = out.with_name(out.name + ".tmp")
    temporary.write_bytes(icon_file(images))
    temporary.replace(out)


if __name__ == "__main__":
    main()
