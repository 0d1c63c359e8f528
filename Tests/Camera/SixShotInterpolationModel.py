# Reference model of the six-shot interpolation's two passes (missing greens with direction
# weights, then missing reds and blues from the greens) for an upright capture, written from
# their description alone. It covers the main part of the rows: the buffer's inner part away
# from the row ends and the border rows, which the caller compares.
#
# Input file (little-endian int64): case count, then per case W, H, P (shot 0's x offset AND 2),
# the weights' offset times 1e6, then H x W x 3 samples. Output: the buffers after both passes,
# in the same order.
import math
import sys

import numpy as np

EPS = 2.0 ** -23


def spread(values):
    n = len(values)
    m = int(sum(values) / n) if sum(values) >= 0 else -int(-sum(values) / n)
    return math.sqrt(sum((m - v) ** 2 for v in values)) / n / (m + 1)


def weights(g, c):
    H = (spread([g[2], g[3], g[4]]) + spread([g[5], g[6]]) + spread([g[7], g[8], g[9]])) / 3
    V = (spread([g[3], g[8]]) + spread([g[0], g[5], g[10]]) + spread([g[1], g[6], g[11]])) / 3
    F = (spread([g[2], g[5], g[8], g[11]]) + spread([g[0], g[3], g[6], g[9]])) / 2
    R = (spread([g[4], g[6], g[8], g[10]]) + spread([g[1], g[3], g[5], g[7]])) / 2
    if H + V + F + R <= 0.0001:
        return [0.25] * 4
    raw = [max(EPS, c - V - F), max(EPS, c - H - R), max(EPS, c - H - F), max(EPS, c - V - R)]
    total = sum(raw)
    w = [min(1.0, max(0.0, v / total)) for v in raw]
    s = sum(w)
    if s > 1.0001:
        w = [v / s for v in w]
    return w


def green_target(buf, x, r, c):
    G = lambda dx, dy: int(buf[r + dy, x + dx, 1])
    g = [G(-1, -2), G(1, -2), G(-2, -1), G(0, -1), G(2, -1), G(-1, 0),
         G(1, 0), G(-2, 1), G(0, 1), G(2, 1), G(-1, 2), G(1, 2)]
    w = weights(g, c)
    est = w[0] * G(0, -1) + w[1] * G(-1, 0) + w[2] * G(1, 0) + w[3] * G(0, 1)
    buf[r, x, 1] = int(min(65535.0, max(0.0, est)))


SIDES = {'L': (-1, 0), 'U': (0, -1), 'R': (1, 0), 'D': (0, 1)}


def colour(buf, x, y, ch, sides):
    den = 0.0
    for s in sides:
        dx, dy = SIDES[s]
        den += (int(buf[y + dy, x + dx, 1]) + 1.0) / (int(buf[y + dy, x + dx, ch]) + 1.0)
    v = int(buf[y, x, 1]) * float(len(sides)) / den
    buf[y, x, ch] = int(min(65535.0, max(0.0, v)))


def diagonal(buf, x, y, ch):
    den = 0.0
    for dy in (-1, 1):
        for dx in (-1, 1):
            den += (int(buf[y + dy, x + dx, 1]) + 1.0) / (int(buf[y + dy, x + dx, ch]) + 1.0)
    v = int(buf[y, x, 1]) * 4.0 / den
    buf[y, x, ch] = int(min(65535.0, max(0.0, v)))


def interpolate(buf, W, H, P, c):
    Q = W // 4 * 4
    end = H - 4
    # Pass 1: greens.
    for r in range(4, end, 2):
        for x in range(4, Q - 4, 2):
            green_target(buf, x, r, c)
        if r + 1 < end:
            for x in range(3, Q - 5, 2):
                green_target(buf, x, r + 1, c)
    # Pass 2: reds and blues.
    for r in range(4, end, 2):
        for x in range(4, Q + 4 - 8, 2):
            p = (x - P + 2) % 4
            if p == 2:
                colour(buf, x, r, 0, 'LURD')
                colour(buf, x, r, 2, 'LR')
            elif p == 0:
                colour(buf, x, r, 0, 'LR')
                colour(buf, x, r, 2, 'LURD')
        if r + 1 < end:
            y = r + 1
            for x in range(3, Q + 4 - 9, 2):
                a = (x - P + 2) % 4
                if a == 3:
                    colour(buf, x, y, 0, 'UD')
                    colour(buf, x, y, 2, 'RUD')
                    diagonal(buf, x + 1, y, 0)
                elif a == 1:
                    colour(buf, x, y, 0, 'URD')
                    colour(buf, x, y, 2, 'DU')
                    diagonal(buf, x + 1, y, 2)


def run(inpath, outpath):
    data = np.fromfile(inpath, dtype='<i8')
    at = 1
    out = []
    for _ in range(int(data[0])):
        W, H, P, c = (int(v) for v in data[at:at + 4])
        at += 4
        buf = data[at:at + W * H * 3].reshape(H, W, 3).copy()
        at += W * H * 3
        interpolate(buf, W, H, P, c / 1e6)
        out.append(buf.reshape(-1))
    np.concatenate(out).astype('<i8').tofile(outpath)


if __name__ == '__main__':
    run(sys.argv[1], sys.argv[2])
