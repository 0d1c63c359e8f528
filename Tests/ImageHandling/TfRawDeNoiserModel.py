# An independent model of the TF raw denoiser's full run, scalar form: quad layout, min-max
# stage, Gaussian blur and edge map with distance labels, quarter image, level tables and the
# adaptive-window filter.
#
#   TfRawDeNoiserModel.py IN W H PRESET STRENGTH BLACKSD OUT
# IN and OUT are W x H uint16 mosaics in host order.
import math
import sys

import numpy as np

F = np.float32
LN005 = -2.995732273553991
PRESETS = {
    0: dict(pre=0.5, mix=58, flatT=4.0, flatF=1.0, edgeT=3.5, edgeF=0.85, edgeS=3.0, pct=50, retainE=50,
            curve=[100, 115, 128, 138, 145, 150, 150]),
    1: dict(pre=0.0, mix=75, flatT=4.0, flatF=1.0, edgeT=5.0, edgeF=1.0, edgeS=2.5, pct=40, retainE=0,
            curve=[100, 105, 110, 115, 125, 145, 170]),
    2: dict(pre=0.0, mix=75, flatT=3.0, flatF=1.5, edgeT=3.5, edgeF=1.5, edgeS=2.5, pct=40, retainE=0,
            curve=[100, 105, 110, 115, 125, 145, 170]),
}
RETAIN = [35, 30, 25, 20, 15, 10, 5]


def min_max_threshold(sd):
    if sd == 0 or not sd >= 35:
        return 1024.0
    if sd < 75:
        return 1024 + (sd - 35) * 15360 / 40
    if sd < 125:
        return 16384 + (sd - 75) * 8192 / 50
    if sd < 250:
        return 24576 + (sd - 125) * 8192 / 125
    return 32768.0


def kernel(sigma):
    r = 0 if sigma == 0 else math.ceil(math.sqrt(-2 * sigma * sigma * LN005))
    w = [1.0 if k == 0 else math.exp(-k * k / (2 * sigma * sigma)) for k in range(-r, r + 1)]
    t = sum(w)
    taps = [int(x * 4096 / t + 0.5) for x in w]
    taps[r] += 4096 - sum(taps)
    return r, taps


def filter_line(line, r, taps):
    # line: L x 4 integers
    n = len(line)
    out = np.zeros_like(line)
    for i in range(n):
        lo, hi = max(0, i - r), min(n - 1, i + r)
        if i - r >= 0 and i + r <= n - 1:
            s = sum(taps[k] * line[i - r + k].astype(np.int64) for k in range(2 * r + 1))
            out[i] = s >> 12
        else:
            s = sum(taps[j - i + r] * line[j].astype(np.int64) for j in range(lo, hi + 1))
            d = sum(taps[j - i + r] for j in range(lo, hi + 1))
            out[i] = s // d
    return out


def blur(q, sigma):
    if sigma == 0:
        return q.copy()
    r, taps = kernel(sigma)
    rows = np.stack([filter_line(q[y], r, taps) for y in range(q.shape[0])])
    cols = np.stack([filter_line(rows[:, x], r, taps) for x in range(q.shape[1])], axis=1)
    return cols


def min_max(q, t):
    hh, hw = q.shape[:2]
    src = q.copy()
    T = int(t + 0.5)
    for y in range(1, hh - 1):
        for x in range(1, hw - 1):
            for c in range(4):
                nb = [int(src[y + dy, x + dx, c]) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx]
                if sum(nb) < 8 * T:
                    s = int(src[y, x, c])
                    if s > max(nb):
                        q[y, x, c] = max(nb)
                    elif s < min(nb):
                        q[y, x, c] = min(nb)


def edge_map(q, steps, sigma, pct):
    hh, hw = q.shape[:2]
    lab = np.zeros((hh, hw, 4), np.int32)
    if pct == 100:
        return lab
    b = blur(q, sigma).astype(np.int64)
    p = F(F(pct) / F(100))
    p2 = F(p * p)
    for y in range(1, hh - 1):
        for x in range(1, hw - 1):
            for c in range(4):
                a0, a1, a2 = b[y - 1, x - 1, c], b[y - 1, x, c], b[y - 1, x + 1, c]
                b0, b1, b2 = b[y, x - 1, c], b[y, x, c], b[y, x + 1, c]
                c0, c1, c2 = b[y + 1, x - 1, c], b[y + 1, x, c], b[y + 1, x + 1, c]
                gx = (a2 + 2 * b2 + c2) - (a0 + 2 * b0 + c0)
                gy = (c0 + 2 * c1 + c2) - (a0 + 2 * a1 + a2)
                s = a0 + a1 + a2 + b0 + b1 + b2 + c0 + c1 + c2
                fx, fy, fs = F(gx), F(gy), F(s)
                lhs = F(F(81) * F(F(fx * fx) + F(fy * fy)))
                rhs = F(F(fs * fs) * p2)
                lab[y, x, c] = 1 if lhs > rhs else 0
    # Quad 0 and the last quad of each row, row 0 and the last row are copies of their
    # neighbours from the edge test on (before isolated edges go).
    lab[1:hh - 1, 0] = lab[1:hh - 1, 1]
    lab[1:hh - 1, hw - 1] = lab[1:hh - 1, hw - 2]
    lab[0] = lab[1]
    lab[hh - 1] = lab[hh - 2]
    # Isolated edges (no labelled neighbour: the order does not matter).
    iso = lab.copy()
    for y in range(1, hh - 1):
        for x in range(1, hw - 1):
            for c in range(4):
                if lab[y, x, c] == 1 and all(
                        lab[y + dy, x + dx, c] == 0 for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx):
                    iso[y, x, c] = 0
    lab = iso
    # Distance labels grown step by step in the interior, from the border copies as well.
    for j in range(1, steps + 1):
        new = lab.copy()
        for y in range(1, hh - 1):
            for x in range(1, hw - 1):
                for c in range(4):
                    if lab[y, x, c] == 0 and (lab[y, x - 1, c] == j or lab[y, x + 1, c] == j or
                                              lab[y - 1, x, c] == j or lab[y + 1, x, c] == j):
                        new[y, x, c] = j + 1
        lab = new
    lab[1:hh - 1, 0] = lab[1:hh - 1, 1]
    lab[1:hh - 1, hw - 1] = lab[1:hh - 1, hw - 2]
    lab[0] = lab[1]
    lab[hh - 1] = lab[hh - 2]
    return lab


def quarter(q, sigma, border):
    hh, hw = q.shape[:2]
    b = blur(q, sigma).astype(np.int64)
    if hw % 2:
        b = np.concatenate([b, b[:, -1:]], axis=1)
    if hh % 2:
        b = np.concatenate([b, b[-1:]], axis=0)
    qt = (b[0::2, 0::2] + b[0::2, 1::2] + b[1::2, 0::2] + b[1::2, 1::2]) >> 2
    qh, qw = qt.shape[:2]
    pad = np.zeros((qh + 2 * border, qw + 2 * border, 4), np.int64)
    pad[border:border + qh, border:border + qw] = qt
    W, H = pad.shape[1], pad.shape[0]
    for k in range(border):
        pad[:, k] = pad[:, 2 * border - k]
        pad[:, W - 1 - k] = pad[:, W - 2 * border - 1 + k]
    for k in range(border):
        pad[k] = pad[2 * border - k]
        pad[H - 1 - k] = pad[H - 2 * border - 1 + k]
    return pad


def curve_table(values, highest):
    p = [v / 100 for v in values]
    pts = [(2 * p[0] - p[1], p[0], p[1], p[2]), (p[0], p[1], p[2], p[3]), (p[1], p[2], p[3], p[4]),
           (p[2], p[3], p[4], p[5]), (p[3], p[4], p[5], p[6]), (p[4], p[5], p[6], p[6])]
    knots = [0, 1 / 256, 1 / 128, 1 / 64, 1 / 32, 1 / 16, 1 / 8]
    out = np.zeros(65536, F)
    for i in range(65536):
        g = i / 65535
        if g >= 1 / 8:
            v = p[6]
        else:
            s = 0
            while s < 5 and g >= knots[s + 1]:
                s += 1
            u = (g - knots[s]) / (knots[s + 1] - knots[s])
            l, m, o, r = pts[s]
            v = ((l + 16 * m + o) + 9 * (o - l) * u + (15 * l - 36 * m + 27 * o - 6 * r) * u * u +
                 (-7 * l + 21 * m - 21 * o + 7 * r) * u * u * u) / 18
        out[i] = F(min(max(v, 0.0), highest))
    return out


def stats(window):
    n = window.size
    total = int(window.sum())
    mean = total // n
    low = window[window < mean]
    m = F(F(total) / F(n))
    if len(low) == 0 or len(low) == n:
        return m, m, m, total
    lo = int(low.sum())
    return F(F(lo) / F(len(low))), m, F(F(total - lo) / F(n - len(low))), total


def rnd(v):
    return int(min(max(math.floor(v + 0.5), 0), 65535))


def filter_quad(v16, labels, levels, key, smin, st, cfg):
    v = [F(x) for x in v16]
    low, mean, high, jl, jm, jh = st
    b = cfg['blend']
    fac = lambda l: cfg['edgeF'] if l == 1 else cfg['flatF']
    per = []
    for c in range(4):
        dM = F(abs(F(v[c] - mean[c])) * fac(labels[c]))
        dL = abs(F(v[c] - low[c]))
        dH = abs(F(v[c] - high[c]))
        if dL < dH:
            cand = low[c] if dL < dM else mean[c]
        else:
            cand = high[c] if dH < dM else mean[c]
        t = F(cfg['thr'][labels[c]] * cfg['ttab'][levels[c]])
        m = abs(F(cand - v[c]))
        lo, hi = F(t * F(F(1) - b)), F(t * F(F(1) + b))
        if m >= hi:
            per.append(v[c])
        elif m < lo:
            per.append(cand)
        else:
            w = F(F(m - lo) / F(hi - lo))
            per.append(F(F(F(F(1) - w) * cand) + F(w * v[c])))
    dM = max(abs(F(v[c] - jm[c])) for c in range(4))
    dM = F(dM * fac(labels[key]))
    dL = max(abs(F(v[c] - jl[c])) for c in range(4))
    dH = max(abs(F(v[c] - jh[c])) for c in range(4))
    if dL < dH:
        cand = jl if dL < dM else jm
    else:
        cand = jh if dH < dM else jm
    t = F(cfg['thr'][labels[smin]] * cfg['ttab'][levels[smin]])
    g = max(abs(F(cand[c] - v[c])) for c in range(4))
    lo, hi = F(t * F(F(1) - b)), F(t * F(F(1) + b))
    joint = []
    for c in range(4):
        if g >= hi:
            joint.append(v[c])
        elif g < lo:
            joint.append(cand[c])
        else:
            w = F(F(g - lo) / F(hi - lo))
            joint.append(F(F(F(F(1) - w) * cand[c]) + F(w * v[c])))
    cj = max(abs(F(joint[c] - v[c])) for c in range(4))
    cp = max(abs(F(per[c] - v[c])) for c in range(4))
    chosen = joint if cj < F(cfg['mixF'] * cp) else per
    out = list(v16)
    for c in range(4):
        r = float(cfg['rtab'][levels[c]])
        if labels[c] == 1:
            if cfg['retainE'] >= 5:
                continue
            r *= float(cfg['retainE'])
            if r > 1:
                continue
        if r == 0:
            out[c] = rnd(float(chosen[c]))
        elif r != 1:
            out[c] = rnd((1 - r) * float(chosen[c]) + r * float(v[c]))
    return out


def run(mosaic, w, h, preset, strength, black_sd):
    p = PRESETS[preset]
    q = mosaic.reshape(h // 2, 2, w // 2, 2).transpose(0, 2, 1, 3).reshape(h // 2, w // 2, 4).astype(np.int64)
    min_max(q, min_max_threshold(black_sd))
    steps, flatR, edgeR = 8, 4, 1
    lab = edge_map(q, steps, p['edgeS'], p['pct'])
    border = max(flatR, edgeR)
    pad = quarter(q, p['pre'], border)
    flatT, edgeT = F(F(p['flatT']) * F(25)), F(F(p['edgeT']) * F(25))
    if strength < 100:
        flatT = F(flatT * F(F(strength) / F(100)))
        edgeT = F(edgeT * F(F(strength) / F(100)))
    mix = F(p['mix'])
    mixF = F(mix / F(50)) if mix <= 50 else F(F(F(mix - F(50)) / F(5)) + F(1))
    radius = [flatR] * 34
    thr = [flatT] * 34
    radius[1], thr[1] = edgeR, edgeT
    for k in range(2, steps + 2):
        radius[k] = edgeR + (flatR - edgeR) * (k - 1) // (steps + 1)
        thr[k] = F(edgeT + F(F(F(k - 1) * F(flatT - edgeT)) / F(steps + 1)))
    cfg = dict(blend=F(F(50) / F(100)), edgeF=F(p['edgeF']), flatF=F(p['flatF']), thr=thr,
               ttab=curve_table(p['curve'], 5.0), rtab=curve_table(RETAIN, 1.0), mixF=mixF,
               retainE=F(F(p['retainE']) / F(100)))
    hh, hw = q.shape[:2]
    H, W = pad.shape[:2]
    full = (2 * border + 1) ** 2
    for y in range(border, H - border):
        for x in range(border, W - border):
            qx, qy = x - border, y - border
            ul = lab[2 * qy, 2 * qx]
            rs = [radius[ul[c]] for c in range(4)]
            low, mean, high = [], [], []
            for c in range(4):
                r = rs[c]
                l, m, hgh, _ = stats(pad[y - r:y + r + 1, x - r:x + r + 1, c])
                low.append(l), mean.append(m), high.append(hgh)
            key, spread = 0, F(0)
            for c in range(4):
                if F(high[c] - low[c]) > spread:
                    spread, key = F(high[c] - low[c]), c
            smin = min(range(4), key=lambda c: (rs[c], c))
            r = rs[smin]
            win = pad[y - r:y + r + 1, x - r:x + r + 1]
            n = win.shape[0] * win.shape[1]
            sums = [int(win[:, :, c].sum()) for c in range(4)]
            kthr = sums[key] // n
            sel = win[:, :, key] < kthr
            kj = int(sel.sum())
            jm = [F(F(sums[c]) / F(n)) for c in range(4)]
            if kj == 0 or kj == n:
                jl, jh = jm, jm
            else:
                lows = [int(win[:, :, c][sel].sum()) for c in range(4)]
                jl = [F(F(lows[c]) / F(kj)) for c in range(4)]
                jh = [F(F(sums[c] - lows[c]) / F(n - kj)) for c in range(4)]
            levels = [int(pad[y - border:y + border + 1, x - border:x + border + 1, c].sum()) // full
                      for c in range(4)]
            st = (low, mean, high, jl, jm, jh)
            for dy in (0, 1):
                for dx in (0, 1):
                    yy, xx = 2 * qy + dy, 2 * qx + dx
                    if yy < hh and xx < hw:
                        q[yy, xx] = filter_quad([int(s) for s in q[yy, xx]], lab[yy, xx], levels, key, smin, st, cfg)
    return q.reshape(h // 2, w // 2, 2, 2).transpose(0, 2, 1, 3).reshape(h, w).astype(np.uint16)


if __name__ == "__main__":
    src, w, h, preset, strength, black_sd, dst = sys.argv[1:8]
    w, h = int(w), int(h)
    m = np.fromfile(src, np.uint16).reshape(h, w)
    run(m, w, h, int(preset), float(strength), float(black_sd)).tofile(dst)
