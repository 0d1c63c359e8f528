# An independent model of the blown-out column repair on a raw mosaic (red at even rows and
# columns).
#   BoColumnsModel.py simple IN W H B OUT
#   BoColumnsModel.py old IN W H B RED GREEN BLUE ABSR ABSG ABSB INDIVIDUAL OUT
# IN and OUT are uint16 mosaics; the old method also prints the mark map's nonzero entries
# ("y x mark") and then the even-row and odd-row counters.
import sys

import numpy as np

NB = [(-1, -1), (-1, 1), (1, -1), (1, 1), (0, -2), (0, 2), (-2, -2), (-2, 2), (2, -2), (2, 2)]


def colour(y, x):
    if y % 2 == 0:
        return 0 if x % 2 == 0 else 1
    return 1 if x % 2 == 0 else 2


def simple(m, b):
    h, w = m.shape
    if w <= 3 or h <= 2:
        return m
    a = {}
    bb = {}

    def close(runs, x):
        L, S = runs.get(x, (0, 0))
        if L >= 6:
            for k in range(L):
                r = S + 1 + 2 * k
                if r + 4 >= h:
                    break
                e = int(m[r, x])
                if not (34000 < e < b):
                    continue
                left = int(m[r, x - 2]) + int(m[r + 4, x - 2])
                right = int(m[r, x + 2]) + int(m[r + 4, x + 2])
                avg = (left + right) // 4
                # integer divisions truncating towards zero
                q = int((e - avg) / 7)
                if abs(left - right) // 2 < q:
                    m[r, x] = avg
        runs[x] = (0, 0)

    def visit(r, x):
        v = int(m[r, x])
        n = sum(int(m[r + dy, x + dx]) >= b for dy, dx in NB)
        if n < 9:
            close(a, x)
            close(bb, x)
        elif v < b:
            if v <= 56000:
                close(a, x)
            else:
                m[r, x] = b
                L, S = a.get(x, (0, 0))
                a[x] = (L + 1, S if L else r)
            close(bb, x)
        else:
            L, S = bb.get(x, (0, 0))
            if L == 0 and int(m[r + 1, x]) - int(m[r - 1, x]) > 8192:
                bb[x] = (1, r)
            elif L > 0:
                bb[x] = (L + 1, S)
        nx = int(m[r, x + 1])
        if 56000 < nx < b and all(int(m[r + dy, x + dx]) >= b for dy in (-2, 0, 2) for dx in (-1, 3)):
            m[r, x + 1] = b

    y = 2
    while y < h - 2:
        for x in range(3, w - 3, 2):
            visit(y, x)
        if y + 3 < h:
            for x in range(2, w - 3, 2):
                visit(y + 1, x)
        y += 2
    for x in range(w):
        close(a, x)
        close(bb, x)
    return m


def old(m, b, thr, absl, individual):
    h, w = m.shape
    marks = np.zeros((h, w), np.uint8)
    E = [0] * w
    O = [0] * w
    cnt = lambda y: O if y % 2 else E
    exceeds = lambda y, x: int(m[y, x]) > thr[colour(y, x)]
    clipped = lambda y, x: int(m[y, x]) >= absl[colour(y, x)]
    for y in range(2, h - 2):
        for x in range(2 if y % 2 else 3, w - 3, 2):
            v = int(m[y, x])
            if not (56000 <= v < b):
                continue
            diag = all(int(m[y + dy, x + dx]) >= b for dy in (-1, 1) for dx in (-1, 1))
            side = lambda c: all(int(m[y + dy, c]) >= b for dy in (-2, 0, 2))
            oneside = side(x - 2) or side(x + 2)
            n = sum(int(m[y + dy, x + dx]) >= b for dy, dx in NB)
            if not (n >= 8 or (diag and oneside)):
                continue
            vals = np.array([float(m[y + dy, x + dx]) for dy, dx in NB])
            m10 = vals.mean()
            s10 = vals.std()
            if s10 > 320 and m10 < thr[1]:
                continue
            own = sum(exceeds(y + dy, x) for dy in range(-2, 3))
            greens = sum(exceeds(y + dy, x + dx) for dy in range(-2, 3) for dx in (-1, 0, 1)
                         if colour(y + dy, x + dx) == 1)
            alls = sum(exceeds(y + dy, x + dx) for dy in range(-2, 3) for dx in (-1, 0, 1))
            if own < 3 or (greens < 7 and alls <= 8):
                continue
            anyclip = any(clipped(y + dy, x + dx) for dy in range(-2, 3) for dx in (-1, 0, 1))
            up, down = int(m[y - 1, x]), int(m[y + 1, x])
            sides = sum(float(m[y + dy, x + dx]) for dy in (-1, 0, 1) for dx in (-1, 1)) / 6
            if not anyclip and (up + down) / 2 < 50000 and sides < 50000:
                continue
            if not (diag and oneside):
                g = np.array([float(m[y - 2, x]), float(v), float(m[y + 2, x])])
                mean3, sd3 = g.mean(), g.std()
                if mean3 < 10000:
                    continue
                if sd3 > 320 and marks[y - 2, x] == 0 and abs(up - down) > 5:
                    continue
                if m10 - mean3 < 0 or m10 - mean3 < 2 * (s10 + sd3):
                    continue
            left = v < int(m[y - 1, x - 1]) and v < int(m[y + 1, x - 1])
            right = v < int(m[y - 1, x + 1]) and v < int(m[y + 1, x + 1])
            mk = (127 if left else 0) | (0x80 if right else 0)
            cnt(y)[x] += int(left) + int(right)
            marks[y, x] = mk
            if not (exceeds(y - 1, x) and exceeds(y + 1, x)) or clipped(y - 1, x) or clipped(y + 1, x):
                continue
            if mk:
                ok = abs(up - down) <= 63
            else:
                ok = abs(up - down) <= 4
                for r in (y - 1, y + 1):
                    e, l, rr = int(m[r, x]), int(m[r, x - 2]), int(m[r, x + 2])
                    ok = ok and e <= l and e <= rr and e <= (l + rr) / 2 and not (e == l == rr)
                ok = ok and any(clipped(r, c) for r in (y - 1, y + 1) for c in (x - 2, x + 2))
            if ok:
                marks[y - 1, x] = marks[y + 1, x] = 80
                cnt(y - 1)[x] += 1
                cnt(y + 1)[x] += 1
    at = lambda a, c: a[c] if 0 <= c < w else 0
    for c in range(0, w, 2):
        if O[c] <= 8 and 1 < c < w - 1 and at(E, c - 1) + at(E, c + 1) + at(O, c - 1) + at(O, c + 1) > 24 \
                and at(E, c - 1) > 8 and at(E, c + 1) > 8:
            O[c] = 9
        if c + 2 < w and O[c] + O[c + 2] > 24:
            if E[c + 1] <= 8 and O[c] > 8 and O[c + 2] > 8:
                E[c + 1] = 9
            if c >= 2 and O[c + 1] <= 8:
                held = sum([at(O, c - 1) + at(O, c + 3) > 32, O[c] + O[c + 2] > 128, O[c] >= 9 and O[c + 2] > 8,
                            at(O, c - 1) > 8, at(O, c + 3) > 8])
                if held >= 2:
                    O[c + 1] = 9
    for y in range(h):
        for x in range(w):
            if int(m[y, x]) <= thr[colour(y, x)]:
                continue
            hit = marks[y, x] != 0 if individual else cnt(y)[x] > 8
            if hit:
                m[y, x] = 0xFFFF
    return m, marks, E, O


def main():
    mode = sys.argv[1]
    path, w, h, b = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    m = np.fromfile(path, np.uint16).reshape(h, w).copy()
    if mode == "simple":
        simple(m, b).tofile(sys.argv[6])
        return
    thr = [b - int(v) for v in sys.argv[6:9]]
    absl = [b - int(v) for v in sys.argv[9:12]]
    out, marks, E, O = old(m, b, thr, absl, int(sys.argv[12]))
    out.tofile(sys.argv[13])
    ys, xs = np.nonzero(marks)
    print(" ".join("%d %d %d" % (y, x, marks[y, x]) for y, x in zip(ys, xs)))
    print(" ".join(map(str, E)))
    print(" ".join(map(str, O)))


if __name__ == "__main__":
    main()
