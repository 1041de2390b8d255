#!/usr/bin/env python3
"""Draws the tray picture of TAVRO DSC Signer and writes it as an ICO file.

The picture: a blue rosette seal with a gold fountain-pen nib over it, its tip down to the
left, as if signing. Shapes are polygons in a unit square, filled with the even-odd rule
and anti-aliased (exact horizontal coverage, 16 sub-rows per pixel row). Small sizes leave
out detail that would blur at their scale. Standard library only.

Output: eight square, uncompressed 32-bpp images (16, 20, 24, 32, 48, 64, 128 and 256
pixels), each a 40-byte BITMAPINFOHEADER with twice the height, the colour rows (bottom
up, BGRA, straight alpha) and the 1-bit AND mask (1 where fully transparent).

Usage: draw_icon.py [output.ico]   (default: tavro-sign.ico beside this script)
"""
import math
import os
import struct
import sys

SIZES = (16, 20, 24, 32, 48, 64, 128, 256)
SUBROWS = 16

SEAL = (0x1D, 0x4F, 0x9F)
SEAL_EDGE = (0x12, 0x33, 0x6B)
SEAL_RING = (0xDC, 0xE6, 0xF5)
NIB = (0xF5, 0xB7, 0x2A)
NIB_EDGE = (0x7A, 0x4E, 0x05)
INK = (0x12, 0x33, 0x6B)


def circle(cx, cy, r, n=96):
    return [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]


def rosette(cx, cy, r, depth, lobes, n=384):
    pts = []
    for i in range(n):
        a = 2 * math.pi * i / n
        rr = r - depth * (1 - abs(math.cos(lobes * a / 2))) if depth else r
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return pts


def transform(points, angle, dx, dy, scale=1.0):
    c, s = math.cos(angle), math.sin(angle)
    return [(dx + scale * (x * c - y * s), dy + scale * (x * s + y * c)) for x, y in points]


def nib_outline(grow):
    """The nib pointing down (tip at +y), centred on its hole; grow widens it evenly."""
    g = grow
    right = [(0.0, 0.36 + 1.6 * g), (0.07 + g, 0.20), (0.15 + g, 0.04), (0.16 + g, -0.12),
             (0.12 + g, -0.24 - g), (0.0, -0.27 - g)]
    left = [(-x, y) for x, y in reversed(right[1:-1])]
    return right + left


def layers(size):
    """The picture as (colour, [polygons]) layers, back to front, for one image size."""
    small = size < 32
    out = []
    if small:
        out.append((SEAL_EDGE, [rosette(0.5, 0.5, 0.5, 0.0, 0)]))
        out.append((SEAL, [rosette(0.5, 0.5, 0.5 - 1.0 / size, 0.0, 0)]))
    else:
        out.append((SEAL_EDGE, [rosette(0.5, 0.5, 0.5, 0.045, 18)]))
        out.append((SEAL, [rosette(0.5, 0.5, 0.5 - 1.2 / size - 0.01, 0.045, 18)]))
        ring = 0.018 if size >= 64 else 0.03
        out.append((SEAL_RING, [circle(0.5, 0.5, 0.37), circle(0.5, 0.5, 0.37 - ring)]))
    angle = math.radians(40)  # tip down to the left
    cx, cy, scale = 0.55, 0.45, 1.12
    edge = max(1.0 / size, 0.02)
    out.append((NIB_EDGE, [transform(nib_outline(edge), angle, cx, cy, scale)]))
    out.append((NIB, [transform(nib_outline(0.0), angle, cx, cy, scale)]))
    # The slit from the tip to the breathing hole, and the hole.
    slit = max(1.0 / size, 0.022) / scale / 2
    out.append((INK, [transform([(-slit, -0.02), (slit, -0.02), (slit, 0.30), (0.0, 0.37), (-slit, 0.30)],
                                angle, cx, cy, scale)]))
    hole = max(1.2 / size, 0.045) / scale
    out.append((INK, [transform(circle(0.0, -0.03, hole, 48), angle, cx, cy, scale)]))
    return out


def coverage(polygons, size):
    """Fraction of each pixel covered by the polygons (even-odd), row-major."""
    cov = [0.0] * (size * size)
    edges = []
    for poly in polygons:
        for i in range(len(poly)):
            (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % len(poly)]
            if y0 != y1:
                edges.append((x0 * size, y0 * size, x1 * size, y1 * size))
    for row in range(size):
        for sub in range(SUBROWS):
            y = row + (sub + 0.5) / SUBROWS
            xs = []
            for x0, y0, x1, y1 in edges:
                if (y0 <= y < y1) or (y1 <= y < y0):
                    xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                first, last = int(a), min(int(b), size - 1)
                base = row * size
                if first == last:
                    cov[base + first] += (b - a) / SUBROWS
                    continue
                cov[base + first] += (first + 1 - a) / SUBROWS
                for px in range(first + 1, last):
                    cov[base + px] += 1.0 / SUBROWS
                cov[base + last] += (b - last) / SUBROWS
    return [min(c, 1.0) for c in cov]


def render(size):
    """RGBA pixels (straight alpha, 0..1 floats), row-major from the top."""
    rgba = [(0.0, 0.0, 0.0, 0.0)] * (size * size)
    for colour, polygons in layers(size):
        src = [c / 255.0 for c in colour]
        for i, a in enumerate(coverage(polygons, size)):
            if a <= 0.0:
                continue
            r, g, b, da = rgba[i]
            oa = a + da * (1 - a)
            mix = lambda s, d: (s * a + d * da * (1 - a)) / oa
            rgba[i] = (mix(src[0], r), mix(src[1], g), mix(src[2], b), oa)
    return rgba


def dib(size):
    pixels = render(size)
    colour = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(range(size)):
        bits = bytearray(mask_stride)
        for col in range(size):
            r, g, b, a = pixels[row * size + col]
            alpha = round(a * 255)
            colour += bytes((round(b * 255), round(g * 255), round(r * 255), alpha))
            if alpha == 0:
                bits[col // 8] |= 0x80 >> (col % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def ico(sizes):
    images = [dib(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        w = 0 if s == 256 else s
        out += struct.pack("<BBBBHHII", w, w, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tavro-sign.ico")
    data = ico(SIZES)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
