#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the loader's pictures into resources/ (Python standard library only).

    python3 tools/make_pictures.py [OUTPUT_DIR]

Writes, into OUTPUT_DIR (resources/ beside this folder by default):
  device.bmp       200 x 67, 256-colour BMP, the picture in the Win32 window
  device.png       the same pixels as a palette PNG, for the Qt window
  veltra.ico       the window icon: 32 x 32 and 16 x 16, 16 colours each
  veltra_icon.png  the 32 x 32 icon with an alpha channel, for the Qt window

    python3 tools/make_pictures.py --icons OUTPUT_DIR

Writes the icon for the desktop menu in the usual theme sizes instead:
veltra-loader-N.png for N = 16, 32, 48, 64, 128 and 256 (the sizes above 32
are the 32 x 32 layout scaled up).

The picture: a circuit board with the controller, a crystal and a status LED,
a serial connector at its edge and the cable leaving to the right, with an
arrow showing the firmware going in. The icon shows the chip and the arrow.

Shapes are drawn supersampled and averaged down, so edges are smooth; the
colours are then reduced to the palette each format allows. The picture's
background is one flat colour, palette entry 0, also its bottom-left pixel,
so that a window can draw the picture transparently over its own face; the
PNG marks that entry transparent. The rightmost columns carry only the cable:
the window's picture box is a little narrower than the picture.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- drawing


class Canvas:
    """An RGBA canvas drawn at `ss` samples per pixel in each direction.

    Coordinates are in output pixels: (0, 0) is the top-left corner of the
    top-left pixel, so a pixel's centre is at (x + 0.5, y + 0.5).
    """

    def __init__(self, width, height, ss=4, background=None):
        self.w, self.h, self.ss = width, height, ss
        self.sw, self.sh = width * ss, height * ss
        fill = (background + (255,)) if background else (0, 0, 0, 0)
        self.px = [fill] * (self.sw * self.sh)

    def _fill(self, x0, y0, x1, y1, inside, colour):
        """Sets every sample in the box for which inside(x, y) holds."""
        ss = self.ss
        sx0 = max(0, int(math.floor(x0 * ss)))
        sy0 = max(0, int(math.floor(y0 * ss)))
        sx1 = min(self.sw, int(math.ceil(x1 * ss)))
        sy1 = min(self.sh, int(math.ceil(y1 * ss)))
        c = colour + (255,) if len(colour) == 3 else colour
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / ss
            row = sy * self.sw
            for sx in range(sx0, sx1):
                if inside((sx + 0.5) / ss, y):
                    self.px[row + sx] = c

    def rect(self, x0, y0, x1, y1, colour, r=0.0):
        if r <= 0:
            self._fill(x0, y0, x1, y1, lambda x, y: x0 <= x < x1 and y0 <= y < y1, colour)
            return

        def inside(x, y):
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

        self._fill(x0, y0, x1, y1, inside, colour)

    def circle(self, cx, cy, r, colour):
        self._fill(cx - r, cy - r, cx + r, cy + r,
                   lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour)

    def ring(self, cx, cy, r_out, r_in, colour):
        self._fill(cx - r_out, cy - r_out, cx + r_out, cy + r_out,
                   lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out,
                   colour)

    def polygon(self, points, colour):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        n = len(points)

        def inside(x, y):
            odd = False
            j = n - 1
            for i in range(n):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    odd = not odd
                j = i
            return odd

        self._fill(min(xs), min(ys), max(xs), max(ys), inside, colour)

    def line(self, x0, y0, x1, y1, width, colour):
        """A stroke with round ends, so that polylines join cleanly."""
        r = width / 2.0
        dx, dy = x1 - x0, y1 - y0
        length2 = dx * dx + dy * dy or 1e-12

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
            px, py = x0 + t * dx - x, y0 + t * dy - y
            return px * px + py * py <= r * r

        self._fill(min(x0, x1) - r, min(y0, y1) - r, max(x0, x1) + r, max(y0, y1) + r,
                   inside, colour)

    def path(self, points, width, colour):
        for a, b in zip(points, points[1:]):
            self.line(a[0], a[1], b[0], b[1], width, colour)

    def pixels(self):
        """Averages the samples down: a list of RGBA tuples, row by row."""
        ss, out = self.ss, []
        n = ss * ss
        for y in range(self.h):
            for x in range(self.w):
                r = g = b = a = 0
                for sy in range(y * ss, y * ss + ss):
                    row = sy * self.sw
                    for sx in range(x * ss, x * ss + ss):
                        pr, pg, pb, pa = self.px[row + sx]
                        r += pr * pa
                        g += pg * pa
                        b += pb * pa
                        a += pa
                if a == 0:
                    out.append((0, 0, 0, 0))
                else:
                    out.append((round(r / a), round(g / a), round(b / a), round(a / n)))
        return out


# ---------------------------------------------------------------- colours


def median_cut(colours, count):
    """Reduces {rgb: weight} to at most `count` colours (weighted means)."""
    boxes = [list(colours.items())]
    while len(boxes) < count:
        best, best_range, axis = None, -1, 0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            for k in range(3):
                values = [c[0][k] for c in box]
                spread = (max(values) - min(values)) * math.sqrt(sum(c[1] for c in box))
                if spread > best_range:
                    best, best_range, axis = i, spread, k
        if best is None:
            break
        box = sorted(boxes.pop(best), key=lambda c: c[0][axis])
        total = sum(c[1] for c in box)
        acc, cut = 0, 1
        for i, c in enumerate(box):
            acc += c[1]
            if acc >= total / 2:
                cut = max(1, min(len(box) - 1, i + 1))
                break
        boxes += [box[:cut], box[cut:]]
    palette = []
    for box in boxes:
        total = sum(c[1] for c in box)
        palette.append(tuple(round(sum(c[0][k] * c[1] for c in box) / total) for k in range(3)))
    return palette


def nearest(palette, rgb, cache):
    if rgb not in cache:
        cache[rgb] = min(range(len(palette)),
                         key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))
    return cache[rgb]


def to_indexed(rgb_pixels, size, fixed=()):
    """Palette of `size` entries starting with `fixed`, and one index a pixel.

    Colours equal to a fixed entry map to it exactly; the rest share the
    other entries. A picture with few enough colours keeps them all.
    """
    fixed = list(fixed)
    counts = {}
    for p in rgb_pixels:
        if p not in fixed:
            counts[p] = counts.get(p, 0) + 1
    free = size - len(fixed)
    extra = list(counts) if len(counts) <= free else median_cut(counts, free)
    palette = fixed + extra
    cache = {c: i for i, c in enumerate(fixed)}
    indices = [nearest(palette, p, cache) for p in rgb_pixels]
    palette += [(0, 0, 0)] * (size - len(palette))
    return palette, indices


# ---------------------------------------------------------------- files


def png(width, height, rows, colour_type, palette=None, transparent=None):
    """rows: a list of byte strings, one a row, without the filter byte."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
        if transparent is not None:
            out += chunk(b"tRNS", bytes(255 if i != transparent else 0
                                        for i in range(transparent + 1)))
    raw = b"".join(b"\x00" + r for r in rows)
    out += chunk(b"IDAT", zlib.compress(raw, 9))
    out += chunk(b"IEND", b"")
    return out


def bitmap_info(width, height, bits, colours, image_bytes):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, image_bytes,
                       2835, 2835, colours, 0)


def bmp8(width, height, palette, indices):
    stride = (width + 3) & ~3
    rows = b""
    for y in range(height - 1, -1, -1):  # bottom-up
        row = bytes(indices[y * width:(y + 1) * width])
        rows += row + b"\x00" * (stride - width)
    info = bitmap_info(width, height, 8, 256, len(rows))
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + len(info) + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    return header + info + colours + rows


def ico_image_4bpp(size, palette, indices, opaque):
    """One icon image: BITMAPINFOHEADER, 16 colours, XOR bits, AND mask."""
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = and_ = b""
    for y in range(size - 1, -1, -1):
        row = bytearray(xor_stride)
        mask = bytearray(and_stride)
        for x in range(size):
            i = y * size + x
            value = indices[i] if opaque[i] else 0
            row[x // 2] |= value << (4 if x % 2 == 0 else 0)
            if not opaque[i]:
                mask[x // 8] |= 0x80 >> (x % 8)
        xor += bytes(row)
        and_ += bytes(mask)
    info = bitmap_info(size, size * 2, 4, 16, len(xor) + len(and_))
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return info + colours + xor + and_


def ico(images):
    """images: a list of (size, data) from ico_image_4bpp."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset + len(body))
        body += data
    return out + body


# ---------------------------------------------------------------- pictures

FACE = (212, 208, 200)          # dialog face grey; keyed out when drawn transparently
BOARD = (58, 112, 98)
BOARD_EDGE = (38, 80, 69)
BOARD_LIGHT = (66, 124, 109)
TRACE = (104, 160, 140)
COPPER = (206, 170, 96)
COPPER_DARK = (150, 118, 60)
CHIP = (44, 48, 54)
CHIP_TOP = (58, 63, 70)
CHIP_MARK = (30, 33, 37)
PIN = (190, 195, 201)
PIN_DARK = (132, 138, 145)
METAL = (176, 182, 189)
METAL_LIGHT = (214, 218, 223)
METAL_DARK = (104, 110, 118)
CABLE = (72, 78, 86)
CABLE_LIGHT = (98, 105, 114)
ARROW = (44, 78, 146)
ARROW_LIGHT = (84, 122, 192)
ARROW_DARK = (26, 44, 86)
LED = (240, 170, 60)
LED_LIGHT = (255, 226, 160)
CAP = (196, 160, 110)


def arrow_left(c, tip_x, cy, length, shaft, head_w, head_len, colour, light):
    """An arrow pointing left, tip at (tip_x, cy)."""
    tail = tip_x + length
    neck = tip_x + head_len
    c.polygon([(tip_x, cy), (neck, cy - head_w / 2), (neck, cy - shaft / 2),
               (tail, cy - shaft / 2), (tail, cy + shaft / 2), (neck, cy + shaft / 2),
               (neck, cy + head_w / 2)], colour)
    # A lighter band along the upper half of the shaft gives it some depth.
    c.polygon([(neck + 0.5, cy - shaft / 2 + 1), (tail - 1, cy - shaft / 2 + 1),
               (tail - 1, cy - 0.5), (neck + 0.5, cy - 0.5)], light)


def draw_device():
    c = Canvas(200, 67, ss=4, background=FACE)

    # The board, with mounting holes in its corners.
    c.rect(3, 4, 146, 63, BOARD_EDGE, r=5)
    c.rect(4, 5, 145, 62, BOARD, r=4)
    c.rect(5, 6, 144, 9, BOARD_LIGHT, r=1.5)
    for hx, hy in ((10, 11), (139, 11), (10, 56), (139, 56)):
        c.circle(hx, hy, 3.2, COPPER_DARK)
        c.circle(hx, hy, 2.6, COPPER)
        c.circle(hx, hy, 1.5, FACE)

    # The controller: a 40-pin package lying across the board.
    chip_x0, chip_x1, chip_y0, chip_y1 = 34, 104, 22, 45
    pins = 16
    pitch = (chip_x1 - chip_x0 - 6) / (pins - 1)

    # Traces first, so that pins and parts sit on them; most end in a pad.
    tw = 1.6
    pads = []
    for i in range(pins):
        x = chip_x0 + 3 + i * pitch + 0.5
        if i % 3 == 0 and i < 13:
            c.path([(x, chip_y0 - 2), (x, 15), (x + 3, 12)], tw, TRACE)
            if i != 6:  # pin 6's trace runs to the LED instead
                pads.append((x + 3, 12))
        if i % 4 == 1 and i < 12:
            c.path([(x, chip_y1 + 2), (x, 52), (x - 3, 55)], tw, TRACE)
            pads.append((x - 3, 55))
    # Serial lines from the controller to the connector.
    c.path([(chip_x1 - 4.5, chip_y1 + 2), (chip_x1 - 4.5, 50), (112, 50),
            (120, 42), (134, 42)], tw, TRACE)
    c.path([(chip_x1 - 8.5, chip_y1 + 2), (chip_x1 - 8.5, 54), (114, 54),
            (124, 46), (134, 46)], tw, TRACE)
    c.path([(chip_x1 - 4.5, chip_y0 - 2), (chip_x1 - 4.5, 17), (116, 17),
            (124, 25), (134, 25)], tw, TRACE)
    # The crystal's and the LED's traces.
    c.path([(chip_x0 + 3.5, chip_y1 + 2), (chip_x0 + 3.5, 49), (24, 49), (19, 44)], tw, TRACE)
    c.path([(chip_x0 + 3.5 + pitch, chip_y1 + 2), (chip_x0 + 3.5 + pitch, 51),
            (22, 51), (15, 44)], tw, TRACE)
    c.path([(chip_x0 + 3.5, chip_y0 - 2), (chip_x0 + 3.5, 19), (24, 19), (20, 23)], tw, TRACE)
    c.path([(16.5, 23), (16.5, 43)], tw, TRACE)
    for px, py in pads:
        c.circle(px, py, 1.8, COPPER)
        c.circle(px, py, 0.7, BOARD_EDGE)

    # Pins, then the body over their inner ends.
    for i in range(pins):
        x = chip_x0 + 3 + i * pitch
        c.rect(x - 0.2, chip_y0 - 3, x + 1.2, chip_y1 + 3, PIN_DARK, r=0.4)
        c.rect(x, chip_y0 - 3, x + 1.0, chip_y1 + 3, PIN, r=0.4)
    c.rect(chip_x0, chip_y0, chip_x1, chip_y1, CHIP, r=1.5)
    c.rect(chip_x0 + 1, chip_y0 + 1, chip_x1 - 1, chip_y0 + 4, CHIP_TOP, r=1)
    c.circle(chip_x0, (chip_y0 + chip_y1) / 2, 3, CHIP_MARK)       # the notch
    c.circle(chip_x0 + 5, chip_y1 - 4.5, 1.3, CHIP_MARK)           # pin 1

    # The crystal and two load capacitors, left of the controller.
    c.rect(11, 28, 27, 38, METAL_DARK, r=5)
    c.rect(12, 29, 26, 37, METAL, r=4)
    c.rect(14, 30, 24, 32, METAL_LIGHT, r=1)
    c.rect(12, 42, 21, 46, CAP, r=1)
    c.rect(12, 20, 21, 24, CAP, r=1)

    # The status LED with its glow, at the end of pin 6's trace.
    for r, a in ((6.5, 40), (5.0, 70), (3.8, 110)):
        glow = tuple(round(BOARD[k] + (LED[k] - BOARD[k]) * a / 255) for k in range(3))
        c.circle(68, 13, r, glow)
    c.circle(68, 13, 2.8, LED)
    c.circle(67.2, 12.2, 1.1, LED_LIGHT)

    # The serial connector at the board's edge: a D-shaped metal shell.
    c.rect(131, 16, 137, 51, METAL_DARK, r=1)
    c.polygon([(136, 18), (150, 22), (150, 45), (136, 49)], METAL_DARK)
    c.polygon([(137, 19.5), (149, 23), (149, 44), (137, 47.5)], METAL)
    c.polygon([(139, 22.5), (147, 25), (147, 42), (139, 44.5)], CHIP)
    for i in range(5):
        c.circle(141.2, 25.5 + i * 4, 0.9, PIN)
    for i in range(4):
        c.circle(144.8, 27.5 + i * 4, 0.9, PIN)
    c.circle(134, 18.5, 1.2, METAL_LIGHT)
    c.circle(134, 48.5, 1.2, METAL_LIGHT)

    # The cable, leaving to the right past the picture's edge.
    c.rect(150, 27, 160, 40, CABLE, r=2)
    c.rect(151, 28, 159, 31, CABLE_LIGHT, r=1)
    c.rect(158, 30.5, 201, 36.5, CABLE)
    c.rect(158, 31.5, 201, 33, CABLE_LIGHT)

    # The firmware going in.
    arrow_left(c, 153, 15, 37, 6, 14, 10, ARROW, ARROW_LIGHT)
    return c


# The icon's layout for each size, on whole pixels so that it stays crisp:
# the chip's body, where its pins start along each side, their width, how far
# they stand out, and the arrow (tail, tip, shaft and head widths, head
# length, rim).
ICON_LAYOUT = {
    32: dict(body=(4, 8, 24, 28), pins=(3, 7, 11, 15), pin_w=2, pin_out=3,
             tail=(27.5, 4.5), tip=(16, 16), shaft=6, head=14, head_len=8, rim=1),
    16: dict(body=(1, 5, 11, 15), pins=(2, 6), pin_w=2, pin_out=1,
             tail=(14, 2), tip=(8, 8), shaft=2, head=0, head_len=5, rim=1),
}


MENU_ICON_SIZES = (16, 32, 48, 64, 128, 256)


def icon_layout(size):
    """The layout for `size`, and the factor the 32 x 32 drawing is scaled by."""
    if size in ICON_LAYOUT:
        return ICON_LAYOUT[size], 1
    k = size / 32
    L = dict(ICON_LAYOUT[32])
    for key in ("body", "pins", "tail", "tip"):
        L[key] = tuple(v * k for v in L[key])
    for key in ("pin_w", "pin_out", "shaft", "head", "head_len", "rim"):
        L[key] = L[key] * k
    return L, k


def draw_icon(size):
    """The chip with the arrow coming in, on a transparent background."""
    L, k = icon_layout(size)
    # Fewer samples for the big sizes: their edges span many pixels anyway.
    c = Canvas(size, size, ss=8 if size <= 32 else 4)

    # A square package with pins on all four sides. The pins have a dark
    # edge so that they show on a light title bar as well as on a dark one.
    x0, y0, x1, y1 = L["body"]
    w, out = L["pin_w"], L["pin_out"]
    edge = 0.5 * k if size >= 32 else 0.35
    for p in L["pins"]:
        for inset, colour in ((0, METAL_DARK), (edge, METAL_LIGHT)):
            c.rect(x0 + p + inset, y0 - out + inset, x0 + p + w - inset, y1 + out - inset, colour)
            c.rect(x0 - out + inset, y0 + p + inset, x1 + out - inset, y0 + p + w - inset, colour)
    c.rect(x0, y0, x1, y1, CHIP_MARK, r=2 * k if size >= 32 else 1)
    c.rect(x0 + edge, y0 + edge, x1 - edge, y1 - edge, CHIP, r=1.5 * k if size >= 32 else 0.8)
    if size >= 32:
        c.rect(x0 + 1.5 * k, y0 + 1.5 * k, x1 - 1.5 * k, y0 + 3 * k, CHIP_TOP, r=0.75 * k)
        c.circle(x0 + 4.5 * k, y1 - 4.5 * k, 2 * k, LED)
    else:
        c.circle(x0 + 2.5, y1 - 2.5, 1.2, LED)

    if size < 32:
        # Too small for a filled arrow: strokes stay readable, an arrow
        # drawn as a shaft and the two arms of its head, tip at lower left.
        tx, ty = L["tip"]
        ax, ay = L["tail"]
        arm = L["head_len"]
        strokes = [((ax, ay), (tx, ty)), ((tx, ty), (tx, ty - arm)), ((tx, ty), (tx + arm, ty))]
        for width, colour in ((L["shaft"] + 2 * L["rim"], ARROW_DARK), (L["shaft"], ARROW)):
            for (x_a, y_a), (x_b, y_b) in strokes:
                c.line(x_a, y_a, x_b, y_b, width, colour)
        return c

    # The arrow coming down-left into the chip.
    ax, ay = L["tail"]
    tx, ty = L["tip"]
    dx, dy = tx - ax, ty - ay
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    nx, ny = -uy, ux

    def outline(grow):
        shaft, head_w = L["shaft"] + 2 * grow, L["head"] + 3 * grow
        ex, ey = ax - ux * grow, ay - uy * grow
        px, py = tx + ux * grow * 1.6, ty + uy * grow * 1.6
        bx, by = tx - ux * L["head_len"], ty - uy * L["head_len"]
        return [(ex + nx * shaft / 2, ey + ny * shaft / 2),
                (bx + nx * shaft / 2, by + ny * shaft / 2),
                (bx + nx * head_w / 2, by + ny * head_w / 2),
                (px, py),
                (bx - nx * head_w / 2, by - ny * head_w / 2),
                (bx - nx * shaft / 2, by - ny * shaft / 2),
                (ex - nx * shaft / 2, ey - ny * shaft / 2)]

    # A dark rim first so that the arrow stands out over the chip.
    c.polygon(outline(L["rim"]), ARROW_DARK)
    body = outline(0)
    c.polygon(body, ARROW)
    if size >= 32:
        c.polygon([body[0], body[1],
                   ((body[1][0] + body[5][0]) / 2, (body[1][1] + body[5][1]) / 2),
                   ((body[0][0] + body[6][0]) / 2, (body[0][1] + body[6][1]) / 2)], ARROW_LIGHT)
    return c


# ---------------------------------------------------------------- main


def rgba_png(size, pixels):
    rows = [bytes(v for p in pixels[y * size:(y + 1) * size] for v in p) for y in range(size)]
    return png(size, size, rows, 6)


def write_menu_icons(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for size in MENU_ICON_SIZES:
        with open(os.path.join(out_dir, "veltra-loader-%d.png" % size), "wb") as f:
            f.write(rgba_png(size, draw_icon(size).pixels()))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--icons":
        write_menu_icons(sys.argv[2])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(here), "resources")

    device = draw_device().pixels()
    rgb = [p[:3] for p in device]
    palette, indices = to_indexed(rgb, 256, fixed=[FACE])
    w, h = 200, 67
    assert indices[(h - 1) * w] == 0, "the bottom-left pixel must be the background"
    with open(os.path.join(out_dir, "device.bmp"), "wb") as f:
        f.write(bmp8(w, h, palette, indices))
    used = max(indices) + 1
    rows = [bytes(indices[y * w:(y + 1) * w]) for y in range(h)]
    with open(os.path.join(out_dir, "device.png"), "wb") as f:
        f.write(png(w, h, rows, 3, palette[:used], transparent=0))

    images = []
    for size in (32, 16):
        pixels = draw_icon(size).pixels()
        if size == 32:
            with open(os.path.join(out_dir, "veltra_icon.png"), "wb") as f:
                f.write(rgba_png(size, pixels))
        opaque = [p[3] >= 128 for p in pixels]
        colours = [p[:3] for p, o in zip(pixels, opaque) if o]
        # Entry 0 stays black: the transparent pixels' colour bits are 0.
        palette16, idx = to_indexed(colours, 16, fixed=[(0, 0, 0)])
        it = iter(idx)
        indices16 = [next(it) if o else 0 for o in opaque]
        images.append((size, ico_image_4bpp(size, palette16, indices16, opaque)))
    with open(os.path.join(out_dir, "veltra.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
