#pragma once
// An independent python3 model of the colour-plane passes of the gradient interpolator, from
// its definition: the pre-filter, green at red and blue, the other colour there, red and blue at
// green. It reads W, H, the noise level and the mosaic; it prints the green, red, blue and
// direction planes.
inline const char* const kGradientInterpolateModel = R"PY(
# data: W, H, noise level, then the W x H mosaic (red first)
W, H, noise = int(data[0]), int(data[1]), int(data[2])
M = data[3:].astype(np.int64).reshape(H, W)
f = np.float32
def i16(x):
    return ((int(x) + 32768) % 65536) - 32768
def sat(x):
    return min(int(x), 32767)
smooth = np.zeros((H, W), np.int64)
for r in range(1, H - 1):
    for c in range(1, W - 1):
        smooth[r, c] = (4 * M[r, c] + 2 * (M[r - 1, c] + M[r + 1, c] + M[r, c - 1] + M[r, c + 1])
                        + M[r - 1, c - 1] + M[r - 1, c + 1] + M[r + 1, c - 1] + M[r + 1, c + 1]) >> 4
D = np.zeros((H, W), np.int64)
for r in range(2, H - 2):
    for c in range(1, W - 1):
        D[r, c] = i16((4 * smooth[r, c] - smooth[r - 1, c - 1] - smooth[r - 1, c + 1]
                       - smooth[r + 1, c - 1] - smooth[r + 1, c + 1]) >> 3)
RH = np.zeros((H, W), np.float32); RV = np.zeros((H, W), np.float32); RG = np.zeros((H, W), np.float32)
def ratio(X0, Xm, Xp, Ym, Yp):
    X0, Xm, Xp, Ym, Yp = int(X0), int(Xm), int(Xp), int(Ym), int(Yp)
    if min(X0, Xm, Xp) < noise:
        return f(1)
    m = f(abs(Yp - Ym)) / f(Ym + Yp + 1)
    r = f(abs(X0 - Xm)) / f(Xm + X0 + 1)
    u = f(abs(Xp - X0)) / f(Xp + X0 + 1)
    v = m + r + u
    e1 = f(Ym + Yp) / f(2 * X0 + 1)
    e2 = f(2 * Ym) / f(Xm + X0 + 1)
    e3 = f(2 * Yp) / f(Xp + X0 + 1)
    if v <= f(0.05):
        cc = e1 + e2 + e3
    else:
        cc = f(3) * ((v - m) * e1 + (v - r) * e2 + (v - u) * e3) / (f(2) * v)
    return f(0) if cc == 0 else f(3) / cc
for r in range(2, H - 2, 2):
    for c in range(2, W - 2, 2):
        # green at (r, c+1): row neighbours, column neighbours
        RH[r, c + 1] = ratio(M[r, c + 1], M[r, c - 1], M[r, c + 3], M[r, c], M[r, c + 2])
        RV[r, c + 1] = ratio(M[r, c + 1], M[r - 2, c + 1], M[r + 2, c + 1], M[r - 1, c + 1], M[r + 1, c + 1])
        RH[r + 1, c] = ratio(M[r + 1, c], M[r + 1, c - 2], M[r + 1, c + 2], M[r + 1, c - 1], M[r + 1, c + 1])
        RV[r + 1, c] = ratio(M[r + 1, c], M[r - 1, c], M[r + 3, c], M[r, c], M[r + 2, c])
for r in range(2, H - 2, 2):
    for c in range(2, W - 2, 2):
        for (y, x) in ((r, c), (r + 1, c + 1)):
            q = [RH[y, x - 1], RH[y, x + 1], RV[y - 1, x], RV[y + 1, x]]
            RG[y, x] = (q[0] + q[1] + q[2] + q[3] - max(q) - min(q)) / f(2)
ML, DL = M.tolist(), D.tolist()
steps = [(-1, 0), (0, 1), (1, 0), (0, -1), (-1, 1), (1, 1), (1, -1), (-1, -1)]
sides = [[(0, -1), (0, 1)], [(-1, 0), (1, 0)], [(0, -1), (0, 1)], [(-1, 0), (1, 0)],
         [(1, 0), (0, -1)], [(-1, 0), (0, -1)], [(-1, 0), (0, 1)], [(1, 0), (0, 1)]]
def grads(y, x, green_site):
    det, raw = [], []
    for k in range(8):
        ur, uc = steps[k]
        Dd = lambda a, b: DL[y + a][x + b]
        Mm = lambda a, b: ML[y + a][x + b]
        Tc = abs(Dd(-ur, -uc) - Dd(0, 0)) + abs(Dd(0, 0) - Dd(ur, uc)) + abs(Dd(ur, uc) - Dd(2 * ur, 2 * uc))
        rc = abs(Mm(-ur, -uc) - Mm(ur, uc)) + abs(Mm(0, 0) - Mm(2 * ur, 2 * uc))
        S = sides[k]
        if k < 4:
            a = sum(abs(Dd(sr - ur, sc - uc) - Dd(sr, sc)) + abs(Dd(sr, sc) - Dd(sr + ur, sc + uc)) for sr, sc in S)
            b = sum(abs(Dd(sr + ur, sc + uc) - Dd(sr + 2 * ur, sc + 2 * uc)) for sr, sc in S)
            det.append(sat((Tc + a // 2 + b // 2) // 4))
            ra = sum(abs(Mm(sr - ur, sc - uc) - Mm(sr + ur, sc + uc)) for sr, sc in S)
            rb = sum(abs(Mm(sr, sc) - Mm(sr + 2 * ur, sc + 2 * uc)) for sr, sc in S)
            raw.append(sat((rc + ra // 2 + rb // 2) // 8))
        else:
            a = sum(abs(Dd(sr, sc) - Dd(sr + ur, sc + uc)) for sr, sc in S)
            b = sum(abs(Dd(sr + ur, sc + uc) - Dd(sr + 2 * ur, sc + 2 * uc)) for sr, sc in S)
            det.append(sat((Tc + a + b // 2) // 4))
            if green_site:
                ra = sum(abs(Mm(sr, sc) - Mm(sr + 2 * ur, sc + 2 * uc)) for sr, sc in S)
            else:
                ra = sum(abs(Mm(sr, sc) - Mm(sr + ur, sc + uc)) + abs(Mm(sr + ur, sc + uc) - Mm(sr + 2 * ur, sc + 2 * uc))
                         for sr, sc in S)
            raw.append(sat((rc + ra) // 8))
    return det, raw
def thresholds(det, raw):
    dmin, dmax, rmin, rmax = min(det + [32767]), max(det + [0]), min(raw + [32767]), max(raw + [0])
    g = (dmax >> 1) - (dmin >> 1)
    tD = i16(3 * (dmin >> 1) + (g >> 2) - (g >> 4) + 8)
    tR = i16((rmax >> 1) + (rmin & ~1) + 8)
    return tD, tR
def clampf(x, lo, hi):
    return min(max(x, lo), hi)
def trunc(x):
    return int(np.trunc(np.float64(x)))
G = M.copy(); R = np.zeros((H, W), np.int64); B = np.zeros((H, W), np.int64); DIR = np.zeros((H, W), np.int64)
one = f(1)
for r in range(4, H - 4, 2):
    for c in range(4, W - 4, 2):
        for (y, x, isred) in ((r, c, True), (r + 1, c + 1, False)):
            det, raw = grads(y, x, False)
            tD, tR = thresholds(det, raw)
            chosen = [k for k in range(8) if det[k] < tD and raw[k] < tR]
            X = f(M[y, x])
            Q = lambda a, b: RG[y + a, x + b]
            Ms = lambda a, b: ML[y + a][x + b]
            sB = Ms(-1, 1) + Ms(1, -1)
            if any(abs((sB >> 1) - Ms(a, b)) < (sB >> 3) for a, b in ((-1, -1), (1, 1))):
                qB = Q(0, 0)
            else:
                qB = clampf(Q(0, 0), min(Q(-2, -2), Q(2, 2), one), max(Q(-2, -2), Q(2, 2), one))
            sA = Ms(-1, -1) + Ms(1, 1)
            if any(abs((sA >> 1) - Ms(a, b)) < (sA >> 3) for a, b in ((-1, 1), (1, -1))):
                qA = Q(0, 0)
            else:
                qA = clampf(Q(0, 0), min(Q(-2, 2), Q(2, -2), one), max(Q(-2, 2), Q(2, -2), one))
            loA, hiA = min(Q(-1, -1), Q(1, 1), one), max(Q(-1, -1), Q(1, 1), one)
            loB, hiB = min(Q(-1, 1), Q(1, -1), one), max(Q(-1, 1), Q(1, -1), one)
            est = [trunc(X * RV[y - 1, x]), trunc(X * RH[y, x + 1]), trunc(X * RV[y + 1, x]), trunc(X * RH[y, x - 1]),
                   trunc((clampf(Q(-1, 1), loA, hiA) * f(Ms(-1, 1)) + X * qB) / f(2)),
                   trunc((clampf(Q(1, 1), loB, hiB) * f(Ms(1, 1)) + X * qA) / f(2)),
                   trunc((clampf(Q(1, -1), loA, hiA) * f(Ms(1, -1)) + X * qB) / f(2)),
                   trunc((clampf(Q(-1, -1), loB, hiB) * f(Ms(-1, -1)) + X * qA) / f(2))]
            code = (sum(1 << k for k in chosen) | len(chosen) << 8) if chosen else 0x8FF
            if not chosen:
                green = (Ms(0, -1) + Ms(0, 1) + Ms(-1, 0) + Ms(1, 0)) >> 2
            else:
                dmin = min(det)
                kmin = det.index(dmin)
                ce = [est[k] for k in chosen]
                m4 = (est[0] + est[1] + est[2] + est[3]) // 4
                if (kmin < 4 and 3 <= len(chosen) <= 5 and all(det[k] < 2 * dmin for k in chosen)
                        and all(k in chosen for k in range(4))
                        and (m4 - est[0]) * (m4 - est[2]) >= 0 and (m4 - est[1]) * (m4 - est[3]) >= 0
                        and (max(ce) - min(ce)) > 0.25650557620817854 * sum(ce)):
                    dist = [abs(est[k] - int(X)) for k in range(4)]
                    kc = dist.index(min(dist))
                    green = est[kc]
                    if dist[kc] != 0:
                        code = 0x100 | 1 << kc
                else:
                    green = max(sum(ce) // len(ce), 0)
            G[y, x] = min(green, 65534)
            DIR[y, x] = code
            R[y, x] = M[y, x] if isred else 0
            B[y, x] = 0 if isred else M[y, x]
        for (y, x) in ((r, c + 1), (r + 1, c)):
            G[y, x] = M[y, x]; R[y, x] = 0; B[y, x] = 0
def pairest(C, y, x, p, q):
    g0 = int(G[y, x])
    wp = (abs(int(G[p]) - g0) >> 2) + 1
    wq = (abs(int(G[q]) - g0) >> 2) + 1
    den = int(G[p]) * wq + int(G[q]) * wp
    if den == 0:
        return None
    return g0 * (int(C[p]) * wq + int(C[q]) * wp) // den
def complete(C, y, x, code, pairs, four):
    vals = [pairest(C, y, x, *pairs[k]) for k in range(8) if code & (1 << k)]
    vals = [v for v in vals if v is not None]
    v = sum(vals) // len(vals) if vals else sum(int(C[p]) for p in four) >> 2
    return min(v, 65534)
for r in range(6, H - 6, 2):
    for c in range(6, W - 6, 2):
        for (y, x, isred) in ((r, c, True), (r + 1, c + 1, False)):
            a, b, cc, d = (y - 1, x - 1), (y - 1, x + 1), (y + 1, x - 1), (y + 1, x + 1)
            pairs = [(a, b), (b, d), (cc, d), (a, cc), (b, cc), (a, d), (b, cc), (a, d)]
            C = B if isred else R
            C[y, x] = complete(C, y, x, int(DIR[y, x]), pairs, (a, b, cc, d))
for r in range(8, H - 8, 2):
    for c in range(8, W - 8, 2):
        for (y, x) in ((r, c + 1), (r + 1, c)):
            det, raw = grads(y, x, True)
            tD, tR = thresholds(det, raw)
            chosen = [k for k in range(8) if det[k] < tD and raw[k] < tR]
            if not chosen:
                chosen = [k for k in range(8) if det[k] < tD]
            code = (sum(1 << k for k in chosen) | len(chosen) << 8) if chosen else 0x8FF
            DIR[y, x] = code
            u, d, l, rr = (y - 1, x), (y + 1, x), (y, x - 1), (y, x + 1)
            pairs = [(u, d), (l, rr), (u, d), (l, rr), (u, rr), (rr, d), (d, l), (l, u)]
            R[y, x] = complete(R, y, x, code, pairs, (u, d, l, rr))
            B[y, x] = complete(B, y, x, code, pairs, (u, d, l, rr))
out(G, R, B, DIR)
)PY";
