# An independent model of the dark-spot search of the first hot-pixel pass: the scan with its
# gate, candidate and shape tests and moments, and the merge of near spots.
#
#   SpotModel.py detect IMAGE W H X0 X1 Y0 Y1 LOWLIN LOWSD VCLIM
#       IMAGE: W x H uint16 samples in host order; scans x0 <= x < x1, y0 <= y < y1 and prints
#       one line per merged spot: x y, the three local means, the three x moments, the three y
#       moments (repr of doubles)
#   SpotModel.py fit POINTS DEGREE
#       POINTS: float64 triples (x, y, value); prints the least-squares surface at every integer
#       offset of the 17 x 17 window, row by row
import sys

import numpy as np


def classes(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return np.where((x ^ y) & 1, 1, 2 * (y & 1))


def box(a, r):
    """Sum of a over the (2r + 1)^2 square around every position whose square fits; exact in int64."""
    c = np.zeros((a.shape[0] + 1, a.shape[1] + 1), np.int64)
    c[1:, 1:] = np.cumsum(np.cumsum(a.astype(np.int64), 0), 1)
    k = 2 * r + 1
    return c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]   # index [y - r, x - r]


def stats(count, total, squares):
    count = count.astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = total.astype(float) / count
        var = squares.astype(float) / count - mean * mean
    sd = np.where(var < 0, 0.0, np.sqrt(np.maximum(var, 0)))
    mean = np.where(count > 0, mean, 0.0)
    sd = np.where(count > 0, sd, -1.0)
    return mean, sd


def detect(img, x0, x1, y0, y1, lowlin, lowsd, vclim):
    h, w = img.shape
    cls = classes(h, w)
    v = img.astype(np.int64)
    spots = []
    if x0 >= x1 or y0 >= y1:
        return spots
    win = {}
    loc = {}
    for c in range(3):
        m = (cls == c).astype(np.int64)
        win[c] = [box(m, 18), box(v * m, 18), box(v * v * m, 18)]
        loc[c] = [box(m, 2), box(v * m, 2), box(v * v * m, 2)]
    ys, xs = np.arange(y0, y1), np.arange(x0, x1)
    Y, X = np.meshgrid(ys, xs, indexing="ij")
    W = lambda c, k: win[c][k][Y - 18, X - 18]
    L = lambda c, k: loc[c][k][Y - 2, X - 2]
    gm, gs = stats(W(1, 0), W(1, 1), W(1, 2))
    ratio = gs / (gm + 1)
    ok = (ratio > 0) & (ratio < vclim)
    cand = np.zeros_like(ok)
    lmean = []
    for c in range(3):
        lm, _ = stats(L(c, 0), L(c, 1), L(c, 2))
        bm, bs = stats(W(c, 0) - L(c, 0), W(c, 1) - L(c, 1), W(c, 2) - L(c, 2))
        cand |= np.minimum(bm - lowsd * bs, lowlin * bm) > lm
        lmean.append(lm)
    f = img.astype(float)
    out = []
    for (yy, xx) in zip(*np.nonzero(ok & cand)):
        y, x = int(ys[yy]), int(xs[xx])
        at = lambda dx, dy: f[y + dy, x + dx]
        if (x ^ y) & 1 == 0:
            inner = (at(1, 0) + at(-1, 0) + at(0, 1) + at(0, -1)) / 4
            outer = sum(at(a, b) for a, b in [(1, 2), (-1, 2), (1, -2), (-1, -2), (2, 1), (-2, 1), (2, -1), (-2, -1)]) / 8
        else:
            inner = (at(0, 0) + at(1, 1) + at(-1, 1) + at(1, -1) + at(-1, -1)) / 5
            outer = sum(at(a, b) for a, b in [(2, 0), (-2, 0), (0, 2), (0, -2), (2, 2), (-2, 2), (2, -2), (-2, -2)]) / 8
        if not (outer > 0 and inner / outer < 0.98):
            continue
        means = [float(lmean[c][yy, xx]) for c in range(3)]
        mx, my = [0.0] * 3, [0.0] * 3
        sx, sy = [0] * 3, [0] * 3
        for dy in range(-2, 3):
            for dx in range(-2, 3):
                c = int(cls[y + dy, x + dx])
                sx[c] += dx * int(img[y + dy, x + dx])
                sy[c] += dy * int(img[y + dy, x + dx])
        for c in range(3):
            if means[c] > 0:
                mx[c] = sx[c] / means[c]
                my[c] = sy[c] / means[c]
        out.append({"x": x, "y": y, "mean": means, "mx": mx, "my": my})
    return merge(out)


def brightness(s):
    return s["mean"][0] + 2 * s["mean"][1] + s["mean"][2]


def asymmetry(s):
    return sum(m * m for m in s["mx"] + s["my"]) / 3


def div(a, b):
    if b == 0:
        return float("nan") if a == 0 else float("inf") * (1 if a > 0 else -1)
    return a / b


def merge(spots):
    spots = list(spots)
    if not spots:
        return spots
    ref = 0
    x0, y0 = spots[0]["x"], spots[0]["y"]
    passed = restart = False
    while ref + 1 < len(spots):
        i = ref + 1
        done = False
        while i < len(spots):
            r, c = spots[ref], spots[i]
            if abs(c["y"] - y0) >= 64:
                break
            if abs(c["x"] - x0) >= 64:
                passed = True
                i += 1
                continue
            b = div(brightness(c), brightness(r))
            a = div(asymmetry(r), asymmetry(c))
            if not (0.99 <= b <= 1.01) or (0.1 < a < 10):
                cand_goes = brightness(c) > brightness(r)
            else:
                cand_goes = asymmetry(c) > asymmetry(r)
            if cand_goes:
                del spots[i]
                i = ref + 1
            else:
                del spots[ref]
                if passed:
                    restart = True
                ref = i - 1          # the candidate, one place earlier now
                i = ref + 1
                if i >= len(spots):
                    done = True
        if done or ref + 1 >= len(spots):
            break
        if restart:
            ref = 0
            restart = False
        else:
            ref += 1
        x0, y0 = spots[ref]["x"], spots[ref]["y"]
        passed = False
    return spots


def fit(points, degree):
    x, y, z = points[:, 0], points[:, 1], points[:, 2]
    van = np.polynomial.polynomial.polyvander2d(x, y, [degree, degree])
    # polyvander2d orders its columns x-major (x^i y^j at i * (degree + 1) + j); keep i + j <= degree, y-major
    cols = [i * (degree + 1) + j for j in range(degree + 1) for i in range(degree + 1 - j)]
    coef, *_ = np.linalg.lstsq(van[:, cols], z, rcond=None)
    pw = [(i, j) for j in range(degree + 1) for i in range(degree + 1 - j)]
    for dy in range(-8, 9):
        print(" ".join(repr(float(sum(c * dx ** i * dy ** j for c, (i, j) in zip(coef, pw)))) for dx in range(-8, 9)))


def main():
    if sys.argv[1] == "detect":
        w, h, x0, x1, y0, y1 = (int(a) for a in sys.argv[3:9])
        lowlin, lowsd, vclim = (float(a) for a in sys.argv[9:12])
        img = np.fromfile(sys.argv[2], np.uint16).reshape(h, w)
        for s in detect(img, x0, x1, y0, y1, lowlin, lowsd, vclim):
            print(s["x"], s["y"], *(repr(v) for v in s["mean"] + s["mx"] + s["my"]))
    elif sys.argv[1] == "fit":
        fit(np.fromfile(sys.argv[2], np.float64).reshape(-1, 3), int(sys.argv[3]))


if __name__ == "__main__":
    main()
