#!/usr/bin/env python3
"""Draws the Wexmor icon set into this folder: a speech bubble with three dots on a
rounded square, rendered with 4x4 supersampling. Run it again after changing the art;
the build only reads the files it writes."""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOP, BOTTOM = (40, 196, 214), (66, 72, 186)
WHITE = (255, 255, 255)


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_tail(x, y):
    # A triangle below the bubble's lower left.
    ax, ay, bx, by, cx, cy = 0.30, 0.66, 0.46, 0.66, 0.26, 0.82
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    a = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / d
    b = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / d
    return a >= 0 and b >= 0 and a + b <= 1


def sample(x, y):
    """Colour and coverage at (x, y) in the unit square."""
    if not rounded_box(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return None
    t = y
    colour = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    if rounded_box(x, y, 0.2, 0.24, 0.8, 0.68, 0.14) or in_tail(x, y):
        colour = WHITE
        for dx in (0.36, 0.5, 0.64):
            if (x - dx) ** 2 + (y - 0.46) ** 2 <= 0.052 ** 2:
                colour = tuple(round(a + (b - a) * 0.46) for a, b in zip(TOP, BOTTOM))
    return colour


def render(size):
    n = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc, hits = [0, 0, 0], 0
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            if hits:
                row += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / n / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, body = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return head + entries + body


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    p32, p128, p256 = (png(render(s)) for s in (32, 128, 256))
    (HERE / "32x32.png").write_bytes(p32)
    (HERE / "128x128.png").write_bytes(p128)
    (HERE / "128x128@2x.png").write_bytes(p256)
    (HERE / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
    (HERE / "icon.icns").write_bytes(icns([(b"icp5", p32), (b"ic07", p128), (b"ic13", p256)]))


if __name__ == "__main__":
    main()
