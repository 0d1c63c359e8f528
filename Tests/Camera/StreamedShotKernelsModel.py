# Reference model of the streamed shot row kernels, written from their description and
# independent of the engine's code. Images are flat lists of ints, rows `w` samples apart; a row
# kernel works on row `y`.

def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v

def u32(v):
    return v & 0xFFFFFFFF

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q

NEIGH = [(-2, -2), (-2, 0), (-2, 2), (0, -2), (0, 2), (2, -2), (2, 0), (2, 2)]

def clip_row(img, w, y, n, inplace):
    src = img if inplace else list(img)
    out = img
    base = y * w
    lo_end = 2 if n < 5 else n - 2
    for c in range(2, lo_end):
        nb = [src[base + dy * w + c + dx] for dy, dx in NEIGH]
        mx, mn = max(nb), min(nb)
        s = (mx - mn) >> 1
        low = mn - s
        p = src[base + c]
        out[base + c] = low if p < low else min(p, mx + s)
    return out[base:base + n]

NORMALISED = 0

def filter_low_signal(img, w, y, n, h, factor):
    global NORMALISED
    base = y * w
    out = list(img[base:base + n])
    if h == 0:
        return out
    m = h * factor
    Lc = tdiv(2 * m + 3, 4)
    den = (1364 * m + ((5460 * m) >> 12) + 1364) >> 11
    Ks = 0xFFFFFFFF // den if den else None
    P = lambda c, dy, dx: img[base + dy * w + c + dx]
    for c in range(4, n - 4):
        nb = [P(c, dy, dx) for dy, dx in NEIGH]
        mx, mn = max(nb), min(nb)
        s = (mx - mn) >> 1
        low, high = mn - s, mx + s
        I = min(max(P(c, 0, 0), low), high)
        K = sum(nb) + I
        out[c] = I
        if m < 16:
            continue   # no divisor for the fade: keep the clamped pixel
        L = 4 * I + 2 * (P(c, -1, 0) + P(c, 1, 0) + P(c, 0, -1) + P(c, 0, 1)) + \
            (P(c, -1, -1) + P(c, -1, 1) + P(c, 1, -1) + P(c, 1, 1))
        if not (I < Lc and K <= Ks and L < 2 * m):
            continue
        disc = [(-4, 0), (4, 0)] + [(r, x) for r in (-3, 3) for x in range(-2, 3)] + \
               [(r, x) for r in (-2, -1, 1, 2) for x in range(-3, 4)] + [(0, x) for x in range(-4, 5) if x]
        assert len(disc) == 48
        M = sum(P(c, dy, dx) for dy, dx in disc)
        Mp, Lp, Kp = max(M, 0), max(L, 0), max(K, 0)
        if Mp < 1001:
            N = (227 * Kp + ((2275 * Kp) >> 12) + 1135) >> 11
        else:
            N = u32(Kp * ((682 * Lp + ((2730 * Lp) >> 12) + 1364) >> 11))
            if M >= 32768:
                NORMALISED += 1
                sh = 17 - (32 - M.bit_length())
                N >>= sh
                M >>= sh
            N = N // M
        if low < N < high:
            if Lp <= m:
                out[c] = N
            else:
                out[c] = s16(u32(((Lp - m) >> 4) * u32(I) + ((2 * m - Lp) >> 4) * N) // (m >> 4))
    return out

KERNEL5 = [[1, -1, 1, -1, 1], [-1, 0, 2, 0, -1], [1, 2, 0, 2, 1], [-1, 0, 2, 0, -1], [1, -1, 1, -1, 1]]

def kernel5(img, w, at):
    s = 0
    for i, dy in enumerate(range(-2, 3)):
        for j, dx in enumerate(range(-2, 3)):
            s += KERNEL5[i][j] * img[at + dy * w + dx]
    return s16(s) >> 3

def neighbour_mean(img, w, at, f):
    vals = [img[at + dy * w + dx] for k, (dy, dx) in enumerate(NEIGH) if f & (1 << k)]
    return tdiv(sum(vals), len(vals)) if vals else img[at]

def plain_repair(img, w, at, f):
    if f & (1 << 10):
        img[at] = kernel5(img, w, at)
    else:
        img[at] = neighbour_mean(img, w, at, f)

def interpolate_defect(img, w, y, c, f, thr):
    at = y * w + c
    if thr != 0 and f & (1 << 13):
        if not any(img[at + k * w] > thr for k in range(-3, 4)):
            plain_repair(img, w, at, f)
            return
    p = lambda x: img[at + x]
    grad = lambda t: abs(p(-2 * t) - p(2 * t)) + abs(p(-t) - p(-3 * t)) + abs(p(t) - p(3 * t))
    t = 1
    if f & (1 << 12):
        Gh = grad(1) * 3 >> 2
        a, d = 1 - w, w + 1
        Ga, Gd = grad(a), grad(d)
        if Ga < Gh:
            t = a
        if Gd < min(Gh, Ga):
            t = d
    f1, f2, l, m, o, q = p(-2 * t), p(2 * t), p(-t), p(t), p(-3 * t), p(3 * t)
    est = min(max((f1 + f2 + l + m - o - q) >> 1, 0), 0x7FFF)
    lo, hi = min(f1, f2), max(f1, f2)
    if hi - lo >= 129 and 2 * hi > 3 * lo:
        A = 12 * (o - l - m + q)
        B = 8 * q - 8 * o + 24 * (l - m)
        D = 2 * o - 2 * q + 54 * (m - l)
        if u32(6144 - 2 * B - 2 * D) >= 12289:
            est = f1 + tdiv((f2 - f1) * ((B + D - A) >> 7), (2 * B + 2 * D) >> 7)
            est = min(max(est, lo), hi)
    img[at] = est

def correct_listed_defects(img, w, y, h, entries, bitmap, thresholds):
    for e in entries:
        c, f = e & 0x7FFF, e >> 16
        if f & (1 << 8):
            need = [3, 3, 3, 3]
        elif f & (1 << 10):
            need = [2, 2, 2, 2]
        else:
            sel = [(dy, dx) for k, (dy, dx) in enumerate(NEIGH) if f & (1 << k)]
            need = [max([-dy for dy, dx in sel] + [0]), max([dy for dy, dx in sel] + [0]),
                    max([-dx for dy, dx in sel] + [0]), max([dx for dy, dx in sel] + [0])]
        if c >= w or y - need[0] < 0 or y + need[1] >= h or c - need[2] < 0 or c + need[3] >= w:
            continue
        bitmap[c >> 5] &= ~(0x80000000 >> (c & 31)) & 0xFFFFFFFF
        if f & (1 << 8):
            interpolate_defect(img, w, y, c, f, thresholds[c] if thresholds else 0)
        else:
            plain_repair(img, w, y * w + c, f)

def correct_diffusion_row(U, C, D, n, rec, S):
    clamp = lambda v: min(max(v, 0), 65535)
    out = [0] * n
    av, ah, al = [0, 0], [0, 0], 0
    for x in range(2, n - 2):
        q = x % 2
        w0, w1, _, w3, w4 = rec[5 * q:5 * q + 5]
        av[q] += rec[10 + q]
        ah[q] += rec[12 + q]
        if q == 0:
            al += 2 * rec[14]
        up = w0 + (av[q] >> 16)
        left = w1 + (al >> 16) + (ah[q] >> 16)
        right = w3 + (ah[q] >> 16)
        down = w4 + (av[q] >> 16)
        out[x] = clamp((16384 * C[x] + up * U[x] + left * C[x - 1] + right * C[x + 1] + down * D[x]) >> (S - 1))
    for x in (0, 1, n - 2, n - 1):
        out[x] = clamp(2 * C[x])
    return out

def smooth_bright_columns(row, above, below, cols, thr, width):
    row = list(row)
    for c in cols:
        if c < 3 or c >= width - 2:
            continue
        v = [above[c - 2], above[c + 2], below[c - 2], below[c + 2]]
        est = ((sum(v) - max(v) - min(v)) & 0xFFFF) >> 1
        if abs(row[c] - est) < thr:
            row[c] = est
    return row

def shots_match(A, B, w, r0, r1, c0, c1, early):
    import math
    ma = sum(sum(A[r * w + c] for c in range(c0, c1)) / (c1 - c0) for r in range(r0, r1))
    mb = sum(sum(B[r * w + c] for c in range(c0, c1)) / (c1 - c0) for r in range(r0, r1))
    ratio = ma / mb
    s, k = 0.0, 0
    for r in range(r0, r1):
        for c in range(c0 + 1, c1):
            a = A[r * w + c]
            if a > 100:
                e = (a - B[r * w + c] * ratio) / a
                s += e * e
                k += 1
    return k >= 100 and math.sqrt(s / k) < (0.02 if early else 0.035)
