#!/usr/bin/env python3
"""Draws the program's pictures: the icon group APPICON and the bitmap PWRLOGO.

The icon is an open amber archive box with a green arrow rising out of it: the archive's files
being taken out. It is described once, as shapes on a 32 x 32 grid, and rasterised at 16 and 32
pixels, each in 16 colours (the standard VGA palette) and in 256 colours (with shading).

The logo is a 72 x 26 badge, 8 bits per pixel: a dark blue panel with a thin border, the icon at
its left and the words "QBA" and "EXTRACTOR" in small pixel fonts.

Usage: DrawPictures.py OUTPUT_FOLDER   (writes AppIcon.ico and PwrLogo.bmp)
"""
import os
import struct
import sys

# --- The icon, in units of a 32 x 32 grid. Shapes are painted in this order. -------------------
# Each entry: (role, polygon). Roles name colours in the two palettes below.
ICON_SHAPES = [
    ("boxInside", [(3, 12), (29, 12), (29, 17), (3, 17)]),        # the dark inside of the open top
    ("box",       [(2, 16), (30, 16), (28, 30), (4, 30)]),        # the box's front, slightly tapered
    ("boxBand",   [(3, 21), (29, 21), (29, 23), (3, 23)]),        # a strap round the box
    ("arrow",     [(16, 1), (26, 11), (20, 11), (20, 22), (12, 22), (12, 11), (6, 11)]),
]
# Outline: every painted pixel whose neighbour belongs to another shape or to nothing.
OUTLINE_ROLE = "outline"

# Colours per role: (red, green, blue). The 256-colour images shade each fill from light at the
# top to dark at the bottom between the two colours given; the 16-colour images use one colour.
ROLE_COLOURS_256 = {
    "boxInside": ((110, 70, 30), (80, 50, 20)),
    "box":       ((236, 184, 96), (186, 124, 48)),
    "boxBand":   ((160, 100, 40), (140, 86, 32)),
    "arrow":     ((120, 210, 110), (40, 140, 60)),
    "outline":   ((40, 32, 24), (40, 32, 24)),
}
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
ROLE_COLOURS_16 = {"boxInside": 1, "box": 11, "boxBand": 3, "arrow": 10, "outline": 0}


def inside(polygon, x, y):
    """Even-odd test of the point (x, y) against a polygon."""
    result = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def rasterise_icon(size, shaded):
    """A size x size grid of (red, green, blue) or None (transparent)."""
    scale = 32.0 / size
    owner = [[None] * size for _ in range(size)]
    for index, (role, polygon) in enumerate(ICON_SHAPES):
        for y in range(size):
            for x in range(size):
                if inside(polygon, (x + 0.5) * scale, (y + 0.5) * scale):
                    owner[y][x] = index
    pixels = [[None] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            index = owner[y][x]
            if index is None:
                continue
            role = ICON_SHAPES[index][0]
            neighbours = [owner[y + dy][x + dx] if 0 <= x + dx < size and 0 <= y + dy < size else None
                          for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))]
            # The arrow stands in front: it keeps its outline against everything, the box parts
            # only against the outside and the arrow.
            edge = any(n is None or (n != index and (role == "arrow" or ICON_SHAPES[n][0] == "arrow"))
                       for n in neighbours)
            if edge:
                role = OUTLINE_ROLE
            pixels[y][x] = colour_of(role, y / max(size - 1, 1), shaded)
    return pixels


def colour_of(role, t, shaded):
    if not shaded:
        return VGA[ROLE_COLOURS_16[role]]
    top, bottom = ROLE_COLOURS_256[role]
    return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))


# --- The logo. -----------------------------------------------------------------------------------
LOGO_WIDTH, LOGO_HEIGHT = 72, 26
PANEL_TOP, PANEL_BOTTOM = (40, 70, 130), (18, 34, 74)
PANEL_BORDER = (10, 20, 48)
TITLE_COLOUR = (255, 255, 255)
CAPTION_COLOUR = (150, 190, 240)

# 5 x 7 glyphs, drawn twice as large: "QBA".
BIG_FONT = {
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
}
# 3 x 5 glyphs at their own size: "EXTRACTOR".
SMALL_FONT = {
    "E": ["###", "#..", "##.", "#..", "###"],
    "X": ["#.#", "#.#", ".#.", "#.#", "#.#"],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "R": ["##.", "#.#", "##.", "#.#", "#.#"],
    "A": [".#.", "#.#", "###", "#.#", "#.#"],
    "C": [".##", "#..", "#..", "#..", ".##"],
    "O": [".#.", "#.#", "#.#", "#.#", ".#."],
}


def draw_text(pixels, font, text, left, top, scale, gap, colour):
    x = left
    for letter in text:
        glyph = font[letter]
        for row, line in enumerate(glyph):
            for column, mark in enumerate(line):
                if mark == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            pixels[top + row * scale + dy][x + column * scale + dx] = colour
        x += len(glyph[0]) * scale + gap


def draw_logo():
    pixels = []
    for y in range(LOGO_HEIGHT):
        t = y / (LOGO_HEIGHT - 1)
        row = tuple(round(a + (b - a) * t) for a, b in zip(PANEL_TOP, PANEL_BOTTOM))
        pixels.append([row] * LOGO_WIDTH)
    for x in range(LOGO_WIDTH):
        pixels[0][x] = pixels[LOGO_HEIGHT - 1][x] = PANEL_BORDER
    for y in range(LOGO_HEIGHT):
        pixels[y][0] = pixels[y][LOGO_WIDTH - 1] = PANEL_BORDER
    icon = rasterise_icon(20, shaded=True)
    for y in range(20):
        for x in range(20):
            if icon[y][x] is not None:
                pixels[3 + y][4 + x] = icon[y][x]
    draw_text(pixels, BIG_FONT, "QBA", 29, 3, 2, 2, TITLE_COLOUR)
    draw_text(pixels, SMALL_FONT, "EXTRACTOR", 29, 19, 1, 1, CAPTION_COLOUR)
    return pixels


# --- File formats. -------------------------------------------------------------------------------
def palette_of(pixels, fixed=None):
    """The image's colours as a palette, and each pixel's index into it."""
    if fixed is not None:
        palette = list(fixed)
    else:
        palette = sorted({p for row in pixels for p in row if p is not None})
        palette = [(0, 0, 0)] + [p for p in palette if p != (0, 0, 0)]
    if len(palette) > 256:
        raise SystemExit("too many colours for 8 bits per pixel")
    lookup = {c: i for i, c in enumerate(palette)}
    indices = [[0 if p is None else lookup[p] for p in row] for row in pixels]
    return palette, indices


def dib(pixels, bits, palette_size, fixed=None, with_mask=False):
    """A device-independent bitmap (header, palette, bottom-up rows), with an icon's AND mask."""
    height = len(pixels)
    width = len(pixels[0])
    palette, indices = palette_of(pixels, fixed)
    palette = palette + [(0, 0, 0)] * (palette_size - len(palette))
    header = struct.pack("<IiiHHIIiiII", 40, width, height * (2 if with_mask else 1), 1, bits, 0,
                         0, 0, 0, palette_size if not with_mask else 0, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    stride = (width * bits + 31) // 32 * 4
    rows = b""
    for row in reversed(indices):
        if bits == 8:
            data = bytes(row)
        else:
            data = bytes((row[i] << 4) | (row[i + 1] if i + 1 < width else 0) for i in range(0, width, 2))
        rows += data + b"\0" * (stride - len(data))
    mask = b""
    if with_mask:
        mask_stride = (width + 31) // 32 * 4
        for row in reversed(pixels):
            bits_row = bytearray(mask_stride)
            for x, p in enumerate(row):
                if p is None:
                    bits_row[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits_row)
    return header + colours + rows + mask


def write_icon(path):
    images = []
    for size in (16, 32):
        images.append((size, 4, dib(rasterise_icon(size, False), 4, 16, fixed=VGA, with_mask=True)))
        images.append((size, 8, dib(rasterise_icon(size, True), 8, 256, with_mask=True)))
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    body = b""
    for size, bits, data in images:
        directory += struct.pack("<BBBBHHII", size, size, 16 if bits == 4 else 0, 0, 1, bits,
                                 len(data), offset + len(body))
        body += data
    with open(path, "wb") as out:
        out.write(directory + body)


def write_bitmap(path):
    data = dib(draw_logo(), 8, 256)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(data), 0, 0, 14 + 40 + 256 * 4)
    with open(path, "wb") as out:
        out.write(header + data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    write_icon(os.path.join(sys.argv[1], "AppIcon.ico"))
    write_bitmap(os.path.join(sys.argv[1], "PwrLogo.bmp"))
