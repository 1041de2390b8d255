#!/usr/bin/env python3
"""Looks for the tray picture on a screenshot, for scripts/test-tray.sh and test-tray-linux.sh.

  tray_screen.py find <screenshot.ppm> <icon.ico> [size]
      prints "x y" (the top-left corner) where the image of the given size (16 by default)
      of the ICO file appears on the screenshot, comparing its opaque pixels; exits 1 when
      it appears nowhere.
  tray_screen.py diff <a.ppm> <b.ppm>
      prints the bounding box "x y w h" of the pixels that differ; exits 1 when none do.
  tray_screen.py match <screenshot.ppm> <icon.ico> <x> <y> <size>
      compares the size-pixel square at x, y with each 32-bit image of the ICO file whose
      width is a multiple of size, scaled down by area averaging over the screenshot's
      colour just left of the square (what a panel does that draws a larger pixmap
      smaller); prints the best image's width and the mean difference per channel, and
      exits 1 when that is over 12.

Standard library only; screenshots as binary PPM (ImageMagick: convert shot.png shot.ppm).
"""
import struct
import sys

TOLERANCE = 10  # per channel: the tray may draw through a slightly different blend


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise SystemExit(f"{path}: not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + 3 * w * h]


def ico_image(path, size):
    """The (r, g, b, a) rows of the ICO's image of that width, top row first."""
    with open(path, "rb") as f:
        ico = f.read()
    count = struct.unpack_from("<H", ico, 4)[0]
    for i in range(count):
        w, _, _, _, _, bpp, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if (w or 256) != size:
            continue
        if bpp != 32 or struct.unpack_from("<I", ico, offset)[0] != 40:
            raise SystemExit(f"{path}: image {size} is not a 32-bpp bitmap")
        pixels = ico[offset + 40:offset + 40 + 4 * size * size]
        rows = []
        for y in range(size):
            src = (size - 1 - y) * size * 4  # stored bottom up, BGRA
            rows.append([(pixels[src + 4 * x + 2], pixels[src + 4 * x + 1], pixels[src + 4 * x], pixels[src + 4 * x + 3])
                         for x in range(size)])
        return rows
    raise SystemExit(f"{path}: no {size}-pixel image")


def find(shot_path, ico_path, size):
    w, h, shot = read_ppm(shot_path)
    rows = ico_image(ico_path, size)
    opaque = [(x, y, p[:3]) for y, row in enumerate(rows) for x, p in enumerate(row) if p[3] == 255]
    if not opaque:
        raise SystemExit("the image has no opaque pixel")
    fx, fy, (fr, fg, fb) = opaque[0]
    for oy in range(0, h - size + 1):
        for ox in range(0, w - size + 1):
            i = 3 * ((oy + fy) * w + ox + fx)
            if abs(shot[i] - fr) > TOLERANCE or abs(shot[i + 1] - fg) > TOLERANCE or abs(shot[i + 2] - fb) > TOLERANCE:
                continue
            if all(max(abs(shot[j] - r), abs(shot[j + 1] - g), abs(shot[j + 2] - b)) <= TOLERANCE
                   for x, y, (r, g, b) in opaque for j in (3 * ((oy + y) * w + ox + x),)):
                print(ox, oy)
                return 0
    return 1


def diff(a_path, b_path):
    aw, ah, a = read_ppm(a_path)
    bw, bh, b = read_ppm(b_path)
    if (aw, ah) != (bw, bh):
        raise SystemExit("screenshots of different sizes")
    xs, ys = [], []
    for y in range(ah):
        row = 3 * aw * y
        if a[row:row + 3 * aw] == b[row:row + 3 * aw]:
            continue
        for x in range(aw):
            i = row + 3 * x
            if a[i:i + 3] != b[i:i + 3]:
                xs.append(x)
                ys.append(y)
    if not xs:
        return 1
    print(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
    return 0


MATCH_LIMIT = 12  # mean difference per channel: panels scale with filters of their own


def ico_widths(path):
    with open(path, "rb") as f:
        ico = f.read()
    widths = []
    for i in range(struct.unpack_from("<H", ico, 4)[0]):
        w, _, _, _, _, bpp, _, _ = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if bpp == 32:
            widths.append(w or 256)
    return widths


def match(shot_path, ico_path, x0, y0, size):
    w, h, shot = read_ppm(shot_path)
    if x0 < 1 or y0 < 0 or x0 + size > w or y0 + size > h:
        raise SystemExit("the square lies outside the screenshot")
    bg = shot[3 * (y0 * w + x0 - 1):3 * (y0 * w + x0 - 1) + 3]
    best = None
    for width in ico_widths(ico_path):
        if width % size or width > 64:
            continue
        rows, k = ico_image(ico_path, width), width // size
        total = 0
        for ty in range(size):
            for tx in range(size):
                block = [rows[ty * k + dy][tx * k + dx] for dy in range(k) for dx in range(k)]
                alpha = sum(p[3] for p in block) / len(block) / 255
                i = 3 * ((y0 + ty) * w + x0 + tx)
                for c in range(3):
                    want = sum(p[c] * p[3] for p in block) / len(block) / 255 + bg[c] * (1 - alpha)
                    total += abs(shot[i + c] - want)
        mean = total / (3 * size * size)
        if best is None or mean < best[1]:
            best = (width, mean)
    if best is None:
        raise SystemExit(f"no image whose width is a multiple of {size}")
    print(best[0], f"{best[1]:.1f}")
    return 0 if best[1] <= MATCH_LIMIT else 1


def main(argv):
    if len(argv) >= 4 and argv[1] == "find":
        return find(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 16)
    if len(argv) == 4 and argv[1] == "diff":
        return diff(argv[2], argv[3])
    if len(argv) == 7 and argv[1] == "match":
        return match(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
