#!/usr/bin/env python3
"""Draws the program's built-in pictures and the desktop icons.

Writes resources/images/<name>.xpm (compiled into the program by
src/app/images.cpp) and resources/icons/hicolor/<n>x<n>/apps/tavrel-ipsec-tool.png.
Every picture is drawn from simple shapes with 4x4 supersampling, then reduced
to the exact number of colours its XPM colour table must hold. Transparent
surroundings count as one colour ("None").

Plain Python 3, no extra packages. Run from anywhere:
    python3 tools/make-images.py [--check]
--check only verifies that the files on disk match what the script draws.
"""

import math
import os
import struct
import sys
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGES = os.path.join(TOP, "resources", "images")
ICONS = os.path.join(TOP, "resources", "icons", "hicolor")
APP_ICON_NAME = "tavrel-ipsec-tool"

SUPERSAMPLE = 4

# ---------------------------------------------------------------- colours


def rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def ramp(stops, t):
    """Colour at t (0..1) of a gradient given as [(t0, colour), ...]."""
    t = max(0.0, min(1.0, t))
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(c0, c1, (t - t0) / (t1 - t0) if t1 > t0 else 0.0)
    return stops[-1][1]


def grey(level):
    return (level, level, level)


# ----------------------------------------------------------------- shapes
# A shape is a function (x, y) -> bool plus a bounding box for quick
# rejection. Coordinates are pixels, (0, 0) the top-left corner of the top-left
# pixel; y grows downwards.


class Shape:
    def __init__(self, box, test):
        self.box = box  # (x0, y0, x1, y1)
        self.test = test

    def __call__(self, x, y):
        x0, y0, x1, y1 = self.box
        return x0 <= x <= x1 and y0 <= y <= y1 and self.test(x, y)

    def __or__(self, other):
        return union(self, other)

    def __sub__(self, other):
        return Shape(self.box, lambda x, y: self(x, y) and not other(x, y))

    def __and__(self, other):
        a, b = self.box, other.box
        box = (max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3]))
        return Shape(box, lambda x, y: self(x, y) and other(x, y))


def shifted(shape, dx, dy):
    x0, y0, x1, y1 = shape.box
    return Shape((x0 + dx, y0 + dy, x1 + dx, y1 + dy), lambda x, y: shape(x - dx, y - dy))


def union(*shapes):
    box = (min(s.box[0] for s in shapes), min(s.box[1] for s in shapes),
           max(s.box[2] for s in shapes), max(s.box[3] for s in shapes))
    return Shape(box, lambda x, y: any(s(x, y) for s in shapes))


def circle(cx, cy, r):
    return Shape((cx - r, cy - r, cx + r, cy + r),
                 lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r)


def ellipse(cx, cy, rx, ry):
    return Shape((cx - rx, cy - ry, cx + rx, cy + ry),
                 lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0)


def angle_of(cx, cy, x, y):
    """Angle in degrees, 0 to the right, 90 downwards, in [0, 360)."""
    return math.degrees(math.atan2(y - cy, x - cx)) % 360.0


def in_arc(a, start, end):
    """True if angle a lies on the arc going clockwise (screen) from start to end."""
    start %= 360.0
    end %= 360.0
    if start <= end:
        return start <= a <= end
    return a >= start or a <= end


def ring(cx, cy, r, width, start=None, end=None):
    """A stroke of the given width along a circle, optionally only an arc."""
    half = width / 2.0

    def test(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) > half:
            return False
        return start is None or in_arc(angle_of(cx, cy, x, y), start, end)
    shape = Shape((cx - r - half, cy - r - half, cx + r + half, cy + r + half), test)
    if start is None:
        return shape
    # Round caps at both ends of an arc.
    caps = [circle(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a)), half)
            for a in (start, end)]
    return union(shape, *caps)


def seg_dist(x, y, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
    return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def capsule(x0, y0, x1, y1, width):
    half = width / 2.0
    box = (min(x0, x1) - half, min(y0, y1) - half, max(x0, x1) + half, max(y0, y1) + half)
    return Shape(box, lambda x, y: seg_dist(x, y, x0, y0, x1, y1) <= half)


def polyline(points, width):
    return union(*[capsule(a[0], a[1], b[0], b[1], width) for a, b in zip(points, points[1:])])


def rect(x0, y0, x1, y1):
    return Shape((x0, y0, x1, y1), lambda x, y: True)


def rrect(x0, y0, x1, y1, r):
    def test(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return Shape((x0, y0, x1, y1), test)


def polygon(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    edges = list(zip(points, points[1:] + points[:1]))

    def test(x, y):
        inside = False
        for (xa, ya), (xb, yb) in edges:
            if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / (yb - ya):
                inside = not inside
        return inside
    return Shape((min(xs), min(ys), max(xs), max(ys)), test)


def inset(points, width):
    """The part of a polygon nearer than width to its edge: an inner outline."""
    outer = polygon(points)
    edges = list(zip(points, points[1:] + points[:1]))

    def test(x, y):
        return any(seg_dist(x, y, a[0], a[1], b[0], b[1]) <= width for a, b in edges)
    return outer & Shape(outer.box, test)


def bezier(p0, p1, p2, p3, steps):
    out = []
    for i in range(steps + 1):
        t = i / steps
        a, b, c, d = (1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t * t, t ** 3
        out.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0],
                    a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))
    return out


# -------------------------------------------------------------- rendering


def render(width, height, layers, background=None):
    """Composites layers [(shape, paint)] where paint(x, y) -> (r, g, b[, a]).

    Returns rows of (r, g, b, a) floats, colour not premultiplied."""
    n = SUPERSAMPLE
    offsets = [((i + 0.5) / n, (j + 0.5) / n) for j in range(n) for i in range(n)]
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for ox, oy in offsets:
                x, y = px + ox, py + oy
                if background is not None:
                    c = background(x, y)
                    col, alpha = [c[0], c[1], c[2]], 1.0
                else:
                    col, alpha = [0.0, 0.0, 0.0], 0.0
                for shape, paint in layers:
                    if shape(x, y):
                        c = paint(x, y)
                        a = c[3] if len(c) > 3 else 1.0
                        # "over" with straight colours
                        out_a = a + alpha * (1 - a)
                        if out_a > 0:
                            col = [(c[k] * a + col[k] * alpha * (1 - a)) / out_a for k in range(3)]
                        alpha = out_a
                for k in range(3):
                    acc[k] += col[k] * alpha
                acc[3] += alpha
            a = acc[3] / len(offsets)
            if a > 0:
                row.append((acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        rows.append(row)
    return rows


def solid(colour, alpha=1.0):
    return lambda x, y: (colour[0], colour[1], colour[2], alpha)


def vertical(stops, y0, y1, alpha=1.0):
    def paint(x, y):
        c = ramp(stops, (y - y0) / (y1 - y0))
        return (c[0], c[1], c[2], alpha)
    return paint


def diagonal(stops, x0, y0, x1, y1, alpha=1.0):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def paint(x, y):
        c = ramp(stops, ((x - x0) * dx + (y - y0) * dy) / length2)
        return (c[0], c[1], c[2], alpha)
    return paint


def radial(stops, cx, cy, r, alpha=1.0):
    def paint(x, y):
        c = ramp(stops, math.hypot(x - cx, y - cy) / r)
        return (c[0], c[1], c[2], alpha)
    return paint


# ----------------------------------------------------------- quantising


def to_bytes(colour):
    return tuple(max(0, min(255, int(round(c * 255)))) for c in colour[:3])


def quantise(rows, ncolours, transparent):
    """Maps the picture to exactly ncolours table entries, every one of them used.

    Pixels with alpha below 0.5 become transparent when `transparent`; the
    transparent entry is one of the ncolours. Returns (palette, index rows)
    where palette entry None stands for the transparent colour."""
    weights = {}
    for row in rows:
        for p in row:
            if transparent and p[3] < 0.5:
                continue
            c = to_bytes(p)
            weights[c] = weights.get(c, 0) + 1
    has_clear = transparent and any(p[3] < 0.5 for row in rows for p in row)
    want = ncolours - (1 if has_clear else 0)
    if len(weights) < want:
        raise SystemExit("only %d distinct colours drawn, %d needed" % (len(weights), want))

    # Median cut to a few more boxes than wanted, then merge the closest pairs.
    boxes = [list(weights.items())]
    target = min(len(weights), want * 2)
    while len(boxes) < target:
        best, best_score, best_axis = None, -1, 0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            for axis in range(3):
                values = [c[axis] for c, _ in box]
                score = (max(values) - min(values)) * math.sqrt(sum(w for _, w in box))
                if score > best_score:
                    best, best_score, best_axis = i, score, axis
        if best is None:
            break
        box = sorted(boxes.pop(best), key=lambda cw: (cw[0][best_axis], cw[0]))
        total = sum(w for _, w in box)
        run, cut = 0, 1
        for k, (_, w) in enumerate(box[:-1]):
            run += w
            cut = k + 1
            if run * 2 >= total:
                break
        boxes.append(box[:cut])
        boxes.append(box[cut:])

    clusters = []
    for box in boxes:
        n = sum(w for _, w in box)
        mean = tuple(sum(c[k] * w for c, w in box) / n for k in range(3))
        clusters.append([mean, n, [c for c, _ in box]])
    while len(clusters) > want:
        best, best_cost = None, None
        for i in range(len(clusters)):
            mi, ni, _ = clusters[i]
            for j in range(i + 1, len(clusters)):
                mj, nj, _ = clusters[j]
                d2 = (0.30 * (mi[0] - mj[0]) ** 2 + 0.59 * (mi[1] - mj[1]) ** 2
                      + 0.11 * (mi[2] - mj[2]) ** 2)
                cost = ni * nj / (ni + nj) * d2
                if best_cost is None or cost < best_cost:
                    best, best_cost = (i, j), cost
        i, j = best
        mi, ni, ci = clusters[i]
        mj, nj, cj = clusters[j]
        merged = [tuple((mi[k] * ni + mj[k] * nj) / (ni + nj) for k in range(3)), ni + nj, ci + cj]
        clusters[j] = clusters[-1]
        clusters.pop()
        clusters[i] = merged

    # Round, and keep the entries distinct (a nudge keeps grey pictures grey).
    palette, seen, lookup = [], set(), {}
    for mean, _, members in sorted(clusters, key=lambda c: -c[1]):
        c = tuple(int(round(v)) for v in mean)
        step = 1
        while c in seen:
            c = tuple(max(0, min(255, v + step)) for v in c)
            step = -step - (1 if step > 0 else -1)
        seen.add(c)
        for m in members:
            lookup[m] = len(palette)
        palette.append(c)
    if has_clear:
        palette.append(None)
    clear = len(palette) - 1
    index_rows = [[clear if (transparent and p[3] < 0.5) else lookup[to_bytes(p)] for p in row]
                  for row in rows]
    assert len(palette) == ncolours
    return palette, index_rows


# --------------------------------------------------------------- writers

XPM_CHARS = (".+@#$%&*=-;>,')!~{]^/(_:<[}|1234567890abcdefghijklmnopqrstuvwxyz"
             "ABCDEFGHIJKLMNOPQRSTUVWXYZ`")


def xpm_text(name, palette, index_rows):
    height, width = len(index_rows), len(index_rows[0])
    cpp = 1 if len(palette) <= len(XPM_CHARS) + 1 else 2
    keys, k = [], 0
    for entry in palette:
        if entry is None:
            keys.append(" " * cpp)
            continue
        if cpp == 1:
            keys.append(XPM_CHARS[k])
        else:
            keys.append(XPM_CHARS[k // len(XPM_CHARS)] + XPM_CHARS[k % len(XPM_CHARS)])
        k += 1
    lines = ["/* XPM */", "static const char *const %s_xpm[] = {" % name,
             '"%d %d %d %d",' % (width, height, len(palette), cpp)]
    for key, entry in zip(keys, palette):
        colour = "None" if entry is None else "#%02X%02X%02X" % entry
        lines.append('"%s c %s",' % (key, colour))
    for r, row in enumerate(index_rows):
        end = "" if r == height - 1 else ","
        lines.append('"%s"%s' % ("".join(keys[i] for i in row), end))
    lines.append("};")
    return "\n".join(lines) + "\n"


def png_bytes(rows):
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes(to_bytes((r, g, b))) + bytes([max(0, min(255, int(round(a * 255))))])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


# ------------------------------------------------------------ the shield
# The tray icons and the program icon share one design: a heater shield with a
# clear dark outline and a white padlock on it. Open padlock: nothing active;
# closed padlock with three dots: active, no echo replies yet; closed padlock
# with a keyhole: the tunnel answers. The colour tells the state as well.


def shield_outline(size):
    s = size / 32.0
    left, right, top = 3.0 * s, 29.0 * s, 2.6 * s
    mid, tip = 16.0 * s, 30.4 * s
    r = 2.4 * s
    pts = [(left + r, top), (right - r, top)]
    pts += [(right - r + r * math.sin(math.radians(a)), top + r - r * math.cos(math.radians(a)))
            for a in range(15, 90, 15)]
    pts += [(right, top + r), (right, 15.0 * s)]
    pts += bezier((right, 15.0 * s), (right, 24.0 * s), (21.5 * s, 27.5 * s), (mid, tip), 16)[1:]
    pts += bezier((mid, tip), (10.5 * s, 27.5 * s), (left, 24.0 * s), (left, 15.0 * s), 16)[1:]
    pts += [(left, top + r)]
    pts += [(left + r - r * math.cos(math.radians(a)), top + r - r * math.sin(math.radians(a)))
            for a in range(15, 90, 15)]
    return pts


def padlock(size, locked, mark):
    """Body, shackle and face mark ("keyhole" or "dots") of the padlock in a size x size icon."""
    s = size / 32.0
    body = rrect(9.6 * s, 14.6 * s, 22.4 * s, 24.6 * s, 1.6 * s)
    stroke = 2.6 * s
    r = 3.6 * s
    if locked:
        cy = 11.6 * s
        shackle = union(ring(16 * s, cy, r, stroke, 180, 360),
                        capsule(16 * s - r, cy, 16 * s - r, 15.4 * s, stroke),
                        capsule(16 * s + r, cy, 16 * s + r, 15.4 * s, stroke))
    else:
        # Lifted and turned out to the left: its right leg hangs free.
        cx, cy = 12.4 * s, 9.8 * s
        shackle = union(ring(cx, cy, r, stroke, 180, 360),
                        capsule(cx + r, cy, cx + r, 15.4 * s, stroke),
                        capsule(cx - r, cy, cx - r, 11.4 * s, stroke))
    if mark == "keyhole":
        face = union(circle(16 * s, 18.6 * s, 1.55 * s),
                     polygon([(15.2 * s, 18.8 * s), (16.8 * s, 18.8 * s),
                              (17.3 * s, 22.4 * s), (14.7 * s, 22.4 * s)]))
    else:
        # Three dots: still waiting for the far side.
        face = union(*[circle(cx * s, 19.6 * s, 1.45 * s) for cx in (12.4, 16.0, 19.6)])
    return body, shackle, face


def shield_layers(size, scheme, locked, mark="keyhole"):
    """scheme: outline, light, mid, dark (fill gradient), lock_hi, lock_lo, key."""
    s = size / 32.0
    pts = shield_outline(size)
    shield = polygon(pts)
    line = max(1.0, 1.5 * s)
    fill = diagonal([(0.0, scheme["light"]), (0.55, scheme["mid"]), (1.0, scheme["dark"])],
                    4 * s, 2 * s, 26 * s, 30 * s)
    left_half = shield & rect(0, 0, 16 * s, size)
    gloss = shield & ellipse(11.5 * s, 5.0 * s, 11.0 * s, 6.5 * s)
    body, shackle, keyhole = padlock(size, locked, mark)
    lock_paint = vertical([(0.0, scheme["lock_hi"]), (1.0, scheme["lock_lo"])], 6 * s, 25 * s)
    shade = scheme.get("shade", scheme["dark"])
    return [
        (shield, fill),
        (left_half, solid((1, 1, 1), 0.10)),
        (gloss, solid((1, 1, 1), 0.16)),
        # a soft drop shadow under the padlock
        (shifted(body, 0.9 * s, 0.9 * s) & shield, solid(shade, 0.45)),
        (shifted(shackle, 0.9 * s, 0.9 * s) & shield, solid(shade, 0.45)),
        (shackle, vertical([(0.0, scheme["lock_hi"]), (1.0, scheme["lock_lo"])], 6 * s, 16 * s)),
        (body, lock_paint),
        (keyhole, solid(scheme["key"])),
        (inset(pts, line), vertical([(0.0, scheme["outline_hi"]), (1.0, scheme["outline"])],
                                    0, size)),
    ]


SCHEMES = {
    "icon_main": dict(light=rgb("7fb2f0"), mid=rgb("2f74d0"), dark=rgb("123f8c"),
                      outline=rgb("0a2356"), outline_hi=rgb("1a3f80"),
                      lock_hi=rgb("ffffff"), lock_lo=rgb("d4e4f7"), key=rgb("1a4f9c"),
                      shade=rgb("0a2356")),
    "icon_notactive": dict(light=grey(0.80), mid=grey(0.58), dark=grey(0.40),
                           outline=grey(0.22), outline_hi=grey(0.32),
                           lock_hi=grey(1.0), lock_lo=grey(0.86), key=grey(0.45),
                           shade=grey(0.20)),
    "icon_tbnoconn": dict(light=rgb("ffc470"), mid=rgb("f28c1c"), dark=rgb("b85a06"),
                          outline=rgb("5e2c00"), outline_hi=rgb("7a3c04"),
                          lock_hi=rgb("fffaf2"), lock_lo=rgb("fbe3c4"), key=rgb("b35a08"),
                          shade=rgb("5e2c00")),
    "icon_tbconn": dict(light=rgb("8ee68a"), mid=rgb("33b140"), dark=rgb("17741f"),
                        outline=rgb("0b3d10"), outline_hi=rgb("155519"),
                        lock_hi=rgb("fbfff9"), lock_lo=rgb("d6f2d2"), key=rgb("1d7a25"),
                        shade=rgb("0b3d10")),
}


def icon(name, locked, mark="keyhole"):
    return render(32, 32, shield_layers(32, SCHEMES[name], locked, mark))


# -------------------------------------------------------- button bitmaps


def bmp_save():
    # A blue floppy disk: shutter on top, white label below.
    body = rrect(1.5, 1.5, 14.5, 14.5, 1.2)
    notch = polygon([(11.5, 1.0), (15.0, 1.0), (15.0, 4.5)])
    disk = body - notch
    return render(16, 16, [
        (disk, solid(rgb("1d3f7a"))),
        (rrect(2.5, 2.5, 13.5, 13.5, 0.6) - polygon([(11.0, 2.0), (14.0, 2.0), (14.0, 5.0)]),
         diagonal([(0.0, rgb("5d92dc")), (1.0, rgb("2f63b4"))], 2, 2, 14, 14)),
        (rect(4.5, 2.5, 11.0, 6.5), solid(rgb("c9d2dc"))),
        (rect(8.5, 3.2, 10.2, 5.8), solid(rgb("3c4654"))),
        (rect(4.0, 8.5, 12.0, 13.5), solid(rgb("f7f9fc"))),
        (rect(5.0, 10.0, 11.0, 10.7), solid(rgb("9aaecb"))),
        (rect(5.0, 11.8, 11.0, 12.5), solid(rgb("9aaecb"))),
    ])


def bmp_add():
    # A new sheet with a folded corner and a green plus.
    sheet = polygon([(2.5, 1.5), (9.5, 1.5), (12.5, 4.5), (12.5, 14.5), (2.5, 14.5)])
    fold = polygon([(9.5, 1.5), (9.5, 4.5), (12.5, 4.5)])
    plus = union(rect(9.0, 7.5, 12.0, 15.5), rect(6.5, 10.0, 14.5, 13.0))
    plus_edge = union(rect(8.0, 6.5, 13.0, 16.0), rect(5.5, 9.0, 15.5, 14.0))
    return render(16, 16, [
        (sheet, solid(rgb("7d8794"))),
        (polygon([(3.5, 2.5), (9.0, 2.5), (11.5, 5.0), (11.5, 13.5), (3.5, 13.5)]),
         vertical([(0.0, rgb("ffffff")), (1.0, rgb("e2e8f0"))], 2, 14)),
        (fold, solid(rgb("c5ced9"))),
        (rect(4.5, 6.0, 8.5, 6.7), solid(rgb("b9c4d2"))),
        (rect(4.5, 8.0, 7.0, 8.7), solid(rgb("b9c4d2"))),
        (plus_edge, solid(rgb("1f6e24"))),
        (plus, vertical([(0.0, rgb("8fe07a")), (1.0, rgb("2f9e34"))], 7, 15)),
    ])


def bmp_borrar():
    # Delete: a red disc with a white cross.
    disc = circle(7.5, 7.5, 7.2)
    cross = union(capsule(4.9, 4.9, 10.1, 10.1, 2.5), capsule(10.1, 4.9, 4.9, 10.1, 2.5))
    return render(15, 15, [
        (disc, solid(rgb("7a0e0e"))),
        (circle(7.5, 7.5, 6.3), radial([(0.0, rgb("ff8a7a")), (0.55, rgb("e0322a")),
                                         (1.0, rgb("a3120f"))], 5.6, 5.2, 8.5)),
        (ellipse(6.8, 4.4, 4.6, 2.6), solid((1, 1, 1), 0.22)),
        (shifted(cross, 0.6, 0.6), solid(rgb("6b0a08"), 0.4)),
        (cross, vertical([(0.0, rgb("ffffff")), (1.0, rgb("f6e8e6"))], 4, 11)),
    ])


def bmp_buscar():
    # Search: a magnifying glass.
    handle = capsule(9.8, 9.8, 13.2, 13.2, 3.2)
    return render(15, 15, [
        (handle, diagonal([(0.0, rgb("8a6136")), (1.0, rgb("3b250f"))], 9, 11, 14, 12)),
        (circle(6.0, 6.0, 5.6), solid(rgb("2c3a4a"))),
        (circle(6.0, 6.0, 4.9), diagonal([(0.0, rgb("d8dee6")), (1.0, rgb("6f7c8c"))],
                                         1, 1, 11, 11)),
        (circle(6.0, 6.0, 3.6), radial([(0.0, rgb("ffffff")), (0.6, rgb("bfe0fb")),
                                        (1.0, rgb("5d9fd6"))], 4.6, 4.4, 5.6)),
        (ellipse(4.8, 4.4, 1.9, 1.2), solid((1, 1, 1), 0.55)),
    ])


def bmp_plus():
    # Import: a raised green plus.
    outer = union(rrect(5.5, 1.0, 10.5, 15.0, 1.3), rrect(1.0, 5.5, 15.0, 10.5, 1.3))
    inner = union(rrect(6.5, 2.0, 9.5, 14.0, 0.8), rrect(2.0, 6.5, 14.0, 9.5, 0.8))
    return render(16, 16, [
        (outer, solid(rgb("16561b"))),
        (inner, diagonal([(0.0, rgb("b6f29c")), (0.5, rgb("4cbb45")), (1.0, rgb("1f7d25"))],
                         2, 2, 14, 14)),
        (inner & rect(0, 0, 16, 8), solid((1, 1, 1), 0.18)),
    ])


def bmp_ok():
    # OK: a bold green tick.
    tick = [(2.6, 8.6), (6.2, 12.2), (13.4, 3.6)]
    return render(16, 16, [
        (polyline(tick, 4.6), solid(rgb("145a18"))),
        (polyline(tick, 2.8), vertical([(0.0, rgb("8fe07a")), (1.0, rgb("2e9a33"))], 3, 13)),
    ])


def bmp_cancel():
    # Cancel: a bold red cross.
    a = capsule(3.6, 3.6, 12.4, 12.4, 4.4)
    b = capsule(12.4, 3.6, 3.6, 12.4, 4.4)
    ai = capsule(3.6, 3.6, 12.4, 12.4, 2.6)
    bi = capsule(12.4, 3.6, 3.6, 12.4, 2.6)
    return render(16, 16, [
        (a | b, solid(rgb("7a0d0b"))),
        (ai | bi, vertical([(0.0, rgb("ff7b6b")), (1.0, rgb("c41a14"))], 3, 13)),
    ])


def bmp_open():
    # Open file: a yellow folder with its front flap open.
    back = polygon([(1.0, 3.0), (5.5, 3.0), (7.0, 4.5), (13.5, 4.5), (13.5, 13.5), (1.0, 13.5)])
    front = polygon([(3.5, 7.0), (15.5, 7.0), (13.2, 13.5), (1.0, 13.5)])
    return render(16, 16, [
        (back, solid(rgb("8a6412"))),
        (polygon([(2.0, 4.0), (5.0, 4.0), (6.5, 5.5), (12.5, 5.5), (12.5, 12.5), (2.0, 12.5)]),
         solid(rgb("d9a737"))),
        (rect(3.0, 5.6, 11.5, 7.0), solid(rgb("ffffff"))),
        (front, solid(rgb("8a6412"))),
        (polygon([(4.2, 8.0), (14.2, 8.0), (12.5, 12.6), (2.2, 12.6)]),
         vertical([(0.0, rgb("ffe58a")), (1.0, rgb("f2c24b"))], 8, 13)),
    ])


# ------------------------------------------------------------- the logo
# "Tavrel" in a geometric sans drawn from strokes, with the grey shield in front
# and a small "IPSEC TOOL" beside it. Opaque, light background, grey tones only.


def wordmark(x, baseline):
    w = 5.2               # stroke
    xh, asc = 19.0, 29.0  # x-height, ascender height
    top = baseline - asc + w / 2
    mid = baseline - xh / 2
    r = xh / 2 - w / 2    # bowl radius along the stroke's centre line
    glyphs = []
    # T
    glyphs.append(capsule(x, top, x + 20, top, w))
    glyphs.append(capsule(x + 10, top, x + 10, baseline - w / 2, w))
    x += 23
    # a: bowl and stem
    cx = x + r + w / 2
    glyphs.append(ring(cx, mid, r, w))
    glyphs.append(capsule(cx + r, baseline - xh + w / 2, cx + r, baseline - w / 2, w))
    x = cx + r + w / 2 + 4
    # v
    glyphs.append(polyline([(x + w / 2, baseline - xh + w / 2), (x + 9.5, baseline - w / 2),
                            (x + 19 - w / 2, baseline - xh + w / 2)], w))
    x += 19 + 4
    # r: stem and shoulder
    sx = x + w / 2
    glyphs.append(capsule(sx, baseline - xh + w / 2, sx, baseline - w / 2, w))
    glyphs.append(ring(sx + 8.0, baseline - xh + w / 2 + 8.0, 8.0, w, 190, 285))
    x += 16
    # e: bowl with a bar, open at the lower right
    cx = x + r + w / 2
    glyphs.append(ring(cx, mid, r, w, 40, 360))
    glyphs.append(capsule(cx - r, mid, cx + r, mid, w * 0.85))
    x = cx + r + w / 2 + 4
    # l
    glyphs.append(capsule(x + w / 2, top, x + w / 2, baseline - w / 2, w))
    return union(*glyphs), x + w


def small_caps(text, x, baseline, height, stroke, spacing):
    """Small capitals for the tag line; only the letters it needs."""
    h = height - stroke          # stroke centre lines span this height
    t, b = baseline - height + stroke / 2, baseline - stroke / 2
    m = (t + b) / 2
    glyphs = []
    for ch in text:
        wd = h * 0.72
        if ch == " ":
            x += h * 0.55
            continue
        if ch == "I":
            glyphs.append(capsule(x, t, x, b, stroke))
            wd = 0
        elif ch == "P":
            rr = (m - t) / 2
            glyphs.append(capsule(x, t, x, b, stroke))
            glyphs.append(polyline([(x, t), (x + wd - rr, t)], stroke))
            glyphs.append(polyline([(x, m), (x + wd - rr, m)], stroke))
            glyphs.append(ring(x + wd - rr, t + rr, rr, stroke, 270, 90))
        elif ch == "S":
            rr = (m - t) / 2
            cx = x + wd / 2
            glyphs.append(ring(cx, t + rr, rr, stroke, 90, 340))
            glyphs.append(ring(cx, m + rr, rr, stroke, 270, 160))
        elif ch == "E":
            glyphs.append(capsule(x, t, x, b, stroke))
            for yy in (t, m, b):
                glyphs.append(capsule(x, yy, x + wd * (0.85 if yy == m else 1.0), yy, stroke))
        elif ch == "C":
            rr = h / 2
            glyphs.append(ring(x + rr, m, rr, stroke, 40, 320))
            wd = 2 * rr * 0.92
        elif ch == "T":
            glyphs.append(capsule(x, t, x + wd, t, stroke))
            glyphs.append(capsule(x + wd / 2, t, x + wd / 2, b, stroke))
        elif ch == "O":
            rr = h / 2
            glyphs.append(ring(x + rr, m, rr, stroke))
            wd = 2 * rr
        elif ch == "L":
            glyphs.append(capsule(x, t, x, b, stroke))
            glyphs.append(capsule(x, b, x + wd * 0.85, b, stroke))
        else:
            raise ValueError(ch)
        x += wd + spacing
    return union(*glyphs), x


def bmp_logo():
    width, height = 276, 48
    scheme = dict(light=grey(0.78), mid=grey(0.55), dark=grey(0.36), outline=grey(0.20),
                  outline_hi=grey(0.30), lock_hi=grey(1.0), lock_lo=grey(0.85), key=grey(0.40),
                  shade=grey(0.18))
    # The shield at 40 pixels, moved into place.
    emblem = []
    for shape, paint in shield_layers(40, scheme, True):
        emblem.append((shifted(shape, 6, 4), lambda x, y, p=paint: p(x - 6, y - 4)))
    word, end = wordmark(56, 38)
    tag, _ = small_caps("IPSEC TOOL", end + 12, 38, 9.0, 1.5, 2.6)
    shadow = shifted(word, 1.2, 1.2)
    frame = rect(0, 0, width, height) - rect(1, 1, width - 1, height - 1)
    rule = rect(end + 12, 24.5, width - 10, 25.3)
    return render(width, height, [
        (shadow, solid(grey(0.72))),
        (word, vertical([(0.0, grey(0.36)), (1.0, grey(0.16))], 9, 38)),
        (rule, solid(grey(0.62))),
        (tag, solid(grey(0.32))),
    ] + emblem + [
        (frame, solid(grey(0.74))),
    ], background=lambda x, y: ramp([(0.0, grey(0.99)), (1.0, grey(0.90))], y / height))


# ------------------------------------------------------------------ table
# name -> (drawing, width, height, colours, transparent surroundings)

IMAGES_TABLE = [
    ("bmp_save", bmp_save, 16, 16, 16, True),
    ("bmp_add", bmp_add, 16, 16, 21, True),
    ("bmp_borrar", bmp_borrar, 15, 15, 79, True),
    ("bmp_buscar", bmp_buscar, 15, 15, 80, True),
    ("bmp_plus", bmp_plus, 16, 16, 44, True),
    ("bmp_ok", bmp_ok, 16, 16, 11, True),
    ("bmp_cancel", bmp_cancel, 16, 16, 17, True),
    ("bmp_open", bmp_open, 16, 16, 12, True),
    ("bmp_logo", bmp_logo, 276, 48, 30, False),
    ("icon_main", lambda: icon("icon_main", True), 32, 32, 147, True),
    ("icon_notactive", lambda: icon("icon_notactive", False), 32, 32, 32, True),
    ("icon_tbconn", lambda: icon("icon_tbconn", True), 32, 32, 125, True),
    ("icon_tbnoconn", lambda: icon("icon_tbnoconn", True, "dots"), 32, 32, 96, True),
]


def app_icon_png(size):
    return png_bytes(render(size, size, shield_layers(size, SCHEMES["icon_main"], True)))


def outputs():
    for name, draw, w, h, colours, transparent in IMAGES_TABLE:
        rows = draw()
        assert len(rows) == h and len(rows[0]) == w, name
        palette, index_rows = quantise(rows, colours, transparent)
        yield os.path.join(IMAGES, name + ".xpm"), xpm_text(name, palette, index_rows).encode()
    for size in (16, 32, 48):
        path = os.path.join(ICONS, "%dx%d" % (size, size), "apps", APP_ICON_NAME + ".png")
        yield path, app_icon_png(size)


def main(argv):
    check = "--check" in argv[1:]
    stale = []
    for path, data in outputs():
        if check:
            try:
                with open(path, "rb") as f:
                    if f.read() != data:
                        stale.append(path)
            except OSError:
                stale.append(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print("wrote", os.path.relpath(path, TOP))
    if stale:
        print("out of date:", *stale, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
