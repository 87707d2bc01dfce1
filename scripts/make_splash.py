#!/usr/bin/env python3
"""Generates resources/splash.png: Vostrel's own 800 x 600 splash background.

The program paints the title and the footer over it, so the picture holds no text:
a dark blue-green gradient with two overlapping rings (two peers and their link).
Standard library only; run it again to regenerate the file.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

W, H = 800, 600


def pixel(x: int, y: int) -> tuple[int, int, int]:
    t = y / H
    r, g, b = 14 + 10 * t, 26 + 20 * t, 32 + 16 * t
    # soft vignette
    dx, dy = (x - W / 2) / (W / 2), (y - H / 2) / (H / 2)
    v = max(0.0, 1.0 - 0.35 * (dx * dx + dy * dy))
    r, g, b = r * v, g * v, b * v
    # two rings, the peers, joined by a glowing band
    for cx, hue in ((W / 2 - 110, (76, 175, 80)), (W / 2 + 110, (33, 150, 243))):
        d = math.hypot(x - cx, y - 320)
        ring = math.exp(-((d - 95) ** 2) / 60.0)
        glow = math.exp(-((d - 95) ** 2) / 2000.0) * 0.25
        k = ring + glow
        r, g, b = r + hue[0] * k, g + hue[1] * k, b + hue[2] * k
    band = math.exp(-((y - 320) ** 2) / 30.0) if abs(x - W / 2) < 110 else 0.0
    r, g, b = r + 180 * band, g + 220 * band, b + 200 * band
    return tuple(max(0, min(255, int(c))) for c in (r, g, b))


def png(width: int, height: int, rows: list[bytes]) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "splash.png"
    rows = [bytes(c for x in range(W) for c in pixel(x, y)) for y in range(H)]
    out.write_bytes(png(W, H, rows))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
