"""Reference model of the DCB demosaic, written from its description in plain Python loops.

Usage: DcbModel.py width height mosaic.raw out.raw [key=value ...]
Reads width x height unsigned 16-bit samples (red at even row and column), runs the demosaic with
gains 1 and the given options, writes R, G, B of every pixel as unsigned 16-bit.
Options: stop (the working image with its flags after the decision), decide, col, iniint, pp, countcorr, multcolor, chromaminmax, hvfilter, oldfixmap, iterations.
"""
import math
import sys

import numpy as np


def fc(row, col):
    return (0, 1, 1, 2)[(row & 1) * 2 + (col & 1)]


def s16(v):
    if not (v > 0):
        return 0
    if v > 65535:
        return 65535
    return int(v)


def guarded(vx, vy, mxy, mx, my):
    if vx < 1e-5:
        return 1.0 if vy < 1e-5 else 0.0
    if vy < 1e-5:
        return 0.0
    return mxy - mx * my


class Dcb:
    def __init__(self, w, h, mosaic, opts):
        self.W, self.H = w, h
        self.o = opts
        self.I = [[0, 0, 0, 0] for _ in range(w * h)]
        for r in range(h):
            for c in range(w):
                self.I[r * w + c][fc(r, c)] = int(mosaic[r * w + c])
        self.hor = [[0.0, 0.0, 0.0] for _ in range(w * h)]
        self.ver = [[0.0, 0.0, 0.0] for _ in range(w * h)]
        self.stats = None
        self.alpha, self.beta, self.col = 1e-6, 1.0, opts.get('col', 18)
        self.eps = 20.0

    # frame
    def border(self, b):
        W, H, I = self.W, self.H, self.I
        for r in range(H):
            for c in range(W):
                if b <= r < H - b and b <= c < W - b:
                    continue
                s, n = [0, 0, 0], [0, 0, 0]
                for y in range(r - 1, r + 2):
                    for x in range(c - 1, c + 2):
                        if 0 <= y < H and 0 <= x < W:
                            f = fc(y, x)
                            s[f] += I[y * W + x][f]
                            n[f] += 1
                for k in range(3):
                    if k != fc(r, c) and n[k]:
                        I[r * W + c][k] = s[k] // n[k]

    def redblue(self, first):
        W, H = self.W, self.H
        for r in range(first, H - first):
            c = first + (1 if fc(r, first) == 1 else 0)
            while c < W - first:
                yield r, c, r * W + c
                c += 2

    # candidates
    def green(self, X, step):
        I = self.I
        if self.H < 5:
            return
        for r, c, p in self.redblue(2):
            X[p][1] = float(s16((I[p - step][1] + I[p + step][1]) * 0.5))

    def green_ratio(self, X, step):
        I = self.I
        if self.H < 5:
            return
        for r, c, p in self.redblue(2):
            cc = fc(r, c)
            m = (I[p - 2 * step][cc] + I[p + 2 * step][cc] + I[p][cc]) / 3.0
            g = (I[p - step][1] + I[p + step][1]) * 0.5
            if step == 1:
                X[p][1] = 0.0 if g == 0 else float(s16(I[p][cc] / (max(1.0, m) / g)))
            else:
                X[p][1] = float(s16(g / max(1.0, m) * I[p][cc]))

    def completion_ratio(self, X, horizontal):
        I, W, H = self.I, self.W, self.H
        eps = self.eps
        if H < 3:
            return

        def weight(a, b, g):
            if a == b:
                return 0.5
            return min(max((g - a) / (b - a), 0.0), 1.0)
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) == 1:
                    continue
                p = r * W + c
                e = 2 - fc(r, c)
                g = X[p][1]
                if horizontal:
                    top = (3.0 * (I[p - W - 1][e] + I[p - W + 1][e]) + eps) / (2.0 * (X[p - W - 1][1] + X[p - W + 1][1] + I[p - W][1]) + eps)
                    bot = (3.0 * (I[p + W - 1][e] + I[p + W + 1][e]) + eps) / (2.0 * (X[p + W - 1][1] + X[p + W + 1][1] + I[p + W][1]) + eps)
                    w = weight(I[p - W][1], I[p + W][1], g)
                    X[p][e] = float(s16(g * (bot * w + top * (1 - w))))
                else:
                    left = 3.0 * (I[p - W - 1][e] + I[p + W - 1][e]) / (2.0 * (X[p - W - 1][1] + X[p + W - 1][1] + I[p - 1][1]) + 1)
                    right = 3.0 * (I[p - W + 1][e] + I[p + W + 1][e]) / (2.0 * (X[p - W + 1][1] + X[p + W + 1][1] + I[p + 1][1]) + 1)
                    w = weight(I[p - 1][1], I[p + 1][1], g)
                    X[p][e] = float(s16(g * (right * w + left * (1 - w))))
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) != 1:
                    continue
                p = r * W + c
                cc = fc(r, c + 1)
                d = 2 - cc
                G = I[p][1]
                if horizontal:
                    sm = X[p - 1][1] + X[p + 1][1] + G
                    X[p][cc] = float(s16(((I[p - 1][cc] + I[p + 1][cc]) * 3.0 + eps) / (2 * sm + eps) * G))
                    X[p][d] = float(s16(((X[p - 1][d] + X[p + 1][d]) * 3.0 + eps) / (2 * sm + eps) * G))
                else:
                    sm = X[p - W][1] + X[p + W][1] + G
                    X[p][d] = float(s16(((I[p - W][d] + I[p + W][d]) * 3.0 + eps) / (2 * sm + eps) * G))
                    X[p][cc] = float(s16(((X[p - W][cc] + X[p + W][cc]) * 3.0 + eps) / (2 * sm + eps) * G))

    def completion(self, X, horizontal):
        I, W, H = self.I, self.W, self.H
        if H < 3:
            return
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) == 1:
                    continue
                p = r * W + c
                e = 2 - fc(r, c)
                v = np.float32(4) * np.float32(X[p][1])
                for q in (p - W - 1, p - W + 1, p + W - 1, p + W + 1):
                    v = v - np.float32(X[q][1])
                for q in (p - W - 1, p - W + 1, p + W - 1, p + W + 1):
                    v = v + np.float32(I[q][e])
                X[p][e] = float(s16(float(v * np.float32(0.25))))
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) != 1:
                    continue
                p = r * W + c
                cc = fc(r, c + 1)
                d = 2 - cc
                G = I[p][1]
                if horizontal:
                    X[p][cc] = float(s16((I[p - 1][cc] + I[p + 1][cc]) * 0.5))
                    a, b, ch, s = p - W, p + W, d, W
                else:
                    X[p][d] = float(s16((I[p - W][d] + I[p + W][d]) * 0.5))
                    a, b, ch, s = p - 1, p + 1, cc, 1
                t = (2 * G - X[b][1] - X[a][1] + I[b][ch] + I[a][ch]) * 0.5
                if self.o.get('multcolor'):
                    rr = (I[a][ch] / (X[a][1] + 1.0) + I[b][ch] / (X[b][1] + 1.0)) * G * 0.5
                    X[p][ch] = float(s16(rr if abs(G - t) > abs(G - rr) else t))
                else:
                    X[p][ch] = float(s16(t))

    def color(self):
        I, W, H = self.I, self.W, self.H
        if H < 3:
            return
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) == 1:
                    continue
                p = r * W + c
                e = 2 - fc(r, c)
                d4 = (p - W - 1, p - W + 1, p + W - 1, p + W + 1)
                v = 4 * I[p][1] + sum(I[q][e] for q in d4) - sum(I[q][1] for q in d4)
                I[p][e] = s16(v * 0.25)
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                if fc(r, c) != 1:
                    continue
                p = r * W + c
                cc = fc(r, c + 1)
                d = 2 - cc
                G = I[p][1]
                tc = (2 * G + I[p - 1][cc] + I[p + 1][cc] - I[p - 1][1] - I[p + 1][1]) * 0.5
                td = (2 * G + I[p - W][d] + I[p + W][d] - I[p - W][1] - I[p + W][1]) * 0.5
                if not self.o.get('multcolor'):
                    I[p][cc], I[p][d] = s16(tc), s16(td)
                    continue
                rc = (I[p - 1][cc] / (I[p - 1][1] + 1.0) + I[p + 1][cc] / (I[p + 1][1] + 1.0)) * G * 0.5
                rd = (I[p - W][d] / (I[p - W][1] + 1.0) + I[p + W][d] / (I[p + W][1] + 1.0)) * G * 0.5
                I[p][d] = s16(rd if abs(G - rc) > abs(G - rd) else td)
                I[p][cc] = s16(rc if abs(G - tc) > abs(G - td) else tc)

    def take(self, X, p, e, flag):
        self.I[p][1] = s16(X[p][1])
        self.I[p][e] = s16(X[p][e])
        self.I[p][3] = flag

    def other_decision(self, variant):
        I, W, H = self.I, self.W, self.H
        if H < 5:
            return

        def cov(x, y):
            n = len(x)
            mx = sum(x) / n; my = sum(y) / n
            vx = sum(a * a for a in x) / n - mx * mx
            vy = sum(b * b for b in y) / n - my * my
            return guarded(vx, vy, sum(a * b for a, b in zip(x, y)) / n, mx, my)

        def sd(x):
            n = len(x)
            m = sum(x) / n
            return math.sqrt(max(0.0, sum(a * a for a in x) / n - m * m))

        def cv(x):
            m = sum(x) / 5
            return math.sqrt(max(0.0, sum(a * a for a in x) / 5 - m * m)) / (m + 1)

        disagree = 0
        for r, c, p in self.redblue(2):
            cc = fc(r, c)
            e = 2 - cc
            P5 = [p + 2 * W, p - 2 * W, p, p - 2, p + 2]
            P4 = [p + W, p - W, p + 1, p - 1]
            D4 = [p + W + 1, p - W + 1, p + W - 1, p - W - 1]
            Hc, Vc = self.hor, self.ver

            def cross(X):
                return (cov([I[q][cc] for q in P5], [X[q][e] for q in P5]) + cov([I[q][e] for q in D4], [X[q][cc] for q in D4])
                        + cov([I[q][1] for q in P4], [X[q][cc] for q in P4]) + cov([I[q][1] for q in P4], [X[q][e] for q in P4]))
            if variant == 100:
                self.take(Hc, p, e, 0)
            elif variant == 101:
                self.take(Vc, p, e, 1)
            elif variant == 2:
                if cross(Hc) > cross(Vc):
                    self.take(Hc, p, e, 0)
                else:
                    self.take(Vc, p, e, 1)
            elif variant == 3:
                g = lambda q: float(I[q][1])
                h = lambda q: Hc[q][1]
                v = lambda q: Vc[q][1]
                cvH = (cv([g(p - W - 2), h(p - W - 1), g(p - W), h(p - W + 1), g(p - W + 2)])
                       + cv([h(p - 2), g(p - 1), h(p), g(p + 1), h(p + 2)])
                       + cv([g(p + W - 2), h(p + W - 1), g(p + W), h(p + W + 1), g(p + W + 2)]))
                cvV = (cv([g(p - 2 * W - 1), v(p - W - 1), g(p - 1), v(p + W - 1), g(p + 2 * W - 1)])
                       + cv([v(p - 2 * W), g(p - W), v(p), g(p + W), v(p + 2 * W)])
                       + cv([g(p - 2 * W + 1), v(p - W + 1), g(p + 1), v(p + W + 1), g(p + 2 * W + 1)]))
                sH, sV = cross(Hc), cross(Vc)
                if cvV > cvH:
                    disagree += sV > sH
                    self.take(Hc, p, e, 0)
                else:
                    disagree += sH > sV
                    self.take(Vc, p, e, 1)
            elif variant == 1:
                k = self.col

                def listA(X):
                    a = [(I[q][cc] - X[q][e]) / (X[q][1] + 1.0) for q in P5]
                    a += [(X[q][cc] - I[q][e]) / (X[q][1] + 1.0) for q in D4]
                    if k >= 3:
                        a += [(X[q][cc] - X[q][e]) / (I[q][1] + 1) for q in P4]
                    return sd(a)
                b = [(I[q][1] - Hc[q][cc]) / (I[q][1] + 1) for q in P4]
                b += [(Hc[q][1] - I[q][cc]) / (Hc[q][1] + 1.0) for q in P5]
                if k >= 3:
                    b += [(Hc[q][1] - Hc[q][cc]) / (Hc[q][1] + 1.0) for q in D4]
                secondH = sd(b)
                b = [(I[q][1] - Vc[q][e]) / (I[q][1] + 1) for q in P4]
                b += [(Vc[q][1] - I[q][e]) / (Vc[q][1] + 1.0) for q in D4]
                if k >= 3:
                    b += [(Vc[D4[j]][1] - Vc[P5[j]][e]) / (Vc[P5[j]][1] + 1.0) for j in range(4)]
                secondV = sd(b)
                sH = listA(Hc) + (secondH if k != 0 else 0)
                sV = listA(Vc) + (secondV if k >= 2 else 0)
                if sV > sH:
                    self.take(Hc, p, e, 0)
                else:
                    self.take(Vc, p, e, 1)
            else:
                four = [p + 2 * W, p - 2 * W, p - 2, p + 2]
                m = (max(I[q][cc] for q in four) - min(I[q][cc] for q in four)
                     + max(I[q][e] for q in D4) - min(I[q][e] for q in D4))

                def spread(X):
                    return (max(X[q][e] for q in four) - min(X[q][e] for q in four)
                            + max(X[q][cc] for q in D4) - min(X[q][cc] for q in D4))
                if abs(m - spread(Vc)) > abs(m - spread(Hc)):
                    self.take(Hc, p, e, 0)
                else:
                    self.take(Vc, p, e, 1)

    # decision by covariance
    def decide(self, variant):
        I, W, H = self.I, self.W, self.H
        if variant not in (4, 5):
            return self.other_decision(variant)
        if variant == 4:
            win = [(-2, 0), (-1, -1), (-1, 0), (-1, 1), (0, -2), (0, -1), (0, 0), (0, 1), (0, 2),
                   (1, -1), (1, 0), (1, 1), (2, 0)]
        else:
            win = [(dy, dx) for dy in range(-2, 3) for dx in range(-2, 3) if abs(dy) + abs(dx) < 4]
        n = len(win)
        keep = self.o.get('oldfixmap')
        if keep:
            self.stats = [np.zeros((W * H, 3), np.float32) for _ in range(4)]

        def stats(x):
            s = 0.0
            ss = 0.0
            for v in x:
                s += v
                ss += v * v
            m = s / n
            return m, max(0.0, ss / n - m * m)

        def cov(x, y):
            mx, vx = stats(x)
            my, vy = stats(y)
            sxy = 0.0
            for a, b in zip(x, y):
                sxy += a * b
            return guarded(vx, vy, sxy / n, mx, my)

        def window(X, r, c, cc):
            R, G, B = [], [], []
            for dy, dx in win:
                q = (r + dy) * W + c + dx
                f = fc(r + dy, c + dx)
                v = [float(I[q][k]) if k == f else float(X[q][k]) for k in range(3)]
                R.append(v[0]); G.append(v[1]); B.append(v[2])
            crb = cov(R, B)
            cgc = cov(G, R if cc == 0 else B)
            cgo = cov(G, B if cc == 0 else R)
            ms = []
            for dd in ([g - r_ for g, r_ in zip(G, R)], [r_ - b for r_, b in zip(R, B)], [g - b for g, b in zip(G, B)]):
                m, v = stats(dd)
                ms.append((m, math.sqrt(v)))
            return crb, cgc, cgo, ms

        def score(wv):
            crb, cgc, cgo, ms = wv
            S = 1e-9 if variant == 4 else 0.0
            k = 0
            col = self.col
            if col & 1:
                S = crb + (1e-9 if variant == 4 else 0.0); k = 1
            if col & 2:
                S += cgc; k += 1
            if col & 4:
                S += cgo; k += 1
            if k > 1:
                S /= k
            return S

        def norm(wv):
            ms = wv[3]
            N, k = 0.0, 0
            for bit, d in ((3, 1), (4, 0), (5, 2)):
                if self.col & (1 << bit):
                    N += abs(ms[d][0]) * ms[d][1]; k += 1
            return N / k if k > 1 else N

        def sq(x):
            return math.sqrt(x) if x >= 0 else -math.sqrt(-x)

        if H < 5:
            return
        for r, c, p in self.redblue(2):
            cc = fc(r, c)
            o = 2 - cc
            h = window(self.hor, r, c, cc)
            v = window(self.ver, r, c, cc)
            SH, SV = score(h), score(v)
            if variant == 4 and self.o.get('countcorr'):
                q = (v[0] > h[0]) + (v[1] > h[1]) + (v[2] > h[2])
                with np.errstate(all='ignore'):
                    R = float(np.float64(h[0]) / v[0] + np.float64(h[1]) / v[1] + np.float64(h[2]) / v[2])
                if SH > SV and q >= 2:
                    SH *= 0.25 * R
                elif SH <= SV and q <= 1:
                    SH *= 0.5 * R
            if self.alpha > 0:
                SH = SH / (self.beta + self.alpha * norm(h))
                SV = SV / (self.beta + self.alpha * norm(v))
            X = self.hor if SH > SV else self.ver
            I[p][1] = s16(X[p][1])
            I[p][o] = s16(X[p][o])
            I[p][3] = 0 if SH > SV else 1
            if keep:
                for k, wv in enumerate((h, v)):
                    crb, cgc, cgo, ms = wv
                    cv = self.stats[2 + k][p]
                    mn = self.stats[k][p]
                    cv[cc] = sq(16 * cgc); cv[1] = sq(16 * crb); cv[o] = sq(16 * cgo)
                    mn[cc] = sq(16 * ms[0][0] * ms[0][1]); mn[1] = sq(16 * ms[1][0] * ms[1][1])
                    mn[o] = sq(16 * ms[2][0] * ms[2][1])

    # map
    def winstats(self, p, mode):
        I, W = self.I, self.W
        offs = [-2 * W, -W - 1, -W, -W + 1, -2, -1, 0, 1, 2, W - 1, W, W + 1, 2 * W]
        R = [float(I[p + o][0]) for o in offs]
        G = [float(I[p + o][1]) for o in offs]
        B = [float(I[p + o][2]) for o in offs]
        if mode in (0, 1):
            s = 1 if mode == 0 else W
            R[6] = (I[p - s][0] + I[p + s][0]) / 2.0
            G[6] = (I[p - s][1] + I[p + s][1]) / 2.0
            B[6] = (I[p - s][2] + I[p + s][2]) / 2.0

        def st(x):
            s = 0.0
            ss = 0.0
            for v in x:
                s += v
                ss += v * v
            m = s / 13
            return m, ss / 13 - m * m

        def cov(x, y):
            mx, vx = st(x)
            my, vy = st(y)
            sxy = 0.0
            for a, b in zip(x, y):
                sxy += a * b
            return guarded(vx, vy, sxy / 13, mx, my)

        covs = [cov(G, R), cov(R, B), cov(G, B)]
        terms = []
        for dd in ([g - r for g, r in zip(G, R)], [r - b for r, b in zip(R, B)], [g - b for g, b in zip(G, B)]):
            m, v = st(dd)
            terms.append(m * (0.0 if v < 0 else math.sqrt(v)))
        return covs, terms

    def mscore(self, covs, terms, sel, c, normalise=True):
        S, k = 1e-6, 0
        if sel & 1:
            S = covs[1] + 1e-6; k = 1
        if sel & 2:
            S += covs[c]; k += 1
        if sel & 4:
            S += covs[2 - c]; k += 1
        if k > 1:
            S /= k
        return self.mnorm(S, terms, sel, c) if normalise else S

    def mnorm(self, S, terms, sel, c):
        if self.alpha > 0:
            N, k = 0.0, 0
            for bit, d in ((3, 1), (4, c), (5, 2 - c)):
                if sel & (1 << bit):
                    N += abs(terms[d]); k += 1
            if k > 1:
                N /= k
            S = S / (self.beta + self.alpha * N)
        return S

    def update_map(self, fix, sel):
        I, W, H = self.I, self.W, self.H
        stored = self.o.get('oldfixmap')
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                p = r * W + c
                l, rt, u, d, g = I[p - 1][1], I[p + 1][1], I[p - W][1], I[p + W][1], I[p][1]
                if 4 * g > l + rt + u + d:
                    prop = 1 if min(l, rt) + l + rt < min(u, d) + u + d else 0
                else:
                    prop = 1 if max(u, d) + u + d < max(l, rt) + l + rt else 0
                if prop == I[p][3]:
                    continue
                active = fix and 2 <= r <= H - 3
                if stored:
                    active = active and self.stats is not None
                if not active:
                    I[p][3] = prop
                    continue
                cc = fc(r, c)
                if stored:
                    dec = lambda x: float(np.float32(x) * np.float32(abs(x)) / np.float32(16))
                    Sx = []
                    for k in range(2):
                        covs = [dec(self.stats[2 + k][p][ch]) for ch in range(3)]
                        terms = [dec(self.stats[k][p][ch]) for ch in range(3)]
                        Sx.append(self.mscore(covs, terms, sel, cc))
                    covs, terms = self.winstats(p, -1)
                    SF = self.mscore(covs, terms, sel, cc)
                    take = SF >= Sx[0] if prop == 1 else SF >= Sx[1]
                else:
                    c0, t0 = self.winstats(p, 0)
                    c1, t1 = self.winstats(p, 1)
                    S0 = self.mscore(c0, t0, sel, cc, False)
                    S1 = self.mscore(c1, t1, sel, cc, False)
                    if self.o.get('countcorr'):
                        q = sum(1 for i in range(3) if c1[i] > c0[i])
                        with np.errstate(all='ignore'):
                            R = float(sum(np.float64(c0[i]) / c1[i] for i in range(3)))
                        if S0 > S1:
                            if q >= 2:
                                S0 *= 0.25 * R
                        elif S0 == S1:
                            S0 *= 0.25 * R if q >= 2 else 0.5 * R
                        elif q <= 1:
                            S0 *= 0.5 * R
                    S0 = self.mnorm(S0, t0, sel, cc)
                    S1 = self.mnorm(S1, t1, sel, cc)
                    take = S1 >= S0 if prop == 1 else S0 >= S1
                if take:
                    I[p][3] = prop

    # greens
    def weight(self, p):
        I, W = self.I, self.W
        m = lambda q: I[q][3]
        return (4 * m(p) + 2 * (m(p - 1) + m(p + 1) + m(p - W) + m(p + W)) + m(p - 2) + m(p + 2)
                + m(p - 2 * W) + m(p + 2 * W))

    def nyquist(self):
        I, W = self.I, self.W
        for r, c, p in self.redblue(2):
            cc = fc(r, c)
            gs = I[p - 2 * W][1] + I[p + 2 * W][1] + I[p - 2][1] + I[p + 2][1]
            cs = I[p - 2 * W][cc] + I[p + 2 * W][cc] + I[p - 2][cc] + I[p + 2][cc]
            I[p][1] = s16(I[p][cc] + gs / 4.0 - cs / 4.0)

    def map_green(self):
        I, W = self.I, self.W
        for r, c, p in self.redblue(2):
            w = self.weight(p)
            I[p][1] = s16(((I[p - W][1] + I[p + W][1]) * w / 2.0 + (I[p - 1][1] + I[p + 1][1]) * (16 - w) / 2.0) / 16)

    def map_green_gradient(self):
        I, W = self.I, self.W
        for r, c, p in self.redblue(4):
            cc = fc(r, c)
            w = self.weight(p)
            V = (I[p - W][1] + I[p + W][1]) / 2 + I[p][cc] - (I[p - 2 * W][cc] + I[p + 2 * W][cc]) / 2
            Hh = (I[p - 1][1] + I[p + 1][1]) / 2 + I[p][cc] - (I[p - 2][cc] + I[p + 2][cc]) / 2
            I[p][1] = s16((V * w + Hh * (16 - w)) / 16)

    def refine(self):
        I, W = self.I, self.W
        for r, c, p in self.redblue(4):
            cc = fc(r, c)
            c0 = I[p][cc]
            if c0 < 2:
                g = float(c0)
            else:
                def ratios(s):
                    f0 = (I[p - s][1] + I[p + s][1]) / (2.0 * c0)
                    f1 = f2 = f3 = f4 = f0
                    if I[p - 2 * s][cc] != 0:
                        f1 = 2.0 * I[p - s][1] / (I[p - 2 * s][cc] + c0)
                        f2 = (I[p - 3 * s][1] + I[p - s][1]) / (2.0 * I[p - 2 * s][cc])
                    if I[p + 2 * s][cc] != 0:
                        f3 = 2.0 * I[p + s][1] / (c0 + I[p + 2 * s][cc])
                        f4 = (I[p + 3 * s][1] + I[p + s][1]) / (2.0 * I[p + 2 * s][cc])
                    return (5 * f0 + 3 * f1 + f2 + 3 * f3 + f4) / 13
                gV, gH = ratios(W), ratios(1)
                w = self.weight(p)
                g = float(s16(((16 - w) * gH + w * gV) * c0 / 16))
            nb = [I[q][1] for q in (p - 1, p + 1, p - W, p + W, p - W - 1, p - W + 1, p + W - 1, p + W + 1)]
            I[p][1] = s16(min(max(g, min(nb)), max(nb)))

    # full colour
    def full_chroma(self):
        I, W, H = self.I, self.W, self.H
        D = np.zeros((W * H, 2), np.float32)
        for r in range(1, H - 1):
            for c in range(1, W - 1):
                f = fc(r, c)
                if f != 1:
                    p = r * W + c
                    D[p][f // 2] = float(I[p][f]) - I[p][1]
        x = lambda q, k: float(D[q][k])
        for r in range(3, H - 3):
            for c in range(3, W - 3):
                f = fc(r, c)
                if f == 1:
                    continue
                p = r * W + c
                k = 1 - f // 2
                sw = swe = 0.0
                for a in (-1, 1):
                    for b in (-1, 1):
                        at = lambda dy, dx: x(p + dy * W + dx, k)
                        q = at(3 * a, 3 * b) if a < 0 else at(3 * a, -3 * b)
                        w = 1 / (1 + abs(at(a, b) - at(-a, -b)) + abs(at(a, b) - q) + abs(at(-a, -b) - at(3 * a, 3 * b)))
                        e = 1.325 * at(a, b) - 0.175 * at(3 * a, 3 * b) - 0.075 * at(3 * a, b) - 0.075 * at(a, 3 * b)
                        sw += w
                        swe += w * e
                D[p][k] = swe / sw
        for r in range(3, H - 3):
            for c in range(3, W - 3):
                if fc(r, c) != 1:
                    continue
                p = r * W + c
                res = []
                for k in range(2):
                    sw = swe = 0.0
                    for v in (-W, W, -1, 1):
                        w = 1 / (1 + abs(x(p + v, k) - x(p - v, k)) + abs(x(p + v, k) - x(p + 3 * v, k))
                                 + abs(x(p - v, k) - x(p + 3 * v, k)))
                        sw += w
                        swe += w * (0.875 * x(p + v, k) + 0.125 * x(p + 3 * v, k))
                    res.append(swe / sw)
                D[p][0], D[p][1] = res
        for r in range(3, H - 3):
            for c in range(3, W - 3):
                p = r * W + c
                own = fc(r, c)
                for ch in (0, 2):
                    if ch == own:
                        continue
                    v = s16(I[p][1] + x(p, ch // 2))
                    if self.o.get('chromaminmax'):
                        nb = [I[p + dy * W + dx][ch] for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx]
                        v = min(max(v, min(nb)), max(nb))
                    I[p][ch] = v
        if self.o.get('hvfilter'):
            self.line_filter()

    def line_filter(self):
        I, W, H = self.I, self.W, self.H
        D = [(np.float32(I[p][0]) - np.float32(I[p][1]), np.float32(I[p][2]) - np.float32(I[p][1])) for p in range(W * H)]
        S = [I[p][0] + I[p][1] + I[p][2] for p in range(W * H)]
        for r in range(3, H - 3):
            for c in range(2, W - 2):
                p = r * W + c
                m = lambda dy, dx: I[p + dy * W + dx][3]
                s = lambda dy, dx: S[p + dy * W + dx]
                d = lambda k, dy, dx: float(D[p + dy * W + dx][k])
                G = I[p][1]
                inside = lambda v, a, b: min(a, b) <= v <= max(a, b)
                a3 = m(-1, 0) + m(0, 0) + m(1, 0)
                a5 = a3 + m(-2, 0) + m(2, 0)
                e6 = sum(m(y, -1) + m(y, 1) for y in (-1, 0, 1))
                found = False
                if not ((a3 != 3 and a5 < 4) or (e6 < 5 and a5 + e6 < 9)):
                    R5 = range(-2, 3)
                    left = None
                    if all(s(y, -1) < s(y, 0) and s(y, 2) < s(y, 1) for y in R5) or \
                            all(s(y, -1) > s(y, 0) and s(y, 2) > s(y, 1) for y in R5):
                        left = (-1, -2); right = (2, 3)
                    elif all(s(y, -1) < s(y, -2) and s(y, 0) < s(y, 1) for y in R5) or \
                            all(s(y, -1) > s(y, -2) and s(y, 0) > s(y, 1) for y in R5):
                        left = (-2, -3); right = (1, 2)
                    if left is not None:
                        found = True
                        L = [sum(d(k, y, xx) for y in R5 for xx in left) / 10 for k in range(2)]
                        Rr = [sum(d(k, y, xx) for y in R5 for xx in right) / 10 for k in range(2)]
                        if not (inside(d(0, 0, 0), L[0], Rr[0]) and inside(d(1, 0, 0), L[1], Rr[1])):
                            I[p][0] = s16(G + (L[0] + Rr[0]) / 2)
                            I[p][2] = s16(G + (L[1] + Rr[1]) / 2)
                if found:
                    continue
                h3 = m(0, -1) + m(0, 0) + m(0, 1)
                h5 = h3 + m(0, -2) + m(0, 2)
                t6 = sum(m(-1, xx) + m(1, xx) for xx in (-1, 0, 1))
                if (h3 != 0 and h5 > 2) or (h5 + t6 > 2 and t6 > 1):
                    continue
                C5 = range(-2, 3)
                if all(s(0, xx) > s(-1, xx) and s(0, xx) > s(1, xx) for xx in C5) or \
                        all(s(0, xx) < s(-1, xx) and s(0, xx) < s(1, xx) for xx in C5):
                    up, dn = (-1, -2), (1, 2)
                elif all(s(-1, xx) < s(0, xx) and s(2, xx) < s(1, xx) for xx in C5) or \
                        all(s(-1, xx) > s(0, xx) and s(2, xx) > s(1, xx) for xx in C5):
                    up, dn = (-1, -2), (2, 3)
                elif all(s(-2, xx) < s(-1, xx) and s(1, xx) < s(0, xx) for xx in C5) or \
                        all(s(-2, xx) > s(-1, xx) and s(1, xx) > s(0, xx) for xx in C5):
                    up, dn = (-2, -3), (1, 2)
                else:
                    continue
                U = [[sum(d(k, y, xx) for xx in C5) / 5 for y in up] for k in range(2)]
                Dn = [[sum(d(k, y, xx) for xx in C5) / 5 for y in dn] for k in range(2)]
                if not all(inside(d(k, 0, 0), (U[k][0] + U[k][1]) / 2, (Dn[k][0] + Dn[k][1]) / 2) for k in range(2)):
                    I[p][0] = s16(G + (U[0][0] + U[0][1] + Dn[0][0] + Dn[0][1] + d(0, 0, 0)) / 5)
                    I[p][2] = s16(G + (U[1][0] + U[1][1] + Dn[1][0] + Dn[1][1] + d(1, 0, 0)) / 5)

    def post_process(self, keep):
        I, W, H = self.I, self.W, self.H
        for r in range(2, H - 2):
            for c in range(2, W - 2):
                p = r * W + c
                mean = [0.0, 0.0, 0.0]
                for dy in (-1, 0, 1):
                    for dx in (-1, 0, 1):
                        if dy or dx:
                            for k in range(3):
                                mean[k] += I[p + dy * W + dx][k]
                mean = [v / 8 for v in mean]
                o = I[p][1] - mean[1]
                f = fc(r, c)
                if not keep or f != 0:
                    I[p][0] = s16(mean[0] + o)
                if not keep or f != 2:
                    I[p][2] = s16(mean[2] + o)

    def run(self):
        self.border(6)
        if self.o.get('iniint'):
            self.green_ratio(self.hor, 1)
            self.completion_ratio(self.hor, True)
            self.green_ratio(self.ver, self.W)
            self.completion_ratio(self.ver, False)
        else:
            self.green(self.hor, 1)
            self.completion(self.hor, True)
            self.green(self.ver, self.W)
            self.completion(self.ver, False)
        self.decide(self.o.get('decide', 4))
        if self.o.get('stop'):
            return
        for p in range(self.W * self.H):
            self.hor[p][0] = float(self.I[p][0])
            self.hor[p][2] = float(self.I[p][2])
        for _ in range(self.o.get('iterations', 2)):
            self.nyquist(); self.nyquist(); self.nyquist()
            self.update_map(False, 0)
            self.map_green()
        self.color()
        if self.o.get('pp', 0) in (0, 1):
            self.post_process(self.o.get('pp', 0) == 1)
        self.update_map(True, 62); self.map_green_gradient()
        self.update_map(True, 62); self.map_green()
        self.update_map(True, 56); self.map_green()
        self.update_map(True, 56); self.map_green()
        self.update_map(True, 56)
        for p in range(self.W * self.H):
            self.I[p][0] = s16(self.hor[p][0])
            self.I[p][2] = s16(self.hor[p][2])
        self.color()
        self.refine()
        self.full_chroma()


def main():
    w, h = int(sys.argv[1]), int(sys.argv[2])
    mosaic = np.fromfile(sys.argv[3], np.uint16)
    opts = {}
    for arg in sys.argv[5:]:
        k, v = arg.split('=')
        opts[k] = int(v)
    dcb = Dcb(w, h, mosaic, opts)
    dcb.run()
    out = np.array([px[:4] if opts.get('stop') else px[:3] for px in dcb.I], np.uint16)
    out.tofile(sys.argv[4])


if __name__ == '__main__':
    main()
