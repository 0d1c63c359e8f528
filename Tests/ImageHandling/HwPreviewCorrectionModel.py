# An independent model of the seam levelling and the colour-spike clipping of 16-bit RGB
# hardware previews, in double arithmetic.
#   HwPreviewCorrectionModel.py seams IMAGE W H OUT SIDE LEVELMIN LEVELMAX DEVMIN DEVMAX RADIUS
#   HwPreviewCorrectionModel.py spikes IMAGE W H OUT
#   HwPreviewCorrectionModel.py stats IMAGE W H OUT X Y SIDE   (writes 6 doubles and the minimum)
# Images are interleaved RGB uint16 in host order.
import math
import sys

import numpy as np


def window_stats(img, W, H, x, y, D):
    """Mean and deviation of each channel over the D x D window starting at (x - D//2, y - D//2),
    counting only pixels in the quadrant of (x, y)."""
    hh, hw = H // 2, W // 2
    minimum = D * D // 4
    s1 = [0, 0, 0]
    s2 = [0, 0, 0]
    n = 0
    for r in range(y - D // 2, y - D // 2 + D):
        if (r < hh) != (y < hh) or r < 0 or r >= H:
            continue
        for c in range(x - D // 2, x - D // 2 + D):
            if (c < hw) != (x < hw) or c < 0 or c >= W:
                continue
            for k in range(3):
                v = int(img[r, c, k])
                s1[k] += v
                s2[k] += v * v
            n += 1
    out = []
    for k in range(3):
        if n == 0:
            out.append((0.0, 0.0))
            continue
        S1, S2 = float(s1[k]), float(s2[k])
        mean = S1 / n
        dev = 0.0
        if n >= minimum and n >= 2:
            var = (S2 - mean * S1) / (n - 1)
            dev = math.sqrt(var) if var > 0 else 0.0
        out.append((mean, dev))
    return out, minimum


def ramp(v, lo, hi):
    if v <= lo:
        return 1.0
    if v > hi:
        return 0.0
    return (hi - v) / (hi - lo)


def rel_dev(mean, dev, lmin):
    base = mean + lmin / 10
    if not mean > 0 or not base > 0:
        return 0.0
    return dev / base


def smoothed(first, second, n, middle, p):
    _, lmin, lmax, dmin, dmax, R = p
    wd = [[0.0] * 3 for _ in range(n)]
    ww = [[0.0] * 3 for _ in range(n)]
    for i in range(n):
        for k in range(3):
            m1, s1 = first[i][k]
            m2, s2 = second[i][k]
            d = m2 - m1
            g = ramp(max(m1, m2), lmin, lmax)
            f = max(rel_dev(m1, s1, lmin), rel_dev(m2, s2, lmin))
            w = g * ramp(f, dmin, dmax)
            wd[i][k] = w * d
            ww[i][k] = w
    R = max(R, 1)
    t = [0.0] * R
    ts = 0.0
    for k in range(1, R):
        t[k] = 1.0 - k / R
        ts += t[k]
    h = 1 + 2 * ts
    out = [[0.0] * 3 for _ in range(n)]
    for i in range(n):
        lo, hi = (0, middle) if i < middle else (middle, n)
        for k in range(3):
            s, sw = wd[i][k], ww[i][k]
            for j in range(1, R):
                if i - j >= lo:
                    s += t[j] * wd[i - j][k]
                    sw += t[j] * ww[i - j][k]
                if i + j < hi:
                    s += t[j] * wd[i + j][k]
                    sw += t[j] * ww[i + j][k]
            out[i][k] = 0.0 if sw / h == 0 else s / h
    return out


def round_away(c):
    a = abs(c)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return r if c >= 0 else -r


def seams(img, W, H, p):
    D, R = p[0], p[5]
    if D < 2 or W <= D or H <= D:
        return img
    hh, hw, o = H // 2, W // 2, D // 2
    above = [window_stats(img, W, H, x, hh - o, D)[0] for x in range(W)]
    below = [window_stats(img, W, H, x, hh + o + 1, D)[0] for x in range(W)]
    left = [window_stats(img, W, H, hw - o, y, D)[0] for y in range(H)]
    right = [window_stats(img, W, H, hw + o + 1, y, D)[0] for y in range(H)]
    dh = smoothed(above, below, W, hw, p)
    dv = smoothed(left, right, H, hh, p)
    out = img.astype(np.int64)
    for i in range(H):
        if H % 2 == 1 and i == hh:
            continue
        N = max(0.0, 1.0 - abs(i - hh) / hh)
        a = 0.5 * N if i < hh else -0.5 * N
        carry = [0.0, 0.0, 0.0]
        for j in range(W):
            P = max(0.0, 1.0 - abs(j - hw) / hw)
            b = 0.5 * P if j < hw else -0.5 * P
            if not P + N > 0:
                continue
            for k in range(3):
                # The shifts of the two seams add up; averaged by P + N they would leave
                # part of each step standing towards the centre.
                c = a * dh[j][k] + b * dv[i][k] + carry[k]
                r = round_away(c)
                out[i, j, k] = min(65535, max(0, out[i, j, k] + r))
                carry[k] = c - r
    return out.astype(np.uint16)


def spikes(img, W, H):
    out = img.copy()
    if W < 3 or H < 3:
        return out
    src = img.astype(np.int64)
    for y in range(1, H - 1):
        for x in range(1, W - 1):
            m = [0, 0, 0]
            r = [0.0, 0.0, 0.0]
            for k in range(3):
                block = src[y - 1:y + 2, x - 1:x + 2, k]
                m[k] = (int(block.sum()) - int(src[y, x, k])) // 8
                r[k] = float(src[y, x, k]) / (m[k] + 7)
            cand = -1
            for k in range(3):
                if r[k] > 1 and (cand < 0 or r[k] > r[cand]):
                    cand = k
            if cand < 0 or not r[cand] > 1.5 * ((r[0] + r[1] + r[2]) / 3):
                continue
            limit = min(2.5, max(r[k] for k in range(3) if k != cand))
            for k in range(3):
                if r[k] > limit:
                    out[y, x, k] = math.trunc((m[k] + 7) * limit)
    return out


def main():
    op, path, W, H, outpath = sys.argv[1:6]
    W, H = int(W), int(H)
    img = np.fromfile(path, np.uint16).reshape(H, W, 3)
    if op == "seams":
        a = sys.argv[6:]
        p = (int(a[0]), float(a[1]), float(a[2]), float(a[3]), float(a[4]), int(a[5]))
        seams(img, W, H, p).astype("=u2").tofile(outpath)
    elif op == "spikes":
        spikes(img, W, H).astype("=u2").tofile(outpath)
    elif op == "stats":
        x, y, D = (int(v) for v in sys.argv[6:9])
        st, minimum = window_stats(img, W, H, x, y, D)
        np.array([v for pair in st for v in pair] + [float(minimum)], np.float64).tofile(outpath)


main()
