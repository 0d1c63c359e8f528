# Reference model of the development of a stored multi-shot capture: the routing of the shot
# buffer into an RGB mosaic and the finishing of that mosaic (bad columns, listed blemishes,
# border fill, turn), written from their description and independent of the engine's code.
#
# The test writes its cases as one stream of 64-bit integers and reads the answers the same
# way: run(input, output). Every case starts with its operation (1 routing, 2 finishing).
import numpy as np

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q

class Reader:
    def __init__(self, values):
        self.v = values
        self.at = 0
    def one(self):
        self.at += 1
        return int(self.v[self.at - 1])
    def many(self, n):
        self.at += n
        return self.v[self.at - n:self.at].copy()

# ---- Routing ----

# Four-shot sources by (odd output row, second pixel of the pair): (row, column offset from l,
# shot) of red, green base, green other, blue, and the counter. Rows 'Y' (the output row) or 'A'
# (the adjacent row).
FOUR = {
    (0, 0): (('Y', 0, 3), ('A', 0, 2), ('Y', -1, 1), ('A', -1, 0), 0),
    (0, 1): (('Y', 0, 1), ('Y', 1, 3), ('A', 0, 0), ('A', 1, 2), 1),
    (1, 0): (('A', 0, 2), ('Y', 0, 3), ('A', -1, 0), ('Y', -1, 1), 0),
    (1, 1): (('A', 0, 0), ('A', 1, 2), ('Y', 0, 1), ('Y', 1, 3), 1),
}

# Six-shot output pixels of a block: (output row offset, output column offset from 2l, kind,
# sources). Rows 'f', 'f1' (f + 1), 'F2'.
SIX = [
    (0, 1, 'rule', (('f', 0, 3), ('f1', 0, 2), ('f', -1, 1), ('f1', -1, 0), 0)),
    (0, 3, 'rule', (('f', 0, 1), ('f', 1, 3), ('f1', 0, 0), ('f1', 1, 2), 1)),
    (1, 2, 'copy', (('f', 0, 5), ('f1', 0, 4), None)),
    (1, 4, 'copy', (None, ('f', 1, 5), ('f1', 1, 4))),
    (2, 1, 'rule', (('F2', 0, 2), ('f1', 0, 3), ('F2', -1, 0), ('f1', -1, 1), 0)),
    (2, 3, 'rule', (('F2', 0, 0), ('F2', 1, 2), ('f1', 0, 1), ('f1', 1, 3), 1)),
    (3, 2, 'copy', (('F2', 0, 4), ('f1', 0, 5), None)),
    (3, 4, 'copy', (None, ('F2', 1, 4), ('f1', 1, 5))),
]

def route(r):
    form, width, height, aw, ah = [r.one() for _ in range(5)]
    x0, y0 = r.one(), r.one()
    thr, pct, dev, mark, equalize, cutoff = [r.one() for _ in range(6)]
    ylo, yhi, xlo, xhi = [r.one() for _ in range(4)]
    nohisto = r.one()
    nbad = r.one()
    bad = set(int(c) for c in r.many(nbad))
    off, mul, div = r.many(64), r.many(64), r.many(64)
    if nohisto:
        off, mul, div = np.zeros(64, np.int64), np.ones(64, np.int64), np.ones(64, np.int64)
    n = 4 if form == 4 else 6
    shots = r.many(height * width * n).reshape(height, width, n)
    dst = r.many(ah * aw * 3).reshape(ah, aw, 3)

    def lev(row, col, k):
        # rows and columns outside the buffer read its nearest edge
        row = min(max(row, 0), height - 1)
        col = min(max(col, 0), width - 1)
        j = 4 * k + 2 * (row % 2) + (col % 2)
        d = int(div[j]) if div[j] != 0 else 1
        v = tdiv((int(shots[row, col, k]) + int(off[j])) * int(mul[j]), d)
        return min(max(v, 0), 65535)

    counts = [0, 0]

    def green(y, x, base, other, bbad, obad, f, l, counter):
        p = dst[y, x]
        if bbad and obad:
            p[1] = 65535
        elif bbad:
            p[1] = other
        elif obad:
            p[1] = base
        else:
            p[1] = (base + other) // 2
            d = abs(base - other)
            if base > thr and other > thr and d > base * pct // 100 and d > dev:
                if ylo <= f < yhi and xlo <= l < xhi:
                    counts[counter] += 1
                if mark:
                    p[1] = 0
                    p[2] = 65534

    if form == 4:
        swap = {0: 3, 3: 0, 1: 1, 2: 2} if (x0, y0) == (0, -1) else {0: 0, 1: 1, 2: 2, 3: 3}
        reversed_order = (x0, y0) == (0, -1)
        for f in range(0, min(height, ah), 2):
            for odd in (0, 1):
                Y = f + odd
                if Y >= ah:
                    continue
                if reversed_order:
                    A = f if odd else (f + 1 if f == 0 else f - 1)
                else:
                    A = (f if f >= height - 2 else f + 2) if odd else f + 1
                for l in range(0, width, 2):
                    for second in (0, 1):
                        X = l + 1 + second
                        if X >= aw:
                            continue
                        red, base, other, blue, counter = FOUR[(odd, second)]
                        def at(src):
                            rowsel, dc, k = src
                            return lev(Y if rowsel == 'Y' else A, l + dc, swap[k])
                        dst[Y, X, 0] = at(red)
                        dst[Y, X, 2] = at(blue)
                        bcol, ocol = l + base[1], l + other[1]
                        obad = ocol in bad or (second == 0 and l == 0)
                        green(Y, X, at(base), at(other), bcol in bad, obad, f, l, counter)
    else:
        for f in range(0, height, 2):
            if 2 * f + 1 >= ah:
                break
            F2 = f - 2 if f >= height - 2 else f + 2
            rows = {'f': f, 'f1': f + 1, 'F2': F2}
            for l in range(0, width, 2):
                firstrule = l == 0 or (l - 1) in bad
                for dy, dx, kind, src in SIX:
                    y, x = 2 * f + dy, 2 * l + dx
                    if dy >= 2 and 2 * f + 3 >= ah:
                        continue
                    if x >= aw:
                        continue
                    def at(s, dc=None):
                        rowsel, c, k = s
                        return lev(rows[rowsel], l + (c if dc is None else dc), k)
                    if kind == 'copy':
                        red, g, blue = src
                        if red:
                            dst[y, x, 0] = at(red)
                        dst[y, x, 1] = at(g)
                        if blue:
                            dst[y, x, 2] = at(blue)
                        continue
                    red, base, other, blue, counter = src
                    dst[y, x, 0] = at(red)
                    ocol = l + other[1]
                    o = at(other)
                    if dx == 1 and firstrule:
                        # the first column rule: the other green (and in row 2f the blue) from l + 1
                        o = at(other, 1)
                        dst[y, x, 2] = at(blue, 1) if dy == 0 else at(blue)
                    else:
                        dst[y, x, 2] = at(blue)
                    b = at(base)
                    obad = (dx == 1 and firstrule) or ocol in bad
                    green(y, x, b, o, (l + base[1]) in bad, obad, f, l, counter)
                    if equalize:
                        word = 1024
                        # A sample from a bad column gives no ratio (the neutral word).
                        read = ocol + 2 if dx == 1 and firstrule else ocol
                        clean = (l + base[1]) not in bad and read not in bad
                        if l >= 1 and f >= 1 and clean and b > cutoff and o > cutoff:
                            q = 1.0 if b < 1 else o / b
                            word = int(q * 1024) if 0.8 < q < 1.25 else 1024
                        dst[y + 1, x, 1] = word
        if equalize:
            def wordat(y, x):
                if x < 0 or x >= aw or y < 0:
                    return 1024
                w = int(dst[y, x, 1])
                return w if 819 <= w <= 1280 else 1024
            for f in range(2, height, 2):
                if 2 * f + 1 >= ah:
                    break
                for y in (2 * f - 1, 2 * f + 1):
                    for l in range(2, width, 2):
                        for x, divide in ((2 * l + 4, True), (2 * l + 2, False)):
                            if x >= aw:
                                continue
                            g = int(dst[y, x, 1])
                            if g == 65535 or g < cutoff:
                                continue
                            s = wordat(y, x - 1) + wordat(y, x + 1) + wordat(y - 2, x - 1) + wordat(y - 2, x + 1)
                            m = s / 4.0 / 1024.0
                            k = 1 + (m - 1) / 2
                            v = g / k if divide else g * k
                            dst[y, x, 1] = int(min(max(v, 0.0), 65535.0))
    return [dst.ravel(), np.array(counts)]

# ---- Finishing ----

def corner_shots(shots):
    xs = [s[0] for s in shots]
    ys = [s[1] for s in shots]
    first = last = 0
    for i, (x, y) in enumerate(shots):
        if (x, y) == (min(xs), min(ys)):
            first = i
        if (x, y) == (max(xs), max(ys)):
            last = i
    return first, last

def inside(x, y, hs, vs, along, across, w, h):
    xs = [x + hs * along[0], x + hs * along[1]]
    ys = [y + vs * across[0], y + vs * across[1]]
    return min(xs) >= 0 and max(xs) < w and min(ys) >= 0 and max(ys) < h

def finish(r):
    form, w, h, mode, t = [r.one() for _ in range(5)]
    area = [r.one() for _ in range(4)]
    full = [r.one() for _ in range(4)]
    nshots = r.one()
    shots = [(r.one(), r.one()) for _ in range(nshots)]
    rotation, leftofs, topofs = r.one(), r.one(), r.one()
    nbad = r.one()
    bad = set(int(c) for c in r.many(nbad))
    nskip = r.one()
    skip = set(int(c) for c in r.many(nskip))
    nwords = r.one()
    words = [int(v) for v in r.many(nwords)]
    uselist, columns_on, blemish_on, border = r.one(), r.one(), r.one(), r.one()
    img = r.many(h * w * 3).reshape(h, w, 3)
    F = 4 if form == 6 else 2
    six = form == 6
    margin = 0 if mode <= 0 else (32 if mode <= 64 else 94)
    rep = h - margin
    if leftofs == -99999:
        leftofs = full[0] - 1 if six else full[0] + 1
    if topofs == -99999:
        topofs = full[1] + 3 if six else full[1]
    first, last = corner_shots(shots)
    hs = 1 if shots[first][0] < shots[last][0] else -1
    vs = 1 if shots[first][1] < shots[last][1] else -1
    xf, yf = shots[first]

    def fdiv(a, b):
        return a // b

    if columns_on:
        n = fdiv(min(fdiv(full[2], t) * t, area[2]), t) - fdiv(max(area[0], 0), t)
        along = (-6, 9) if F == 4 else (-4, 5)
        across = (-3, 3) if F == 4 else (-2, 2)
        for c in range(n):
            if c not in bad:
                continue
            x = xf + leftofs + t * c - area[0]
            if not (0 < x < w):
                continue
            y0 = 3 * F + topofs - area[1]
            # a strip below the picture's top is repaired to its end
            for y in range(y0, rep - 3 * F):
                if not (3 * F < y < rep - 3 * F):
                    continue
                if not inside(x, y, hs, vs, along, across, w, h):
                    continue
                ch = 0 if c % 2 == 0 else 2
                for j in range(F):
                    img[y, x + hs * j, ch] = -1
            # six shots: the pixel beyond the band, once the band is done
            beyond = x + hs * F
            if six and 0 < beyond < w:
                for y in range(y0, rep - 3 * F):
                    if 3 * F < y < rep - 3 * F and inside(beyond, y, hs, vs, (-4, 5), (-2, 2), w, h):
                        img[y, beyond, 0 if c % 2 == 0 else 2] = -1

    count = 0
    if uselist and blemish_on:
        cx, cy = shots[5 if six else 3]
        half = t // 2
        fr, fc = tdiv(full[1], t), tdiv(full[0], t)
        er, ec = tdiv(full[3], t), tdiv(full[2], t)
        if cy < 0:
            fr -= tdiv(cy - half, t)
        if cx < 0:
            fc -= tdiv(cx - half, t)
        if cx > 0:
            ec -= tdiv(cx + half, t)
        if cy > 0:
            er -= tdiv(cy + half, t)
        lowy = 3 * F if six else 1
        bottom = h - (22 if mode > 0 else 0)
        window = (-4, 7) if F == 4 else (-2, 3)
        at = 0
        row = 0
        while row < er - 3 * F and at + 2 <= len(words):
            n = words[at + 1]
            if n >= 32768:
                n -= 65536
            if n < 0 or at + 2 + 2 * n > len(words):
                break
            entries = [words[at + 2 + 2 * e] for e in range(n)]
            at += 2 + 2 * n
            if row >= fr + 3 * F:
                for c in entries:
                    if not (fc + 3 * F <= c < ec - 3 * F) or c in skip:
                        continue
                    ch = 1 if (c + row) % 2 else (0 if row % 2 == 0 else 2)
                    y = t * (row - tdiv(full[1], t)) + topofs + yf - area[1]
                    x = xf + leftofs + t * (c - tdiv(full[0], t)) - area[0]
                    if not (lowy < y < bottom) or not (0 < x < w):
                        continue
                    if not inside(x, y, hs, vs, window, window, w, h):
                        continue
                    for i in range(F):
                        for j in range(F):
                            img[y + vs * i, x + hs * j, ch] = -1
                    count += 1
            row += 1

    if border:
        H = rep
        for k in range(t - 1, -1, -1):
            if w - 1 - k <= k + 1 or H - 1 - k <= k + 1:
                continue
            for x in range(k + 1, w - 1 - k):
                img[k, x] = img[k + 1, x]
                img[H - 1 - k, x] = img[H - 2 - k, x]
            for y in range(k + 1, H - 1 - k):
                img[y, k] = img[y, k + 1]
                img[y, w - 1 - k] = img[y, w - 2 - k]
            img[k, k] = img[k + 1, k + 1]
            img[k, w - 1 - k] = img[k + 1, w - 2 - k]
            img[H - 1 - k, k] = img[H - 2 - k, k + 1]
            img[H - 1 - k, w - 1 - k] = img[H - 2 - k, w - 2 - k]

    R, B = full[2], full[3]
    x0, y0, x1, y1 = area
    if rotation == 90:
        img = np.rot90(img, -1)
        area = [B - y1, x0, B - y0, x1]
    elif rotation == 180:
        img = np.rot90(img, 2)
        area = [R - x1, B - y1, R - x0, B - y0]
    elif rotation == 270:
        img = np.rot90(img, 1)
        area = [y0, R - x1, y1, R - x0]
    return [np.ascontiguousarray(img).ravel(), np.array([count] + list(area))]

def run(inpath, outpath):
    r = Reader(np.fromfile(inpath, dtype=np.int64))
    answers = []
    while r.at < len(r.v):
        op = r.one()
        parts = route(r) if op == 1 else finish(r)
        answers.extend(parts)
    np.concatenate([np.asarray(a, dtype=np.int64).ravel() for a in answers]).tofile(outpath)
