#pragma once
// An independent model of the hot-pixel limit estimators in python, written from their
// description alone: every neighbourhood is a 9 x 9 block of samples centred on the candidate,
// followed by the candidate's column, row, the width and height of the image, the twin-cluster
// and three-pass switches. For each block the model prints the limits in the order of
// kHotLimitVariants (HotPixelLimitsTest.cpp).
inline const char* kHotLimitsModel = R"PY(
import math
SDF, DMM, MRC, BF1, BF2, RH, RL = 3.0, 1.4, 2.0, 5.0, 10.0, 1.2, 5.0 / 6.0
TINY = 1.0 / 65535
RING = [(-2,-2),(-2,0),(-2,2),(0,-2),(0,2),(2,-2),(2,0),(2,2)]
KNIGHT = [(-2,-1),(-2,1),(-1,-2),(-1,2),(1,-2),(1,2),(2,-1),(2,1)]
INNER = [(-1,-1),(-1,0),(-1,1),(0,-1),(0,1),(1,-1),(1,0),(1,1)]
DIAG = [(-1,-1),(-1,1),(1,-1),(1,1)]

def mean(v): return sum(v) / len(v)
def popsd(v):
    m = sum(v) / len(v)
    var = sum(x * x for x in v) / len(v) - m * m
    return math.sqrt(var) if var > 0 else 0.0

def trimmed(v):
    k = [x for x in v if x != 0]
    if not k: return (0.0, -1.0, 0.0, 0.0)
    if len(k) < 4: return (mean(k), popsd(k), min(k), max(k))
    lo, hi = min(k), max(k)
    r = list(k); r.remove(lo)
    r.remove(hi)
    return (mean(r), popsd(r), min(r), max(r))

def plain(v): return (mean(v), popsd(v), min(v), max(v))

def tmean(v):
    k = [x for x in v if x != 0]
    if not k: return 0.0
    if len(k) >= 3:
        k = sorted(k)[1:-1]
    return sum(k) / len(k)

def pairmean(a, b):
    if a == 0: return b
    if b == 0: return a
    return (a + b) // 2

class Block:
    def __init__(s, n, cx, cy, w, h):
        s.n, s.cx, s.cy, s.w, s.h = n, cx, cy, w, h
    def S(s, dy, dx): return s.n[(4 + dy) * 9 + 4 + dx]

def ring_estimate(b, median):
    r = [b.S(*o) for o in RING]
    if median: return sorted(r + [b.S(0, 0)])[4]
    return int(tmean(r))

def green_around_rb(b):
    return tmean([b.S(*o) for o in [(-2,-1),(-2,1),(-1,-2),(-1,0),(-1,2),(0,-1),(0,1),(1,-2),(1,0),(1,2),(2,-1),(2,1)]])

def green_around_green(b):
    return int(tmean([b.S(*o) for o in [(-2,-2),(-2,0),(-2,2),(-1,-1),(-1,1),(0,-2),(0,2),(1,-1),(1,1),(2,-2),(2,0),(2,2)]]) + 0.49999988079071045)

def ring_ratio(b):
    flanks = [((-2,-1),(-1,-2)),((-2,-1),(-2,1)),((-2,1),(-1,2)),((-1,-2),(1,-2)),((-1,2),(1,2)),((2,-1),(1,-2)),((2,-1),(2,1)),((2,1),(1,2))]
    every, good = [], []
    for o, (f1, f2) in zip(RING, flanks):
        sv = b.S(*o)
        if sv > 1:
            r = pairmean(b.S(*f1), b.S(*f2)) / sv
            every.append(r)
            if 0.1 < r < 10: good.append(r)
    if good and mean(good) > 0: return mean(good)
    if every and mean(every) > 0: return mean(every)
    return 1.0

def diag_ratio(b):
    flanks = [((0,-1),(-1,0)),((-1,0),(0,1)),((0,-1),(1,0)),((0,1),(1,0))]
    r = []
    for o, (f1, f2) in zip(DIAG, flanks):
        d = b.S(*o)
        if d > 1: r.append(min(10.0, max(0.1, pairmean(b.S(*f1), b.S(*f2)) / d)))
    return mean(r) if r else 1.0

def interpolate(inner):
    inner[1] = (inner[0] + inner[2]) / 2
    inner[3] = (inner[0] + inner[5]) / 2
    inner[4] = (inner[2] + inner[7]) / 2
    inner[6] = (inner[5] + inner[7]) / 2

def lists_rb(b, fr, fd, interp):
    inner = [b.S(*o) * (fd if o in DIAG else 1.0) for o in INNER]
    if interp: interpolate(inner)
    ring = [b.S(*o) * fr for o in RING] + [float(b.S(*o)) for o in KNIGHT]
    return inner, ring

def lists_green(b, frow, fcol, interp):
    inner = []
    for o in INNER:
        v = b.S(*o)
        if o in DIAG: inner.append(float(v))
        elif o[0] == 0: inner.append(v * frow)
        else: inner.append(v * fcol)
    if interp: interpolate(inner)
    ring = [float(b.S(*o)) for o in RING] + [b.S(*o) * (frow if abs(o[0]) == 2 else fcol) for o in KNIGHT]
    return inner, ring

def summary(inner, ring, stat):
    full = ring + inner
    s8, s16, s24 = stat(inner), stat(ring), stat(full)
    top = max(s16[0], s8[0], s24[0])
    bottom = min(s16[0], s8[0], s24[0])
    spreadlimit = SDF * max(s16[1], s8[1], s24[1])
    excess = s8[0] - s16[0]
    return s8, s16, s24, top, bottom, spreadlimit, excess, full

def rays(inner, ring):
    xmax, ringmax, innermax, rise = 1.0, ring[0], inner[0], 0.0
    d = [0.0] * 8
    for k in range(8):
        r, i = ring[k], inner[k]
        if r < 1: continue
        d[k] = r - i
        xmax = max(xmax, 2 * i - r)
        ringmax = max(ringmax, r)
        innermax = max(innermax, i)
        rise = max(rise, i - r)
    pos = sum(1 for k in range(4) if d[k] > 0 and d[7 - k] > 0)
    neg = sum(1 for k in range(4) if d[k] < 0 and d[7 - k] < 0)
    tot = sum(d[k] + d[7 - k] for k in range(4))
    if neg > pos: xmax = min(MRC * xmax, xmax + abs(neg * tot))
    elif pos > neg: xmax = xmax - abs(pos * tot)
    peak = max(ringmax, innermax) + (2 * rise if rise > 0 else 0)
    return xmax, peak, rise

def lower_ray(inner, ring):
    o = 65536.0
    for k in range(8):
        if inner[k] != 0: o = min(o, 2 * inner[k] - ring[k])
    return o

def six(a, c): return 1.2 * ((a + c) / 2)
def four(a, c): return 0.8 * ((a + c) / 2)

def line(b, f, vertical):
    c = (lambda k: b.S(k, 0) * f) if vertical else (lambda k: b.S(0, k) * f)
    pos, size = (b.cy, b.h) if vertical else (b.cx, b.w)
    h = six(c(-2), c(2))
    if pos >= 4: h = max(h, six(c(-4), c(-2)))
    if pos < size - 4: h = max(h, six(c(4), c(2)))
    return h

def rb_upper(b, m, e, interp, three):
    fr, fd = ring_ratio(b), diag_ratio(b)
    inner, ring = lists_rb(b, fr, fd, interp)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, trimmed)
    pen = ex * BF1 if ex > 0 else ex * -2
    rng = (s24[3] - s24[2]) * DMM
    cap = e * BF2
    W = max(RH * top, top + min(max(rng, sl, pen), cap))
    H = max(line(b, fr, False), six(b.S(0,-2) * fr, b.S(0,-1)), six(b.S(0,2) * fr, b.S(0,1)), six(b.S(0,-1), b.S(0,1)))
    V = max(line(b, fr, True), six(b.S(-2,0) * fr, b.S(-1,0)), six(b.S(2,0) * fr, b.S(1,0)), six(b.S(-1,0), b.S(1,0)))
    Z = max(H, V)
    G = s24[3] + s24[1]
    if three:
        C = max(Z, cap + m) * fr
        Z = min(C, G)
        W = min(W, C)
    else:
        Z = max(Z, G)
    return max(Z, W) / fr

def rb_upper_ext(b, interp):
    fr, fd = ring_ratio(b), diag_ratio(b)
    inner, ring = lists_rb(b, fr, fd, interp)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, trimmed)
    xmax, peak, rise = rays(inner, ring)
    return max(peak, xmax, top + sl) / fr

def rb_lower(b, median, twin):
    est = ring_estimate(b, median)
    level = est if est != 0 else TINY
    g12 = green_around_rb(b)
    if g12 < 1: g12 = TINY
    fr = g12 / level
    dm = tmean([b.S(*o) for o in DIAG])
    fd = g12 / (dm if dm >= 1 else TINY)
    inner, ring = lists_rb(b, fr, fd, False)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, trimmed)
    if twin:
        pen = 2 * ex if ex >= 0 else -3 * ex
        rng = (s24[3] - s24[2]) * DMM
        Y = min(RL * bottom, bottom - max(rng, sl, pen))
        return min(s24[2] - s24[1], Y) / fr
    return min(lower_ray(inner, ring), bottom - sl) / fr

def row_col(b):
    rrow = tmean([b.S(*o) for o in [(-2,-1),(-2,1),(0,-1),(0,1),(2,-1),(2,1)]])
    rcol = tmean([b.S(*o) for o in [(-1,-2),(-1,0),(-1,2),(1,-2),(1,0),(1,2)]])
    return (rrow if rrow >= 1 else TINY), (rcol if rcol >= 1 else TINY)

def factors(b, w, green):
    g12 = green_around_green(b)
    rrow, rcol = row_col(b)
    krow, kcol = (2.0, 1.2) if green == 1 else (1.2, 2.0)
    return krow * w + (g12 / rrow) * (1 - w), kcol * w + (g12 / rcol) * (1 - w)

def green_upper(b, w, l16, e16, green, interp, three):
    frow, fcol = factors(b, w, green)
    inner, ring = lists_green(b, frow, fcol, interp)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, trimmed)
    pen = ex * BF1 if ex > 0 else ex * -2
    U = top + min(max(sl, pen), e16 * BF2)
    N = s24[3] + s24[1]
    if three:
        cap = e16 * BF2 + l16
        N = min(N, cap)
        U = min(U, cap)
    H = max(line(b, 1.0, False), four(b.S(0,-1), b.S(0,1)))
    V = max(line(b, 1.0, True), four(b.S(-1,0), b.S(1,0)))
    return max(max(H, V), N, U)

def green_upper_ext(b, w, green, interp):
    frow, fcol = factors(b, w, green)
    inner, ring = lists_green(b, frow, fcol, interp)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, plain)
    xmax, peak, rise = rays(inner, ring)
    meanterm = top + max(ex + 2.1 * rise, sl)
    H = max(line(b, 1.0, False), four(b.S(0,-1), b.S(0,1)))
    V = max(line(b, 1.0, True), four(b.S(-1,0), b.S(1,0)))
    return max(max(H, V), peak, xmax, meanterm, max(full) + s24[1])

def green_lower(b, twin):
    g12 = green_around_green(b)
    rrow, rcol = row_col(b)
    inner, ring = lists_green(b, g12 / rrow, g12 / rcol, False)
    s8, s16, s24, top, bottom, sl, ex, full = summary(inner, ring, trimmed)
    if twin:
        pen = 2 * ex if ex >= 0 else -3 * ex
        axial = min(four(b.S(-2,0), b.S(2,0)), four(b.S(0,-2), b.S(0,2)))
        return min(axial, s8[0] - pen, bottom - pen)
    return min(lower_ray(inner, ring), bottom - sl)

d = [int(x) for x in data]
per = 81 + 6
for start in range(0, len(d), per):
    n = d[start:start + 81]
    cx, cy, w, h, twin, three = d[start + 81:start + 87]
    b = Block(n, cx, cy, w, h)
    res = []
    for interp in (False, True):
        res += [rb_upper(b, 0, 25.0, interp, three), rb_upper(b, 1, 25.0, interp, three), rb_upper_ext(b, interp)]
        for green in (1, 2):
            for wt in (0.0, 0.35, 1.0):
                res += [green_upper(b, wt, 1000.0, 30.0, green, interp, three), green_upper_ext(b, wt, green, interp)]
    res += [rb_lower(b, False, twin), rb_lower(b, True, twin), green_lower(b, twin)]
    out(res)
)PY";
