# Independent model of the dust gain computation, written from the behaviour alone: for a square
# region of 16-bit RGB around a dust point, the per-pixel gain that lifts the dust. Single
# precision where the computation is single precision (numpy float32 arithmetic is IEEE single).
import numpy as np

f32 = np.float32
BIG = f32(3.4028235e38)


def geometry(W, R):
    c = float(W // 2)
    i, j = np.mgrid[0:W, 0:W]
    dj = j.astype(f32) - f32(c)
    di = i.astype(f32) - f32(c)
    d2 = dj * dj + di * di
    R2 = f32(R) * f32(R)
    c2 = f32(c) * f32(c)
    g = dict(W=W, c=c, d2=d2, R2=R2, c2=c2,
             lo=int(c - R - 1), hi=int(c + R + 1), lo2=int(c - R - 2), hi2=int(c + R + 2))
    return g


def pix(o, W, x, y):
    """(row, column) of logical (x, y) in a sweep of orientation o."""
    if o == 90:
        return x, W - 1 - y
    if o == 180:
        return W - 1 - y, W - 1 - x
    if o == 270:
        return W - 1 - x, y
    return y, x


def surround_mean(px, g):
    mask = (g['R2'] <= g['d2']) & (g['d2'] <= g['c2'])
    s = f32(0)
    for v in px[mask]:
        s = f32(s + v[0]); s = f32(s + v[1]); s = f32(s + v[2])
    return f32(s / f32(3 * int(mask.sum())))


def lum_chroma(px, M, mean, g):
    v = px.astype(np.float64) / float(mean)
    xyz = v @ np.asarray(M, dtype=np.float64).reshape(3, 3).T
    s = xyz.sum(axis=2)
    L = np.stack([xyz[..., 1], xyz[..., 0] / s, xyz[..., 1] / s], axis=2).astype(f32)
    G = np.zeros((g['W'], g['W'], 3), f32)
    G[..., 0] = np.where(g['R2'] > g['d2'], f32(0), f32(1))
    G[..., 1] = 1
    return L, G


def median_square(img, ch, r, g):
    if r <= 0:
        return
    lo, hi = g['lo'], g['hi']
    out = img[:, :, ch].copy()
    for i in range(lo, hi):
        for j in range(lo, hi):
            out[i, j] = np.sort(img[i - r:i + r + 1, j - r:j + r + 1, ch].ravel())[(2 * r + 1) ** 2 // 2]
    img[lo:hi, lo:hi, ch] = out[lo:hi, lo:hi]


def fit_planes(L, G, g):
    W = g['W']
    Q = np.zeros((W, W, 4), f32)
    best = f32(0)
    for i in range(2, W - 2):
        for j in range(2, W - 2):
            win = L[i - 2:i + 3, j - 2:j + 3]
            gw = G[i - 2:i + 3, j - 2:j + 3, 1]
            dx = win[..., 1] - L[i, j, 1]
            dy = win[..., 2] - L[i, j, 2]
            take = ((dx * dx + dy * dy) < f32(2.5e-5)) | (gw > 4.0)
            k, l = np.nonzero(take)
            ok = False
            if len(k) >= 6:
                x = (l + j - 2).astype(np.float64)
                y = (k + i - 2).astype(np.float64)
                z = gw[take].astype(np.float64) * win[..., 0][take].astype(np.float64)
                A = np.array([[np.sum(x * x), np.sum(x * y), np.sum(x)],
                              [np.sum(x * y), np.sum(y * y), np.sum(y)],
                              [np.sum(x), np.sum(y), float(len(k))]])
                if abs(np.linalg.det(A)) >= 1.1920928955078125e-7:
                    a, b, c0 = np.linalg.solve(A, [np.sum(x * z), np.sum(y * z), np.sum(z)])
                    ok = True
            if ok:
                Q[i, j] = [a, b, c0, max(f32(0.1), f32(len(k)) / f32(25))]
                if g['R2'] < g['d2'][i, j] < g['c2']:
                    best = max(best, f32(a * a + b * b))
            else:
                Q[i, j] = [BIG, BIG, BIG, 0]
    return best, Q


def rotate_planes(Q, o, W):
    out = Q.copy()
    n = W - 1
    for i in range(W):
        for j in range(W):
            a, b, c0, conf = (float(v) for v in Q[i, j])
            if conf == 0:
                continue
            z = a * j + b * i + c0
            x, y, sx, sy = {90: (i, n - j, b, -a), 180: (n - j, n - i, -a, -b),
                            270: (n - i, j, -b, a)}.get(o, (j, i, a, b))
            out[i, j] = [sx, sy, z - (sx * x + sy * y), conf]
    return out


def step(D, Q, x, y, o, fwd, T, W):
    def at(u, v):
        return D[pix(o, W, u, v)]
    B = y - 1 if fwd else y + 1
    d = at(x, y)
    if float(d[0]) >= 0.1:
        d[0] = 1; d[1] = 1
        return
    a, b, c0, conf = Q[pix(o, W, x, y)]
    if float(conf) > 0.05 and T > a * a + b * b:
        pc = a * f32(x) + b * f32(y) + c0
        s = f32(0); n = f32(0)
        for v in (y - 1, y, y + 1):
            for u in (x - 1, x, x + 1):
                p = a * f32(u) + b * f32(v) + c0
                nb = at(u, v)
                if float(nb[0]) > 0.01 and float(p) > 0.001 and float(pc) > 0.001:
                    s = f32(s + nb[1] * p / pc); n = f32(n + 1)
        if n < 0.5:
            s = at(x - 1, B)[1] + at(x, B)[1] + at(x + 1, B)[1] + at(x - 1, y)[1]; n = f32(4)
        d[1] = s / n; d[0] = conf
    else:
        d[0] = 0
        d[1] = (at(x - 1, B)[1] + at(x, B)[1] + at(x - 1, y)[1]) / f32(3)


def blend_rows(F, S, lo, hi, o, W):
    m = int((hi - lo) * 0.3)
    for y in range(lo + m, hi):
        for x in range(lo, hi):
            r = pix(o, W, x, y)
            if y < hi - m:
                t = f32(y - lo - m) / f32(hi - lo - 2 * m)
                F[r][:2] = F[r][:2] * (f32(1) - t) + S[r][:2] * t
            else:
                F[r][:2] = S[r][:2]


def propagate(D, Q, o, S, amount, g):
    W, lo, hi = g['W'], g['lo'], g['hi']
    Db = D.copy()
    T = f32(f32((amount - 1) / 100) + f32(1) / S / f32(2500)) ** 2
    for y in range(lo, hi):
        for x in range(lo, hi):
            step(D, Q, x, y, o, True, T, W)
    for y in range(hi - 1, lo - 1, -1):
        for x in range(lo, hi):
            step(Db, Q, x, y, o, False, T, W)
    blend_rows(D, Db, lo, hi, o, W)


def interpolate_runs(D, o, g):
    W = g['W']
    for y in range(g['lo2'], g['hi2']):
        good = True; start = 0
        for x in range(g['lo2'], g['hi2']):
            t = D[pix(o, W, x, y)][0] >= f32(0.1)
            if not t and good:
                start = x - 1; good = False
            elif t and not good:
                e = D[pix(o, W, x, y)][1]
                w = (e - D[pix(o, W, start, y)][1]) / f32(x - start)
                for k in range(start, x):
                    D[pix(o, W, k, y)][1] = e - f32(x - k) * w
                good = True


def combine(H, V, g):
    lo2, hi2 = g['lo2'], g['hi2']
    H[lo2:hi2, lo2:hi2, :2] = (H[lo2:hi2, lo2:hi2, :2] + V[lo2:hi2, lo2:hi2, :2]) / f32(2)
    for i in range(lo2, hi2):
        for j in range(lo2, hi2):
            sw = f32(0); swv = f32(0)
            for k in (i - 1, i, i + 1):
                for l in (j - 1, j, j + 1):
                    w = H[k, l, 0] + f32(0.01)
                    swv = f32(swv + w * H[k, l, 1]); sw = f32(sw + w)
            V[i, j, 1] = swv / sw
    H[lo2:hi2, lo2:hi2, 1] = V[lo2:hi2, lo2:hi2, 1]
    return max(f32(1), H[lo2:hi2, lo2:hi2, 1].max())


def gain_image(px, M, R, amount, limit_key=None):
    """Gain (channel 1) of a W x W x 3 region and whether a pass ran."""
    W = px.shape[0]
    g = geometry(W, R)
    P = px.astype(f32)
    mean = surround_mean(P, g)
    L0, G = lum_chroma(P, M, mean, g)
    A = G.copy()
    last_max = f32(100)
    n = int(amount + 3.1) if amount + 3.1 > -1 else 0
    if n <= 0:
        return G[..., 1], False
    lo, hi = g['lo'], g['hi']
    p = 0
    while True:
        p += 1
        r = max(0, 4 - p)
        L = L0.copy(); median_square(L, 0, r, g)
        D = {o: A.copy() for o in (0, 90, 180, 270)}
        s, Q = fit_planes(L, G, g)
        S = f32(f32(s * f32(p)) * f32(p))
        for o in (0, 180, 90, 270):
            propagate(D[o], rotate_planes(Q, o, W) if o else Q, o, S, amount, g)
            interpolate_runs(D[o], o, g)
            if o == 180:
                blend_cols(D[0], D[180], lo, hi)
        blend_rows(D[90], D[270], lo, hi, 0, W)
        m = combine(D[0], D[90], g)
        limit = f32(limit_key) if limit_key is not None else (f32(np.inf) if amount == 0 else f32(1 + 0.05 / amount))
        stop = limit > last_max / m
        if not stop:
            G[..., 1] *= D[0][..., 1]
        last_max = m
        median_square(G, 1, r, g)
        if p >= min(n, 8) or stop:
            return G[..., 1], True


def blend_cols(F, S, lo, hi):
    m = int((hi - lo) * 0.3)
    for x in range(lo + m, hi):
        if x < hi - m:
            t = f32(x - lo - m) / f32(hi - lo - 2 * m)
            F[lo:hi, x, :2] = F[lo:hi, x, :2] * (f32(1) - t) + S[lo:hi, x, :2] * t
        else:
            F[lo:hi, x, :2] = S[lo:hi, x, :2]
