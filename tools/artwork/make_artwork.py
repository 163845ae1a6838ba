#!/usr/bin/python3
"""Draws the launcher's artwork: the Brindlemoor logo, the window icon cut from
the logo's emblem, and the page's background tile.

    make_artwork.py <display-font.ttf> <out-folder>

writes <out-folder>/logo.png (1440 x 588, 8-bit RGBA, not interlaced),
<out-folder>/icon.png (256 x 256, RGBA) and <out-folder>/background.jpg
(4096 x 2048, progressive, RGB). Everything is drawn from fixed seeds, so the
same font and Pillow give the same files on every build.
"""

import math
import random
import sys
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont, ImageOps

LOGO_SIZE = (1440, 588)
ICON_SIZE = 256
# The sizes of the desktop icon in the hicolor theme, drawn from the emblem.
ICON_THEME_SIZES = (16, 24, 32, 48, 64, 128, 256)
TILE_SIZE = (4096, 2048)
GAME_NAME = "Brindlemoor"

# Shapes are drawn this many times larger and scaled down, which smooths
# their edges (ImageDraw draws without anti-aliasing).
SUPERSAMPLE = 3

NIGHT = (12, 22, 48)
DUSK = (30, 52, 98)
HEATHER = (122, 76, 150)
HEATHER_LIGHT = (168, 120, 196)
GOLD = (240, 196, 92)
GOLD_DARK = (150, 100, 28)
MOONLIGHT = (246, 240, 214)
OUTLINE = (24, 18, 40)


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def faded(mask, level):
    """The mask with its full strength brought down to `level` (0 to 255)."""
    return ImageChops.multiply(mask, Image.new("L", mask.size, level))


def vertical_gradient(size, top, bottom):
    column = Image.new("RGB", (1, 256))
    column.putdata([lerp(top, bottom, y / 255) for y in range(256)])
    return column.resize(size, Image.BILINEAR)


# ---------------------------------------------------------------- emblem


def draw_emblem(diameter):
    """The round badge of the logo: a moon over heather hills inside a gold
    rim, with a larkspur stalk. Returns an RGBA image of diameter x diameter."""
    s = diameter * SUPERSAMPLE
    art = Image.new("RGBA", (s, s), (0, 0, 0, 0))

    def disc(inset):
        mask = Image.new("L", (s, s), 0)
        ImageDraw.Draw(mask).ellipse((inset, inset, s - 1 - inset, s - 1 - inset), fill=255)
        return mask

    rim = round(s * 0.045)
    outline = round(s * 0.018)
    art.paste(OUTLINE + (255,), (0, 0), disc(0))
    art.paste(vertical_gradient((s, s), GOLD, GOLD_DARK), (0, 0), disc(outline))
    inner = disc(outline + rim)

    scene = vertical_gradient((s, s), NIGHT, DUSK).convert("RGBA")
    draw = ImageDraw.Draw(scene)

    # A crescent: a full moon with a disc of sky taken out of it.
    moon_r = s * 0.17
    cx, cy = s * 0.60, s * 0.36
    moon = Image.new("L", (s, s), 0)
    md = ImageDraw.Draw(moon)
    md.ellipse((cx - moon_r, cy - moon_r, cx + moon_r, cy + moon_r), fill=255)
    md.ellipse((cx - moon_r * 0.55, cy - moon_r * 1.05, cx + moon_r * 1.35, cy + moon_r * 0.75),
               fill=0)
    glow = moon.filter(ImageFilter.GaussianBlur(s * 0.03))
    scene.paste(MOONLIGHT + (255,), (0, 0), faded(glow, 110))
    scene.paste(MOONLIGHT + (255,), (0, 0), moon)

    rng = random.Random(7)
    for _ in range(26):
        x, y = rng.uniform(0.15, 0.85) * s, rng.uniform(0.12, 0.5) * s
        r = rng.uniform(0.004, 0.009) * s
        draw.ellipse((x - r, y - r, x + r, y + r), fill=MOONLIGHT + (rng.randrange(120, 255),))

    # Three rolling hills, the nearest darkest.
    hills = [(0.62, 0.07, 1.3, lerp(HEATHER, DUSK, 0.35)),
             (0.70, 0.06, 2.1, lerp(HEATHER, NIGHT, 0.35)),
             (0.80, 0.05, 1.7, lerp(HEATHER, NIGHT, 0.7))]
    for base, height, waves, colour in hills:
        points = [(0, s)]
        for i in range(65):
            x = s * i / 64
            y = s * (base - height * math.sin(math.pi * waves * i / 64 + base * 9))
            points.append((x, y))
        points.append((s, s))
        draw.polygon(points, fill=colour + (255,))

    # A larkspur stalk rising from the nearest hill: florets of five petals,
    # set left and right in turn, smaller towards the tip.
    stem_x = s * 0.30
    draw.line((stem_x, s * 0.88, stem_x + s * 0.015, s * 0.24), fill=(58, 110, 64, 255),
              width=round(s * 0.012))
    florets = 11
    for i in range(florets):
        t = i / (florets - 1)  # 0 at the tip, 1 at the base
        y = s * (0.27 + 0.50 * t)
        side = -1 if i % 2 else 1
        x = stem_x + s * 0.015 * (1 - t) + side * s * 0.022 * t
        petal = s * (0.010 + 0.018 * t)
        colour = lerp(HEATHER_LIGHT, HEATHER, t)
        for k in range(5):
            angle = 2 * math.pi * k / 5 + i
            px, py = x + math.cos(angle) * petal, y + math.sin(angle) * petal
            draw.ellipse((px - petal, py - petal, px + petal, py + petal),
                         fill=colour + (255,), outline=lerp(colour, NIGHT, 0.4) + (255,),
                         width=max(1, round(s * 0.002)))
        eye = petal * 0.45
        draw.ellipse((x - eye, y - eye, x + eye, y + eye), fill=GOLD + (255,))

    art.paste(scene, (0, 0), inner)
    # A thin dark ring between the rim and the scene.
    ring = ImageChops.subtract(inner, disc(outline + rim + round(s * 0.01)))
    art.paste(OUTLINE + (255,), (0, 0), ring)
    return art.resize((diameter, diameter), Image.LANCZOS)


# ---------------------------------------------------------------- logo


def fit_font(font_path, text, max_width, max_height):
    size = 400
    while size > 20:
        font = ImageFont.truetype(font_path, size)
        left, top, right, bottom = font.getbbox(text, stroke_width=max(2, size // 22))
        if right - left <= max_width and bottom - top <= max_height:
            return font
        size -= 4
    return ImageFont.truetype(font_path, size)


def draw_wordmark(font_path, box):
    """The game's name in the display font: gold, outlined, softly shadowed.
    Returns an RGBA image of size `box`."""
    w, h = box
    font = fit_font(font_path, GAME_NAME, w - 40, h - 60)
    stroke = max(2, font.size // 22)
    left, top, right, bottom = font.getbbox(GAME_NAME, stroke_width=stroke)
    origin = ((w - (right - left)) / 2 - left, (h - (bottom - top)) / 2 - top)

    fill_mask = Image.new("L", box, 0)
    ImageDraw.Draw(fill_mask).text(origin, GAME_NAME, font=font, fill=255)
    outline_mask = Image.new("L", box, 0)
    ImageDraw.Draw(outline_mask).text(origin, GAME_NAME, font=font, fill=255,
                                      stroke_width=stroke, stroke_fill=255)

    word = Image.new("RGBA", box, (0, 0, 0, 0))
    shadow = outline_mask.filter(ImageFilter.GaussianBlur(10))
    shadow = ImageChops.offset(shadow, 6, 10)
    word.paste((0, 0, 0, 255), (0, 0), faded(shadow, 170))
    word.paste(OUTLINE + (255,), (0, 0), outline_mask)

    # The gradient spans the letters, not the whole box.
    text_top, text_bottom = origin[1] + top, origin[1] + bottom
    gold = Image.new("RGBA", box, (0, 0, 0, 0))
    band = vertical_gradient((w, round(text_bottom - text_top)), (255, 242, 186), (200, 128, 30))
    gold.paste(band, (0, round(text_top)))
    word.paste(gold, (0, 0), fill_mask)
    # A light edge along the top of each letter.
    highlight = ImageChops.subtract(fill_mask, ImageChops.offset(fill_mask, 0, 4))
    word.paste((255, 250, 230, 255), (0, 0), faded(highlight, 150))
    return word


def draw_logo(font_path):
    logo = Image.new("RGBA", LOGO_SIZE, (0, 0, 0, 0))
    w, h = LOGO_SIZE
    diameter = 440
    emblem = draw_emblem(diameter)
    shadow = emblem.getchannel("A").filter(ImageFilter.GaussianBlur(12))
    ex, ey = 40, (h - diameter) // 2
    logo.paste((0, 0, 0, 255), (ex + 6, ey + 10), faded(shadow, 150))
    logo.alpha_composite(emblem, (ex, ey))
    word_left = ex + diameter + 10
    logo.alpha_composite(draw_wordmark(font_path, (w - word_left - 10, h)), (word_left, 0))
    return logo


# ---------------------------------------------------------------- tile


def periodic_noise(size, cells, rng):
    """Smooth value noise that wraps at every edge: random values on a grid
    of `cells`, scaled up bicubically with a border taken from the opposite
    side, so the result tiles without a seam."""
    w, h = size
    cx, cy = cells
    values = [rng.randrange(256) for _ in range(cx * cy)]
    border = 2
    grid = Image.new("L", (cx + 2 * border, cy + 2 * border))
    grid.putdata([values[((y - border) % cy) * cx + (x - border) % cx]
                  for y in range(cy + 2 * border) for x in range(cx + 2 * border)])
    step_x, step_y = w / cx, h / cy
    big = grid.resize((round((cx + 2 * border) * step_x), round((cy + 2 * border) * step_y)),
                      Image.BICUBIC)
    ox, oy = round(border * step_x), round(border * step_y)
    return big.crop((ox, oy, ox + w, oy + h))


def fractal_noise(size, base_cells, octaves, rng):
    total = None
    weight_sum = 0.0
    weight = 1.0
    for octave in range(octaves):
        factor = 2 ** octave
        layer = periodic_noise(size, (base_cells[0] * factor, base_cells[1] * factor), rng)
        if total is None:
            total, weight_sum = layer, weight
        else:
            weight_sum += weight
            total = Image.blend(total, layer, weight / weight_sum)
        weight *= 0.5
    return ImageOps.autocontrast(total, cutoff=1)


def draw_stars(tile, rng, count):
    w, h = tile.size
    layer = Image.new("RGBA", tile.size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(layer)
    for _ in range(count):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.choice((0.8, 0.8, 1.0, 1.2, 1.6, 2.2))
        alpha = rng.randrange(70, 230)
        colour = lerp(MOONLIGHT, (200, 215, 255), rng.random())
        # Copies across the edges keep a star whole where the tile repeats.
        for dx in (-w, 0, w):
            for dy in (-h, 0, h):
                px, py = x + dx, y + dy
                if -4 <= px <= w + 4 and -4 <= py <= h + 4:
                    draw.ellipse((px - r, py - r, px + r, py + r), fill=colour + (alpha,))
    tile.alpha_composite(layer)


def draw_tile():
    rng = random.Random(2024)
    size = TILE_SIZE
    sky = fractal_noise(size, (4, 2), 6, rng)
    mist = fractal_noise(size, (6, 3), 5, rng)
    tile = ImageOps.colorize(sky, black=(5, 10, 26), mid=NIGHT, white=DUSK).convert("RGBA")
    heather = Image.new("RGBA", size, lerp(HEATHER, NIGHT, 0.45) + (255,))
    # Only the brightest part of the mist shows, as drifting violet clouds.
    veil = mist.point(lambda v: max(0, v - 120) * 150 // 135)
    tile.paste(heather, (0, 0), veil)
    draw_stars(tile, rng, 900)
    return tile.convert("RGB")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_artwork.py <display-font.ttf> <out-folder>")
    font_path, out = sys.argv[1], Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)

    logo = draw_logo(font_path)
    logo.save(out / "logo.png", optimize=True)
    emblem = draw_emblem(ICON_SIZE)
    emblem.save(out / "icon.png", optimize=True)
    (out / "hicolor").mkdir(exist_ok=True)
    for size in ICON_THEME_SIZES:
        icon = emblem if size == ICON_SIZE else emblem.resize((size, size), Image.LANCZOS)
        icon.save(out / "hicolor" / f"{size}x{size}.png", optimize=True)
    draw_tile().save(out / "background.jpg", quality=82, progressive=True, optimize=True)


if __name__ == "__main__":
    main()
