#!/usr/bin/env python3
"""A back's own preview as the raw buffer hands it to its preview callback, written from the
description of the hardware-preview insertion: 8-bit RGB previews through their tone table (near
clipping lifted by the gains, or through the inverse colour matrix), 16-bit RGB previews, and the
fast previews of raw-like rows with a dark row (stitched sensors with their two halves, the
companion rows' ring of blacks, cross-talk, half gains and gain map), turned by the rotation and,
for fast previews, cleaned up by the preview gain value. Seam and spike corrections are not
modelled (the cases use other sensor types).

    RawHardwarePreviewModel.py FOLDER

Reads FOLDER/case.json and the binary inputs it names (little-endian), writes FOLDER/expected.bin
(output width x height x 3 little-endian 16-bit values) and FOLDER/size.txt ("width height").
"""
import json
import math
import sys

import numpy as np

STITCHED = {8, 9, 11, 12, 13, 14}


def rotate(src, angle):
    """src: H x W x 3. 90: out(r, c) = src(H-1-c, r); 270: out(r, c) = src(c, W-1-r)."""
    h, w, _ = src.shape
    if angle == 0:
        return src.copy()
    if angle == 180:
        return src[::-1, ::-1, :].copy()
    out = np.zeros((w, h, 3), dtype=src.dtype)
    for r in range(w):
        for c in range(h):
            if angle == 90:
                out[r, c] = src[h - 1 - c, r]
            else:
                out[r, c] = src[c, w - 1 - r]
    return out


def inverse(m):
    """The minors over the determinant, in the matrix type's own order of terms."""
    a = m
    det = (a[2] * a[3] * a[7] + (a[1] * a[5] * a[6] + a[0] * a[4] * a[8]) - a[4] * a[2] * a[6]
           - a[1] * a[3] * a[8] - a[0] * a[5] * a[7])
    cof = [a[4] * a[8] - a[5] * a[7], a[3] * a[8] - a[5] * a[6], a[3] * a[7] - a[4] * a[6],
           a[1] * a[8] - a[2] * a[7], a[0] * a[8] - a[2] * a[6], a[0] * a[7] - a[1] * a[6],
           a[1] * a[5] - a[2] * a[4], a[0] * a[5] - a[2] * a[3], a[0] * a[4] - a[1] * a[3]]
    return [cof[0] / det, -cof[3] / det, cof[6] / det, -cof[1] / det, cof[4] / det, -cof[7] / det,
            cof[2] / det, -cof[5] / det, cof[8] / det]


def trunc16(v):
    if not v > 0:
        return 0
    return 65535 if v >= 65535 else int(v)


def rgb_preview(case, folder):
    w, h = case["width"], case["height"]
    angle = case["rotation"]
    eight = case["kind"] == "rgb8"
    if eight and case.get("shots", 1) > 1 and angle in (90, 270):
        w, h = h, w
    inv = inverse(case["matrix"])
    identity = all(abs(inv[i] - (1.0 if i % 4 == 0 else 0.0)) <= 0.0001 for i in range(9))
    g = list(case["gains"])
    if g[0] <= 1.0:
        s0 = min(g)
        g = [x / s0 for x in g]
    t = case["gain_value"]
    s = 1.0 / t if t > 1 else 1.0
    out = np.zeros((h, w, 3), dtype=np.uint16)
    if not eight:
        src = np.fromfile(f"{folder}/pixels.bin", dtype="<u2").reshape(h, w, 3)
        for y in range(h):
            for x in range(w):
                p = src[y, x]
                out[y, x] = 0xFFFF if (p > 65530).any() else p
        return rotate(out, angle)
    src = np.fromfile(f"{folder}/pixels.bin", dtype=np.uint8).reshape(h, w, 3)
    table = np.fromfile(f"{folder}/table.bin", dtype="<u2").reshape(256, 3)
    x_channel = 2 if g[0] > g[2] else 0
    for y in range(h):
        for x in range(w):
            b = [int(v) for v in src[y, x]]
            tv = [float(table[b[k], k]) for k in range(3)]
            if identity and max(b) <= 240:
                out[y, x] = [trunc16(tv[k] * s) for k in range(3)]
            elif identity:
                m = (b[0] + b[1] + b[2]) / 765.0
                sc = [b[0] * g[0], b[1] * g[1], b[2] * g[2]]
                hi = max(sc[0], sc[2])
                f = [1.0, 1.0, 1.0]
                if b[1] == 255:
                    f[1] = m * max(hi, sc[1]) / 255.0 + (1.0 - m)
                if b[x_channel] == 255:
                    f[x_channel] = (1.0 - m) + m * hi / sc[x_channel]
                out[y, x] = [trunc16(tv[k] * s * f[k]) for k in range(3)]
            elif 255 in b:
                out[y, x] = [0xFFFF] * 3
            else:
                out[y, x] = [trunc16((inv[3 * k] * tv[0] + inv[3 * k + 1] * tv[1] + inv[3 * k + 2] * tv[2]) * s)
                             for k in range(3)]
    return rotate(out, angle)


def left_half(pos, third):
    if pos < 2 * third:
        return pos % 2 == 0
    return (pos - 2 * third) % 2 == 1


def med3(a, b, c):
    return sorted([int(a), int(b), int(c)])[1]


def clip(v):
    return max(0, min(65535, v))


def map_gain(v, gm):
    p = int(v) * int(gm)
    if p >= 65535 * 16384:
        return 0xFFFF
    return clip(p >> 14)


def fast_preview(case, folder):
    w, h = case["width"], case["height"]
    frame = np.fromfile(f"{folder}/pixels.bin", dtype="<u2").reshape(h, 3 * w).astype(np.int64)
    gmap = None
    if case.get("gain_map"):
        gmap = np.fromfile(f"{folder}/gainmap.bin", dtype="<i2").reshape(h - 1, 3 * w).astype(np.int64)
    plane = frame[1:].copy()
    black = 0
    if case["sensor"] in STITCHED:
        dark = frame[0]
        sums, counts = [0, 0], [0, 0]
        for p in range(4, 2 * w):
            half = 0 if left_half(p, w) else 1
            sums[half] += med3(dark[p - 4], dark[p - 2], dark[p])
            counts[half] += 1
        for start in range(2 * w, 3 * w - 4):
            half = 0 if left_half(start + 4, w) else 1
            sums[half] += med3(dark[start], dark[start + 2], dark[start + 4])
            counts[half] += 1
        blacks = [min(sums[k] // counts[k], 4000) if counts[k] else 0 for k in range(2)]
        comp = None
        if case.get("companion"):
            cw, ch = case["companion_width"], case["companion_height"]
            comp = np.fromfile(f"{folder}/companion.bin", dtype="<u2").reshape(ch, 3 * cw).astype(np.int64)

            def row_blacks(row):
                sm, ct = [0, 0], [0, 0]
                for p in range(3 * cw):
                    half = 0 if left_half(p, cw) else 1
                    sm[half] += int(row[p])
                    ct[half] += 1
                return [sm[k] // ct[k] if ct[k] else 0 for k in range(2)]
            first = row_blacks(comp[0])
            ring = [list(first), list(first), list(first)]
        cal = case.get("calibration")
        L, M = (cal[0], cal[1]) if cal else (0, 0)
        hg = case.get("half_gains", [0x8000, 0x8000])
        u = [hg[0] >> 1, hg[1] >> 1]
        for r in range(1, h):
            if comp is not None:
                if r < comp.shape[0]:
                    ring[r % 3] = row_blacks(comp[r])
                blacks = [min(med3(ring[0][k], ring[1][k], ring[2][k]), 4000) for k in range(2)]
            v = frame[r]
            out = plane[r - 1]
            for j in range(w // 2):
                for half in (0, 1):
                    b = blacks[half]
                    if half == 0:
                        R, G, B = v[4 * j], v[4 * j + 2], v[2 * w + 2 * j + 1]
                        col = j
                    else:
                        R, G, B = v[4 * j + 3], v[4 * j + 1], v[2 * w + 2 * j]
                        col = w - 1 - j
                    R, G, B = int(R) - b, int(G) - b, int(B) - b
                    conv = [clip((u[half] * R - 2 * L * G) >> 14), clip((u[half] * G - 2 * M * B) >> 14),
                            clip((u[half] * B - 2 * L * G) >> 14)]
                    places = [col, w + 2 * col, w + 2 * col + 1]
                    for k in range(3):
                        out[places[k]] = map_gain(conv[k], gmap[r - 1, 3 * col + k]) if gmap is not None else conv[k]
    else:
        dark = frame[0]
        total = sum(med3(dark[p - 2], dark[p - 1], dark[p]) for p in range(2, 3 * w))
        black = total // (3 * w - 2)
        if gmap is not None:
            for r in range(h - 1):
                for c in range(w):
                    plane[r, c] = map_gain(plane[r, c], gmap[r, 3 * c])
                    plane[r, w + 2 * c] = map_gain(plane[r, w + 2 * c], gmap[r, 3 * c + 1])
                    plane[r, w + 2 * c + 1] = map_gain(plane[r, w + 2 * c + 1], gmap[r, 3 * c + 2])
    gains = [int(math.floor(1024.0 * g + 0.5)) for g in case["gains"]]
    img = np.zeros((h - 1, w, 3), dtype=np.int64)
    for r in range(h - 1):
        for c in range(w):
            vals = [plane[r, c], plane[r, w + 2 * c], plane[r, w + 2 * c + 1]]
            img[r, c] = [clip(((int(vals[k]) - black) * gains[k]) >> 10) for k in range(3)]
    img = rotate(img, case["rotation"])
    t = case["gain_value"]
    img = cleanup(img, t)
    return img.astype(np.uint16)


def cleanup(img, t):
    def lines(src, along_rows):
        dst = src.copy()
        hh, ww, _ = src.shape
        if along_rows:
            for r in range(hh):
                for c in range(1, ww - 1):
                    for k in range(3):
                        v, a, b = src[r, c, k], src[r, c - 1, k], src[r, c + 1, k]
                        if v > a and v > b:
                            mx = max(a, b)
                            dst[r, c, k] = mx if t > 3 else (v + mx) >> 1
        else:
            for c in range(ww):
                for r in range(1, hh - 1):
                    for k in range(3):
                        v, a, b = src[r, c, k], src[r - 1, c, k], src[r + 1, c, k]
                        if v > a and v > b:
                            mx = max(a, b)
                            dst[r, c, k] = mx if t > 3 else (v + mx) >> 1
        return dst
    img = lines(lines(img, True), False)
    if t > 6:
        src = img.copy()
        hh, ww, _ = src.shape
        for r in range(1, hh - 1):
            for c in range(1, ww - 1):
                img[r, c] = (src[r - 1, c] + src[r, c - 1] + 4 * src[r, c] + src[r, c + 1] + src[r + 1, c]) >> 3
    return img


def main():
    folder = sys.argv[1]
    with open(f"{folder}/case.json") as f:
        case = json.load(f)
    out = fast_preview(case, folder) if case["kind"] == "fast" else rgb_preview(case, folder)
    out.astype("<u2").tofile(f"{folder}/expected.bin")
    with open(f"{folder}/size.txt", "w") as f:
        f.write(f"{out.shape[1]} {out.shape[0]}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
