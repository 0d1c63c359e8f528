# An independent model of the local-contrast map: tone spline, weighted tile histograms, clip
# and redistribution, cumulative and gain curves, and the bilinear apply.
#
#   ClarifyModel.py build IMAGE W H GR GG GB TONE CONTRAST PARTS RADIUS TASTE VERSION OUT
#       writes the curves as float32 (nodes x nodes x 1024) to OUT and prints
#       "tileW tileH paddedW paddedH scaleX scaleY"
#   ClarifyModel.py apply IMAGE W H CURVES NODES TILEW TILEH MAPH FULLH GR GG GB LEFT TOP OUT
#       applies the curves to the W x H pixels of IMAGE placed at (LEFT, TOP) and writes them to OUT
# IMAGE and OUT are interleaved RGB uint16 in host order.
import sys

import numpy as np
from scipy.interpolate import CubicSpline

F = np.float32
X15 = [0, 256, 512, 1024, 2048, 4096, 8192, 16384, 24064, 32768, 35000, 40192, 65535]
Y15 = [0, 1640, 2960, 5296, 8800, 13000, 16600, 21600, 26600, 33200, 35240, 40192, 65535]
X13 = [0, 64, 128, 256, 512, 1024, 2048, 4096, 6016, 10048, 25088, 40000, 55000, 65535]
Y13 = [0, 410, 740, 1324, 2200, 3280, 4150, 5000, 6050, 10048, 25088, 40000, 55000, 65535]
BINS = 1024


def spline(xs, ys, amount):
    xs = np.array(xs, float)
    ys = xs + (np.array(ys, float) - xs) * amount / 100
    return CubicSpline(xs, ys, bc_type="natural")(np.arange(65536.0)).astype(F)


def tables(tone, taste, version):
    amount15 = tone if taste else 0.56 * tone
    table15 = spline(X15, Y15, amount15)
    root = (np.sqrt(np.arange(65536) / 65536.0) * 65535).astype(np.int64)
    if version == 14:
        return table15, (np.sqrt(np.arange(65536) / 65536.0) * 65535).astype(F)
    if version <= 13:
        return table15, spline(X13, Y13, tone)
    return table15, table15[root]


def luminance(img, g):
    r, gg, b = (img[..., i].astype(F) for i in range(3))
    return F(0.298) * r * F(g[0]) + F(0.587) * gg * F(g[1]) + F(0.144) * b * F(g[2])


def clip_factors(table15, contrast, taste):
    slope = float(table15[32]) - float(table15[0])
    e = max(slope / 32, 1.0)
    f = 0.75 * e if e < 10 else 7.5
    offset = contrast / 150
    if taste:
        f = 2 * f * contrast / 100
        offset = 0.0
    out = []
    for i in range(BINS):
        v = 64 * i
        if v > 65471 or i > 449:
            out.append(1 + offset)
            continue
        d = (float(table15[v + 32]) - float(table15[v])) / 32
        m = (f - f * i / 450) / d if d > 0 else float("inf")
        out.append(max(1.0, m) + offset)
    return out


def clip(h, total, factors):
    limit = [max(1, int(min(fa * total / BINS, 9.0e18))) for fa in factors]
    excess = sum(max(0, h[i] - limit[i]) for i in range(BINS))
    share = excess // BINS
    for i in range(BINS):
        if h[i] > limit[i]:
            h[i] = limit[i]
        else:
            add = min(share, limit[i] - h[i])
            h[i] += add
            excess -= add
    while excess > 0:
        share = excess // BINS
        if share <= 0:
            break
        changed = False
        for i in range(BINS):
            if h[i] < limit[i]:
                add = min(share, limit[i] - h[i])
                h[i] += add
                excess -= add
                changed = True
        if not changed:
            break
    if excess <= 0:
        return h
    inc = share + 1
    count = excess // inc
    if count == 0:
        h[0] += inc
        return h
    step = 1023.0 / count
    for k in range(count):
        h[min(int(k * step), BINS - 1)] += inc
    return h


def trapezoid(n):
    i = np.arange(4 * n)
    return np.where(i < n, i + 1, np.where(i < 3 * n, n + 1, 4 * n - i))


def build(img, w, h, g, tone, contrast, parts, radius, taste, version):
    table15, tonetab = tables(tone, taste, version)
    pw = -(-w // parts) * parts
    ph = -(-h // parts) * parts
    tw, th = pw // parts, ph // parts
    lum = luminance(img, g)
    val = np.where(lum < 65535, tonetab[np.maximum(lum, 0).astype(np.int64).clip(0, 65535)], F(65535))
    val = np.clip(val, 0, 65535).astype(np.uint16)
    pad = np.empty((ph, pw), np.uint16)
    pad[:h, :w] = val
    pad[:h, w:] = val[:, -1:]
    pad[h:, :] = pad[h - 1:h, :]
    bins = pad.astype(np.int64) // 64
    factors = clip_factors(table15, contrast, taste)
    ex = max(1, int(F(tw) * F(1.5) * F(radius)))
    ey = max(1, int(F(th) * F(1.5) * F(radius)))
    wx, wy = trapezoid(ex), trapezoid(ey)
    t64 = tonetab[64 * np.arange(BINS)] / F(64)
    curves = np.zeros((parts + 1, parts + 1, BINS), F)
    for ny in range(parts + 1):
        for nx in range(parts + 1):
            cx, cy = nx * tw, ny * th
            x0, x1 = max(0, cx - 2 * ex), min(pw - 1, cx + 2 * ex)
            y0, y1 = max(0, cy - 2 * ey), min(ph - 1, cy + 2 * ey)
            weights = wx[2 * ex + np.arange(x0, x1) - cx][None, :] + wy[2 * ey + np.arange(y0, y1) - cy][:, None]
            hist = np.bincount(bins[y0:y1, x0:x1].ravel(), weights=weights.ravel().astype(float), minlength=BINS)
            hist = [int(round(v)) for v in hist]
            total = int(weights.sum())
            hist = clip(hist, total, factors)
            scale = F(65535) / F(total)
            cum = np.cumsum(np.array(hist, np.int64)).astype(F) * scale
            cum = np.where(cum >= 65535, 65535, cum.astype(np.int64))
            curve = np.zeros(BINS, F)
            for k in range(1, BINS):
                t = min(max(int(t64[k]), 0), BINS - 1)
                c = F(cum[t]) / F(65535)
                curve[k] = c * c * F(65535) / F(64 * k)
            curve[0] = curve[1]
            curves[ny, nx] = curve
    return curves, (tw, th, pw, ph, F(w) / F(pw), F(h) / F(ph))


def apply(img, left, top, curves, nodes, tw, th, maph, fullh, g):
    s = max(1, fullh // maph)
    tws, ths = F(tw * s), F(th * s)
    out = img.copy()
    lum = luminance(img, g)
    h, w = img.shape[:2]
    for yy in range(h):
        y = top + yy
        fy = F(y) / ths
        y0 = min(max(int(np.floor(fy)), 0), nodes - 1)
        y1 = min(max(int(np.floor(fy + F(1))), 0), nodes - 1)
        wy = fy - F(np.floor(fy))
        for xx in range(w):
            l = lum[yy, xx]
            if not l < F(65536):
                continue
            b = min(max(l * F(1024) / F(65535), F(0)), F(1023))
            b0 = int(b)
            b1 = min(b0 + 1, BINS - 1)
            fb = b - F(b0)
            x = left + xx
            fx = F(x) / tws
            x0 = min(max(int(np.floor(fx)), 0), nodes - 1)
            x1 = min(max(int(np.floor(fx + F(1))), 0), nodes - 1)
            wx = fx - F(np.floor(fx))

            def at(nx, ny):
                c = curves[ny, nx]
                return (F(1) - fb) * c[b0] + fb * c[b1]

            gain = ((F(1) - wx) * (F(1) - wy) * at(x0, y0) + wx * (F(1) - wy) * at(x1, y0)
                    + (F(1) - wx) * wy * at(x0, y1) + wx * wy * at(x1, y1))
            for c in range(3):
                v = max(F(img[yy, xx, c]) * gain, F(0.1))
                out[yy, xx, c] = 65535 if v >= 65535 else int(v)
    return out


def main():
    mode = sys.argv[1]
    if mode == "build":
        path, w, h, gr, gg, gb, tone, contrast, parts, radius, taste, version, outpath = sys.argv[2:]
        w, h = int(w), int(h)
        img = np.fromfile(path, np.uint16).reshape(h, w, 3)
        curves, info = build(img, w, h, (float(gr), float(gg), float(gb)), float(tone), float(contrast),
                             int(parts), float(radius), int(taste), int(version))
        curves.astype(F).tofile(outpath)
        print(" ".join(repr(float(v)) for v in info))
    else:
        path, w, h, cpath, nodes, tw, th, maph, fullh, gr, gg, gb, left, top, outpath = sys.argv[2:]
        w, h, nodes = int(w), int(h), int(nodes)
        img = np.fromfile(path, np.uint16).reshape(h, w, 3)
        curves = np.fromfile(cpath, F).reshape(nodes, nodes, BINS)
        out = apply(img, int(left), int(top), curves, nodes, int(tw), int(th), int(maph), int(fullh),
                    (float(gr), float(gg), float(gb)))
        out.astype(np.uint16).tofile(outpath)


if __name__ == "__main__":
    main()
