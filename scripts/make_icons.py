#!/usr/bin/env python3
"""Generates Vostrel's application icon for the desktop's hicolor theme.

    scripts/make_icons.py [output dir]

writes <output dir>/<N>x<N>/apps/io.github.quorvane.Vostrel.png for each size below
(default output dir: resources/icons/hicolor). The picture matches the splash: a dark
rounded square with two overlapping rings, green and blue (two peers), joined by a
bright band (their link). Shapes are drawn from distance functions with one pixel of
anti-aliasing, so every size is rendered directly instead of scaled down.
Standard library only; run it again to regenerate the files.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

ICON_NAME = "io.github.quorvane.Vostrel"
SIZES = (48, 64, 128, 256)

GREEN = (76, 175, 80)
BLUE = (33, 150, 243)
LINK = (220, 240, 235)


def coverage(distance_px: float) -> float:
    """Share of a pixel inside a shape, from the signed distance (negative inside)."""
    return max(0.0, min(1.0, 0.5 - distance_px))


def rounded_square_distance(u: float, v: float, half: float, radius: float) -> float:
    qx, qy = abs(u) - half + radius, abs(v) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def over(dst: tuple[float, float, float, float], rgb: tuple[int, int, int], alpha: float) -> tuple[float, ...]:
    """Source-over compositing of an opaque colour with coverage alpha, premultiplied dst."""
    r, g, b, a = dst
    return (
        rgb[0] * alpha + r * (1 - alpha),
        rgb[1] * alpha + g * (1 - alpha),
        rgb[2] * alpha + b * (1 - alpha),
        alpha + a * (1 - alpha),
    )


def pixel(x: int, y: int, n: int) -> tuple[int, int, int, int]:
    s = n / 256.0  # design units are pixels of the 256 px icon
    # Pixel centre in design units, origin at the icon's centre.
    u = (x + 0.5) / s - 128.0
    v = (y + 0.5) / s - 128.0

    colour: tuple[float, ...] = (0.0, 0.0, 0.0, 0.0)

    # Background: rounded square with the splash's dark blue-green gradient.
    bg = coverage(rounded_square_distance(u, v, 120.0, 44.0) * s)
    if bg > 0:
        t = (v + 128.0) / 256.0
        base = (int(16 + 14 * t), int(30 + 26 * t), int(38 + 22 * t))
        colour = over(colour, base, bg)

    # Two rings, the peers.
    ring_r, ring_w = 50.0, 13.0
    for cx, hue in ((-34.0, GREEN), (34.0, BLUE)):
        d = abs(math.hypot(u - cx, v) - ring_r) - ring_w / 2
        # A soft glow under the ring keeps it readable at 48 px.
        glow = 0.35 * math.exp(-max(d, 0.0) ** 2 / 60.0) * bg
        colour = over(colour, hue, glow)
        colour = over(colour, hue, coverage(d * s) * bg)

    # The link between them: a short capsule across the overlap.
    dx = max(abs(u) - 30.0, 0.0)
    d = math.hypot(dx, v) - 5.0
    colour = over(colour, LINK, coverage(d * s) * bg)

    r, g, b, a = colour
    if a <= 0:
        return (0, 0, 0, 0)
    # Un-premultiply for PNG's straight alpha.
    return tuple(max(0, min(255, round(c))) for c in (r / a, g / a, b / a, a * 255))


def png_rgba(width: int, height: int, rows: list[bytes]) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    out_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "resources" / "icons" / "hicolor"
    for n in SIZES:
        rows = [bytes(c for x in range(n) for c in pixel(x, y, n)) for y in range(n)]
        target = out_dir / f"{n}x{n}" / "apps" / f"{ICON_NAME}.png"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(png_rgba(n, n, rows))
        print(f"wrote {target}")


if __name__ == "__main__":
    main()
