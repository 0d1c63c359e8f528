# An independent model of the edge-directed 5 x 5 filter, in double arithmetic.
#   APFilterModel.py IMAGE W H OUT   (interleaved RGB uint16, host order)
import sys

import numpy as np

LUM = {
    0: "3 -1 -1 0 0 / -1 3 -1 -1 0 / -1 -1 3 -1 -1 / 0 -1 -1 3 -1 / 0 0 -1 -1 3",
    1: "-1 1 -1 0 0 / -1 1 1 -1 0 / 0 -1 5 -1 0 / 0 -1 1 1 -1 / 0 0 -1 1 -1",
    2: "0 -1 2 -1 0 / 0 -1 2 -1 0 / 0 -1 3 -1 0 / 0 -1 2 -1 0 / 0 -1 2 -1 0",
    3: "0 0 -1 1 -1 / 0 -1 1 1 -1 / 0 -1 5 -1 0 / -1 1 1 -1 0 / -1 1 -1 0 0",
    4: "0 0 -1 -1 3 / 0 -1 -1 3 -1 / -1 -1 3 -1 -1 / -1 3 -1 -1 0 / 3 -1 -1 0 0",
    5: "0 0 0 -1 -1 / 0 -1 -1 1 1 / -1 1 5 1 -1 / 1 1 -1 -1 0 / -1 -1 0 0 0",
    6: "0 0 0 0 0 / -1 -1 -1 -1 -1 / 2 2 3 2 2 / -1 -1 -1 -1 -1 / 0 0 0 0 0",
    7: "-1 -1 0 0 0 / 1 1 -1 -1 0 / -1 1 5 1 -1 / 0 -1 -1 1 1 / 0 0 0 -1 -1",
}
COL = {
    0: {(0, 0): .1, (4, 4): .1, (1, 1): .2, (3, 3): .2},
    1: {p: .1 for p in [(0, 1), (1, 1), (1, 2), (3, 2), (3, 3), (4, 3)]},
    2: {(0, 2): .1, (4, 2): .1, (1, 2): .2, (3, 2): .2},
    3: {p: .1 for p in [(0, 3), (1, 2), (1, 3), (3, 1), (3, 2), (4, 1)]},
    4: {(0, 4): .1, (4, 0): .1, (1, 3): .2, (3, 1): .2},
    5: {p: .1 for p in [(1, 3), (1, 4), (2, 1), (2, 3), (3, 0), (3, 1)]},
    6: {(2, 0): .1, (2, 4): .1, (2, 1): .2, (2, 3): .2},
    7: {p: .1 for p in [(1, 0), (1, 1), (2, 1), (2, 3), (3, 3), (3, 4)]},
}


def kernels():
    out = {}
    for d in range(8):
        lum = [[float(v) for v in row.split()] for row in LUM[d].split("/")]
        col = [[0.0] * 5 for _ in range(5)]
        for (r, c), w in COL[d].items():
            col[r][c] = w
        col[2][2] = 0.4
        out[d] = (lum, col)
    return out


def V(a, b, u, v):
    return abs(a + b - u - v) / 2 + (abs(a) + abs(b) + abs(u) + abs(v)) / 4


def main():
    path, w, h, outpath = sys.argv[1:]
    w, h = int(w), int(h)
    src = np.fromfile(path, np.uint16).reshape(h, w, 3)
    out = src.copy()
    K = kernels()
    for row in range(2, h - 2):
        for col in range(2, w - 2):
            Y = [[0.0] * 5 for _ in range(5)]
            D1 = [[0.0] * 5 for _ in range(5)]
            D2 = [[0.0] * 5 for _ in range(5)]
            for r in range(5):
                for c in range(5):
                    R, G, B = (float(x) for x in src[row + r - 2, col + c - 2])
                    Y[r][c] = 0.29 * R + 0.5 * G + 0.21 * B
                    D1[r][c] = G - R
                    D2[r][c] = G - B
            c0 = Y[2][2]
            m = lambda p, q: (p + q) / 2
            var = {
                0: V(Y[1][1] - c0, (Y[0][0] - c0) / 2, c0 - Y[3][3], (c0 - Y[4][4]) / 2),
                2: V(Y[1][2] - c0, (Y[0][2] - c0) / 2, c0 - Y[3][2], (c0 - Y[4][2]) / 2),
                4: V(Y[1][3] - c0, (Y[0][4] - c0) / 2, c0 - Y[3][1], (c0 - Y[4][0]) / 2),
                6: V(Y[2][1] - c0, (Y[2][0] - c0) / 2, c0 - Y[2][3], (c0 - Y[2][4]) / 2),
                1: V(m(Y[1][1], Y[1][2]) - c0, (Y[0][1] - c0) / 2, c0 - m(Y[3][2], Y[3][3]), (c0 - Y[4][3]) / 2),
                3: V(m(Y[1][2], Y[1][3]) - c0, (Y[0][3] - c0) / 2, c0 - m(Y[3][1], Y[3][2]), (c0 - Y[4][1]) / 2),
                7: V(m(Y[1][1], Y[2][1]) - c0, (Y[1][0] - c0) / 2, c0 - m(Y[2][3], Y[3][3]), (c0 - Y[3][4]) / 2),
                5: V(m(Y[2][1], Y[3][1]) - c0, (Y[3][0] - c0) / 2, c0 - m(Y[1][3], Y[2][3]), (c0 - Y[1][4]) / 2),
            }
            order = [0, 2, 4, 6, 1, 3, 7, 5]
            best = order[0]
            for d in order[1:]:
                if var[d] < var[best]:
                    best = d
            e = min((max(var.values()) - min(var.values())) * 0.2 / (c0 + 10), 0.3)
            lum, colk = K[best]
            y = d1 = d2 = 0.0
            for r in range(5):
                for c in range(5):
                    y += lum[r][c] * Y[r][c]
                    d1 += colk[r][c] * D1[r][c]
                    d2 += colk[r][c] * D2[r][c]
            f = [y - 0.71 * d1 + 0.21 * d2, y + 0.29 * d1 + 0.21 * d2, y + 0.29 * d1 - 0.79 * d2]
            for ch in range(3):
                fc = min(max(f[ch], 0.0), 65535.0)
                v = (1 - e) * float(src[row, col, ch]) + e * fc
                out[row, col, ch] = int(min(max(v, 0.0), 65535.0))
    out.tofile(outpath)


if __name__ == "__main__":
    main()
