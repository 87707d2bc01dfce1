#!/usr/bin/env python3
"""Generates the small images of the dark theme: the combo box arrow and the check mark.

    scripts/make_theme_images.py [output dir]       default: resources/theme

writes arrow_down.png, arrow_down_disabled.png and check.png, each also at twice the
size as <name>@2x.png for high-density screens. Shapes are drawn from distance
functions with one pixel of anti-aliasing. Standard library only; run it again to
regenerate the files, which the program embeds (resources/theme.qrc).
"""
import math
import struct
import sys
import zlib
from pathlib import Path

LIGHT = (224, 224, 224)   # #e0e0e0, the theme's text colour
GREY = (136, 136, 136)    # #888, disabled text
WHITE = (255, 255, 255)


def coverage(distance_px: float) -> float:
    return max(0.0, min(1.0, 0.5 - distance_px))


def segment_distance(px, py, ax, ay, bx, by) -> float:
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def triangle_distance(px, py, points) -> float:
    """Signed distance to a convex triangle (negative inside)."""
    edges = [(points[i], points[(i + 1) % 3]) for i in range(3)]
    d = min(segment_distance(px, py, a[0], a[1], b[0], b[1]) for a, b in edges)
    inside = True
    for (ax, ay), (bx, by) in edges:
        # The triangle is listed clockwise in screen coordinates (y down).
        if (bx - ax) * (py - ay) - (by - ay) * (px - ax) < 0:
            inside = False
    return -d if inside else d


def render(width, height, scale, alpha_at, rgb) -> bytes:
    w, h = width * scale, height * scale
    rows = []
    for y in range(h):
        row = bytearray([0])  # filter: none
        for x in range(w):
            a = alpha_at((x + 0.5) / scale, (y + 0.5) / scale, scale)
            row += bytes((*rgb, round(255 * a)))
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def arrow(x, y, scale) -> float:
    # A 10x6 downward triangle in a 12x8 image.
    return coverage(triangle_distance(x, y, [(1.0, 1.0), (11.0, 1.0), (6.0, 7.0)]) * scale)


def check(x, y, scale) -> float:
    # A tick of two strokes, 2 px wide, in a 12x12 image.
    d = min(segment_distance(x, y, 2.5, 6.5, 5.0, 9.0), segment_distance(x, y, 5.0, 9.0, 9.8, 3.2))
    return coverage((d - 1.0) * scale)


def main() -> None:
    out_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "resources/theme")
    out_dir.mkdir(parents=True, exist_ok=True)
    images = [("arrow_down", 12, 8, arrow, LIGHT), ("arrow_down_disabled", 12, 8, arrow, GREY),
              ("check", 12, 12, check, WHITE)]
    for name, w, h, shape, rgb in images:
        for scale, suffix in ((1, ""), (2, "@2x")):
            (out_dir / f"{name}{suffix}.png").write_bytes(render(w, h, scale, shape, rgb))


if __name__ == "__main__":
    main()
