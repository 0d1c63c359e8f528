# Reference model of the shift measurement, the position analysis and the sharpness stage of a
# merged capture, written from their description and independent of the engine's code. Images
# are numpy arrays (rows, columns, 3) of 16-bit samples. Quotients of integers truncate toward
# zero; the luminance mode of the full mode works in single precision.
import math
import numpy as np

f32 = np.float32

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q

def clamp16(v):
    # truncation toward zero, then 0 .. 65535; NaN gives 0
    v = float(v)
    if not (v > 0):
        return 0
    if v >= 65535:
        return 65535
    return int(v)

# ---- Level crossing ----

def level_crossing(level, pm, p0, pp):
    b = (pp - pm) / 2.0
    a = pp - b - p0
    if a != 0:
        d = b * b - 4 * a * (p0 - level)
        if d < 0:
            return None
        r = math.sqrt(d)
        x1, x2 = (-b - r) / (2 * a), (-b + r) / (2 * a)
        return x1 if abs(x1) < abs(x2) else x2
    if b != 0:
        return (level - p0) / b
    return None

# ---- Position analysis: the kernel build ----

def build_kernels(kind, rect, acc, keys):
    # acc: 16 records [sumx, sumy, countx, county]; rect (left, top, right, bottom)
    d = 4 if kind in (2, 7) else 2
    if kind == 7:
        apply = 'PosAnal' in keys and 'noPosAnal' not in keys
    else:
        apply = 'noPosAnal' not in keys
    left, top, right, bottom = rect
    minimum = 0 if 'ForcePosAnal' in keys else ((right - left) // 100) * ((bottom - top) // 100)
    if kind == 7 and 'NoMinCnt6' not in keys:
        minimum = max(600, int(minimum * keys.get('MinCnt6', 4)))
    hx = np.zeros((d, d)); vy = np.zeros((d, d)); have = np.zeros((d, d), bool)
    for r in range(d):
        for c in range(d):
            sx, sy, cx, cy = acc[c + 4 * r]
            if cx < minimum or cy < minimum:
                apply = False
            if cx > 0: hx[r, c] = sx / cx
            if cy > 0: vy[r, c] = sy / cy
            have[r, c] = cx > 0 and cy > 0
    w = 0.0 if 'Zirizurived' in keys else keys.get('lowPassValue', 0.125)
    kernels = np.array([[w, w, 1 - 4 * w, w, w]] * (d * d), dtype=np.float32)
    if not apply:
        return kernels
    hx -= hx[:, 0].sum() / d
    vy -= vy[0, :].sum() / d
    mx = hx.mean(axis=0)
    my = vy.mean(axis=1)
    k = d // 2
    for r in range(d):
        for c in range(d):
            if not have[r, c] or (c >= 1 and mx[c] == 0) or (r >= 1 and my[r] == 0):
                continue
            h = hx[r, c] * ((c / d) / mx[c]) if c >= 1 else hx[r, c]
            v = vy[r, c] * ((r / d) / my[r]) if r >= 1 else vy[r, c]
            sx = (h - c / d) * d * 0.5
            sy = (v - r / d) * d * 0.5
            kern = kernels[((r + k) % d) * d + (c + k) % d]
            g = np.zeros((5, 5))       # the 3 x 3 grid with a frame of zeros
            g[1, 2], g[2, 1], g[2, 2], g[2, 3], g[3, 2] = [float(x) for x in kern]
            if sx > 0:
                g[1:4, 1:4] = (1 - sx) * g[1:4, 1:4] + sx * g[1:4, 2:5]
            elif sx < 0:
                g[1:4, 1:4] = (1 + sx) * g[1:4, 1:4] - sx * g[1:4, 0:3]
            g[:, 0] = 0; g[:, 4] = 0
            if sy > 0:
                g[1:4, 1:4] = (1 - sy) * g[1:4, 1:4] + sy * g[2:5, 1:4]
            elif sy < 0:
                g[1:4, 1:4] = (1 + sy) * g[1:4, 1:4] - sy * g[0:3, 1:4]
            outer = [max(g[1, 2], 0.0), max(g[2, 1], 0.0), max(g[2, 3], 0.0), max(g[3, 2], 0.0)]
            kern[0], kern[1], kern[3], kern[4] = outer
            kern[2] = 1 - (outer[0] + outer[1] + outer[2] + outer[3])
    return kernels

# ---- The full mode ----

def gauss_table(s):
    idx = [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]
    t = [math.exp(-(i * i + j * j) / (s * s)) for i, j in idx]
    total = sum(t[n] * (1 if i == 0 else 4 if j in (0, i) else 8) for n, (i, j) in enumerate(idx))
    return [v / total for v in t]

def gaussian(win, ch, x, table):
    # win: five rows; the larger offset first
    s = 0.0
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            a, b = sorted((abs(dy), abs(dx)), reverse=True)
            n = {(0, 0): 0, (1, 0): 1, (1, 1): 2, (2, 0): 3, (2, 1): 4, (2, 2): 5}[(a, b)]
            s += table[n] * float(win[dy + 2][x + dx][ch])
    return s

def adjugate_inverse(t):
    return np.linalg.inv(np.array(t, dtype=np.float64))

# ---- Position analysis: the row scan ----

def scan_rows(img, kind, rect):
    # the blue samples of the buffer; answers the 16 records [sumx, sumy, countx, county]
    d = 4 if kind in (2, 7) else 2
    left, top, right, bottom = rect
    acc = [[0.0, 0.0, 0, 0] for _ in range(16)]
    B = lambda y, x: int(img[y, x, 2])
    for b in range(top + 8, bottom - 8):
        g = b % d
        for i in range(left + 8, right - 8):
            h = B(b, i); t = i % d
            lo, hi = 2 * h // 3, 4 * h // 3
            U, Dn, L, R = B(b - d, i), B(b + d, i), B(b, i - d), B(b, i + d)
            UL, UR, DL, DR = B(b - d, i - d), B(b - d, i + d), B(b + d, i - d), B(b + d, i + d)
            rec = acc[t + 4 * g]
            if lo < L < hi and lo < R < hi:
                if (2 * U < Dn and 2 * UL < DL and 2 * UR < DR) or (2 * Dn < U and 2 * DL < UL and 2 * DR < UR):
                    x = level_crossing(h, B(b - d - g, i - 1), B(b - g, i - 1), B(b + d - g, i - 1))
                    if x is not None:
                        rec[1] += x; rec[3] += 1
            elif lo < U < hi and lo < Dn < hi:
                if (2 * L < R and 2 * UL < UR and 2 * DL < DR) or (2 * R < L and 2 * UR < UL and 2 * DR < DL):
                    x = level_crossing(h, B(b - 1, i - d - t), B(b - 1, i - t), B(b - 1, i + d - t))
                    if x is not None:
                        rec[0] += x; rec[2] += 1
    return acc

def row_kernels(phase, y, left, width):
    d, h = 4, 2
    ks = []
    for x in range(width):
        c = left + x
        red = phase[(y % d) * d + c % d]
        blue = phase[((y + h) % d) * d + (c + h) % d]
        g1 = phase[(y % d) * d + (c + h) % d]
        g2 = phase[((y + h) % d) * d + c % d]
        ks.append([red, [f32((g1[i] + g2[i]) * f32(0.5)) for i in range(5)], blue])
    return ks

def apply_kernel(k, up, lf, ce, rt, dn):
    return f32(f32(f32(f32(f32(k[0]) * f32(up)) + f32(f32(k[1]) * f32(lf))) + f32(f32(k[2]) * f32(ce)))
               + f32(f32(k[3]) * f32(rt))) + f32(f32(k[4]) * f32(dn))

def full_mode(src, rect, kind, gains, ycc, no_filter, amount, radial, kernels, out_rect, matrix=None):
    # src: the whole buffer; rect (left, top, right, bottom); radial: None or
    # (centre x, centre y, offset, limit); kernels: None or the phase kernels (16 x 5)
    left, top, right, bottom = rect
    W, H = right - left, bottom - top
    m = np.eye(3) if matrix is None else np.array(matrix, dtype=np.float64)
    y = m[0] * 0.299 + m[1] * 0.587 + m[2] * 0.114
    T = np.array([y, m[0] - y, m[2] - y])
    fwd = [[f32(T[i][j] * gains[j]) for j in range(3)] for i in range(3)]
    inv = adjugate_inverse(T)
    bwd = [[f32(inv[i][j]) for j in range(3)] for i in range(3)]
    table = gauss_table(1.5 if kind in (2, 7) else 1.0)
    out = np.zeros((H, W, 3), dtype=np.int64)
    ring = {}

    def to_ycc(px):
        return [f32(f32(f32(fwd[i][0] * f32(px[0])) + f32(fwd[i][1] * f32(px[1]))) + f32(fwd[i][2] * f32(px[2])))
                for i in range(3)]

    def from_ycc(v):
        return [clamp16(f32(f32(f32(bwd[i][0] * v[0]) + f32(bwd[i][1] * v[1])) + f32(bwd[i][2] * v[2])))
                for i in range(3)]

    for n in range(top, bottom + 2):
        if n < bottom:
            row = src[n, left:right].astype(np.int64)
            if ycc:
                vals = [to_ycc(row[x]) for x in range(W)]
                if kernels is not None and top < n < bottom - 1:
                    ks = row_kernels(kernels, n, left, W)
                    for x in range(1, W - 1):
                        px = [apply_kernel(ks[x][c], src[n - 1, left + x, c], src[n, left + x - 1, c],
                                           src[n, left + x, c], src[n, left + x + 1, c], src[n + 1, left + x, c])
                              for c in range(3)]
                        vals[x] = to_ycc(px)
                ring[n] = vals
            else:
                ring[n] = [[clamp16(float(row[x][c]) * gains[c]) for c in range(3)] for x in range(W)]
        r = n - 2
        if r < top:
            continue
        edge = r < top + 3 or r >= bottom - 2
        if ycc:
            cur = ring[r]
            if not edge and not (no_filter or 4 >= W):
                win = [ring[r + k] for k in range(-2, 3)]
                new = [list(p) for p in cur]
                for x in range(2, W - 2):
                    L = lambda dy, dx: win[dy + 2][x + dx][0]
                    a = f32(f32(f32(f32(f32(f32(4) * L(0, 0)) + L(-1, 0)) + L(1, 0)) + L(0, -1)) + L(0, 1)) / f32(8)
                    a = f32(a)
                    if amount > 0:
                        mm = amount
                        if radial is not None:
                            cx, cy, ofs, lim = radial
                            dx = out_rect[0] + x + 1 - cx
                            dy = r + out_rect[1] - cy
                            mm = min(lim, ((dx * dx + dy * dy) / (cx * cx + cy * cy) + ofs) * amount)
                        for dy in range(5):
                            for dx in range(-2, 3):
                                s = win[dy][x + dx][0]
                                if s > 60000: mm -= 1.0
                                elif s > 50000: mm -= 0.5
                        mm = max(mm, 0.0)
                        new[x][0] = f32(float(a) + mm * (float(a) - gaussian(win, 0, x, table)))
                    else:
                        new[x][0] = a
                cur = new
            out[r - top] = [from_ycc(p) for p in cur]
        else:
            cur = ring[r]
            if edge:
                out[r - top] = cur
                continue
            win = [ring[r + k] for k in range(-2, 3)]
            ks = row_kernels(kernels, r, left, W) if kernels is not None else None
            res = [list(p) for p in cur]
            for x in range(2, W - 2):
                for c in range(3):
                    if ks is not None:
                        p = int(apply_kernel(ks[x][c][:], win[1][x][c], win[2][x - 1][c], win[2][x][c],
                                             win[2][x + 1][c], win[3][x][c]))
                    else:
                        p = (4 * win[2][x][c] + win[1][x][c] + win[3][x][c] + win[2][x - 1][c] + win[2][x + 1][c]) // 8
                    res[x][c] = clamp16(p + amount * (p - gaussian(win, c, x, table))) if amount > 0 else clamp16(p)
            out[r - top] = res
    return out

# ---- The in-place passes, without a colour converter ----

def micro_shot(img, sharpen, conv=None):
    img = img.astype(np.int64).copy()
    H, W, _ = img.shape
    ring = [None] * 5
    lum = [0] if conv is not None else [0, 1, 2]
    dif = [1, 2] if conv is not None else []
    for k in range(0, H + 3):
        L = k - 3
        if k < H and conv is not None:
            img[k] = conv.to_chroma(img[k])
        if k <= H:
            o = min(k, H - 1)
            row = img[o].copy()
            if W > 2:
                for c in lum:
                    img[o, 1:W - 1, c] = (row[0:W - 2, c] + 2 * row[1:W - 1, c] + row[2:W, c]) // 4
                for c in dif:
                    img[o, 1:W - 1, c] = tdiv_array(row[0:W - 2, c] + row[1:W - 1, c] + row[2:W, c], 3)
            if k < 2:
                ring[(k - 1) % 5] = img[o].copy()
            else:
                v = img[o].copy()
                for c in lum:
                    v[1:W - 1, c] = (img[o - 2, 1:W - 1, c] + 2 * img[o - 1, 1:W - 1, c] + img[o, 1:W - 1, c]) // 4
                for c in dif:
                    v[1:W - 1, c] = tdiv_array(img[o - 2, 1:W - 1, c] + img[o - 1, 1:W - 1, c] + img[o, 1:W - 1, c], 3)
                ring[(k - 1) % 5] = v
        if L < 0:
            continue
        cur = ring[L % 5]
        if L < 2 or not sharpen or k > H:
            img[L] = cur
        elif conv is not None:
            out = cur.copy()
            win = [ring[(L + d) % 5] for d in range(-2, 3)]
            weight = {(0, 0): 164, (0, 1): 60, (1, 1): 22, (0, 2): 3, (1, 2): 1, (2, 2): 0}
            for x in range(2, W - 2):
                S = 0
                for dy in range(-2, 3):
                    for dx in range(-2, 3):
                        S += weight[tuple(sorted((abs(dy), abs(dx))))] * int(win[dy + 2][x + dx, 0])
                c0 = int(cur[x, 0])
                v = c0 + 2 * (c0 - S // 512)
                out[x, 0] = 0 if v < 1 else 65535 if v > 65534 else v
            img[L] = out
        else:
            out = cur.copy()
            up, dn = ring[(L - 1) % 5], ring[(L + 1) % 5]
            for x in range(2, W - 2):
                for c in range(3):
                    c0 = cur[x, c]
                    b = (3 * c0 + 2 * (up[x, c] + dn[x, c] + cur[x - 1, c] + cur[x + 1, c])
                         + (up[x - 1, c] + up[x + 1, c] + dn[x - 1, c] + dn[x + 1, c])) // 15
                    v = c0 + 2 * (c0 - b)
                    out[x, c] = 0 if v < 1 else 65535 if v > 65534 else v
            img[L] = out
        if conv is not None:
            img[L] = conv.to_rgb(img[L])
    return img

# ---- The colour converter of the in-place passes ----
# Luminance and two signed colour differences in single precision: the converter's matrix with
# each row divided by its white value and the whole by the largest row sum of positive or of
# negative entries; back through the adjugate inverse of the same matrix.

class Converter:
    def __init__(self, matrix, white):
        n = [[float(matrix[3 * r + c]) / float(white[r]) for c in range(3)] for r in range(3)]
        k = 0.0
        for row in n:
            pos = 0.0; neg = 0.0
            for v in row:
                if v > 0: pos += abs(v)
                else: neg += abs(v)
            k = max(k, pos, neg)
        n = [[v / k for v in row] for row in n]
        (a, b, c), (d, e, f), (g, h, i) = n
        adj = [e * i - f * h, c * h - b * i, b * f - c * e,
               f * g - d * i, a * i - c * g, c * d - a * f,
               d * h - e * g, b * g - a * h, a * e - b * d]
        det = a * adj[0] + b * adj[3] + c * adj[6]
        self.fwd = np.array([v for row in n for v in row], dtype=np.float32).reshape(3, 3)
        self.bwd = np.array([v / det for v in adj], dtype=np.float32).reshape(3, 3)

    @staticmethod
    def product(m, a, b, c):
        return [(m[r, 0] * a + m[r, 1] * b) + m[r, 2] * c for r in range(3)]

    def to_chroma(self, row):
        # row: (W, 3) of RGB; answers (Y, C1, C2) with the differences as signed integers
        a, b, c = (row[:, i].astype(np.float32) for i in range(3))
        x, y, z = self.product(self.fwd, a, b, c)
        def signed(v):
            t = np.trunc(np.clip(v, -32767, 32767)).astype(np.int64)
            return np.where(v >= 32766, 32767, np.where(v <= -32766, -32767, t))
        out = np.empty_like(row)
        out[:, 0] = np.trunc(np.clip(y, 0, 65535)).astype(np.int64)
        out[:, 1] = signed(x - y)
        out[:, 2] = signed(y - z)
        return out

    def to_rgb(self, row):
        y = row[:, 0].astype(np.float32)
        x = row[:, 1].astype(np.int16).astype(np.float32) + y
        z = y - row[:, 2].astype(np.int16).astype(np.float32)
        out = np.empty_like(row)
        for i, v in enumerate(self.product(self.bwd, x, y, z)):
            out[:, i] = np.trunc(np.clip(v, 0, 65535)).astype(np.int64)
        return out

def tdiv_array(a, b):
    return np.sign(a) * (np.abs(a) // b)

def turning(c, p, q, p2, q2):
    return (c < p and c < q and (q2 < q or p2 < p)) or (c > p and c > q and (q < q2 or p < p2))

def oscillation(c, p, q, p2, q2):
    return (p2 < p and c < p and c < q and q2 < q) or (p < p2 and p < c and q < c and q < q2)

def multi_shot(img, shots, sharpen, positions, flag_b, conv=None, weighted=False):
    # channel 0 (red without a converter, else the luminance) is smoothed and sharpened; with a
    # converter the colour differences are box-filtered first; returns (image, weights)
    img = img.astype(np.int64).copy()
    H, W, _ = img.shape
    if not sharpen and conv is None:
        return img, [2] * 8
    chroma = {}
    Y = lambda y, x: int(img[y, x, 0])
    above = [2, 2, 2, 2]; below = [2, 2, 2, 2]; measured = False
    sums = [0.0] * 4; counts = [0] * 4
    ring = {}
    passes = 2 if positions else 1
    for p in range(passes):
        last = p == passes - 1
        for k in range(0, H + 4):
            m = k - 2
            if p == 0 and conv is not None:
                if k < H:
                    img[k] = conv.to_chroma(img[k])
                if 1 <= m and k <= H:
                    sm = img[m].copy()
                    for x in range(1, W - 1):
                        for ch in (1, 2):
                            S = int(img[m - 1:m + 2, x - 1:x + 2, ch].sum())
                            Yv = int(img[m, x, 0])
                            if not weighted or Yv >= 128:
                                sm[x, ch] = tdiv(S, 9)
                            elif Yv <= 32:
                                sm[x, ch] = 0
                            else:
                                sm[x, ch] = tdiv(S * (Yv - 32), 864)
                    chroma[m] = sm
                    if m >= 2:
                        img[m - 1, 1:W - 1, 1:3] = chroma[m - 1][1:W - 1, 1:3]
            if p == 0 and positions and W > 6 and m >= 2 and k < H - 3:
                for x in range(1, W - 5):
                    a, c, b = Y(m - 1, x), Y(m, x), Y(m + 1, x)
                    edge = False
                    if a > c > b and b < a // 2:
                        edge = all(b <= Y(m, x + s) <= a and Y(m - 1, x + s) >= Y(m, x + s) >= Y(m + 1, x + s)
                                   and Y(m + 1, x + s) <= Y(m - 1, x + s) // 2 for s in (2, 1))
                    elif a < c < b and a < b // 2:
                        edge = all(a <= Y(m, x + s) <= b and Y(m - 1, x + s) <= Y(m, x + s) <= Y(m + 1, x + s)
                                   and Y(m - 1, x + s) <= Y(m + 1, x + s) // 2 for s in (2, 1))
                    if edge:
                        pos = level_crossing(c, Y(m - 1, x + 1), Y(m, x + 1), Y(m + 1, x + 1))
                        if pos is not None:
                            sums[x % 4] += pos; counts[x % 4] += 1
            if last and sharpen and 3 <= m < H - 3:
                row = [Y(m, x) for x in range(W)]
                if shots == 16:
                    rng = range(4, W - 4) if positions else range(2, W - 2)
                    for x in rng:
                        c, l, r, u, d = Y(m, x), Y(m, x - 1), Y(m, x + 1), Y(m - 1, x), Y(m + 1, x)
                        ht = turning(c, l, r, Y(m, x - 2), Y(m, x + 2))
                        vt = not ht and turning(c, u, d, Y(m - 2, x), Y(m + 2, x))
                        if not positions:
                            row[x] = (l + 2 * c + r) // 4 if ht else (u + 2 * c + d) // 4 if vt else (l + r + u + d + 4 * c) // 8
                        else:
                            aa, bb = below[x % 4], above[x % 4]
                            if measured:
                                row[x] = (aa * d + 64 * r + 256 * c + 64 * l + bb * u) // 512
                            elif ht:
                                row[x] = (aa * d + 3 * r + 8 * c + 3 * l + bb * u) // 18
                            elif vt:
                                row[x] = (aa * d + r + 8 * c + l + bb * u) // 14
                            else:
                                row[x] = (aa * d + 2 * r + 8 * c + 2 * l + bb * u) // 16
                    ring[m] = row
                    if m >= 6:
                        for x in range(1, W - 1):
                            c = ring[m - 2][x]
                            X = ring[m - 3][x] + ring[m - 1][x] + ring[m - 2][x - 1] + ring[m - 2][x + 1]
                            D = ring[m - 3][x - 1] + ring[m - 3][x + 1] + ring[m - 1][x - 1] + ring[m - 1][x + 1]
                            if flag_b:
                                s = 3 * c + 2 * (X - D)
                                v = 0 if s < 3 else 65535 if s >= 196605 else s // 3
                            else:
                                v = 4 * c - 3 * ((3 * c + 2 * X + D) // 15)
                                v = 0 if v < 1 else 65535 if v > 65534 else v
                            img[m - 2, x, 0] = v
                elif W > 4:
                    ring[m] = row
                    for x in range(2, W - 2):
                        c, l, r, u, d = Y(m, x), Y(m, x - 1), Y(m, x + 1), Y(m - 1, x), Y(m + 1, x)
                        if oscillation(c, l, r, Y(m, x - 2), Y(m, x + 2)):
                            row[x] = (l + 2 * c + r) // 4
                        elif oscillation(c, u, d, Y(m - 2, x), Y(m + 2, x)):
                            row[x] = (u + 2 * c + d) // 4
                        if m >= 6 and x >= 5:
                            q = x - 1
                            c2 = ring[m - 2][q]
                            X = ring[m - 3][q] + ring[m - 1][q] + ring[m - 2][q - 1] + ring[m - 2][q + 1]
                            D = ring[m - 3][q - 1] + ring[m - 3][q + 1] + ring[m - 1][q - 1] + ring[m - 1][q + 1]
                            v = tdiv(1024 * c2 - 32 * X + D, 900)
                            img[m - 2, q, 0] = 0 if v < 1 else 65535 if v > 65534 else v
            if last and conv is not None and 0 <= k - 5 < H:
                img[k - 5] = conv.to_rgb(img[k - 5])
        if p == 0 and positions:
            means = []
            ok = all(n > 1000 for n in counts)
            if ok:
                means = [sums[i] / counts[i] for i in range(4)]
                ok = all(means[i] * means[(i + 1) % 4] <= 0 and means[i] * means[(i - 1) % 4] <= 0 for i in range(4))
                ok = ok and max(abs(v) for v in means) >= 0.02
            if ok:
                v = [(-means[i - 1] if abs(means[i - 1]) <= abs(means[i]) else means[i]) for i in range(4)]
                avg = sum(v) / 4
                for i in range(4):
                    L = int(math.floor((v[i] - avg + 1) * 64 + 0.5))
                    above[i] = L; below[i] = 128 - L
                measured = True
    if conv is not None and H >= 1:
        img[H - 1] = conv.to_rgb(img[H - 1])
    return img, above + below

# ---- Shifted renderings ----

def band_limited(size, shifts, cutoff=0.2, seed=7, period=None):
    # band-limited noise, periodic over size x size (or over period x period, repeated to fill
    # size x size), rendered at each (dx, dy) in 16 bits
    if period is not None:
        reps = -(-size // period)
        return [np.tile(img, (reps, reps))[:size, :size] for img in band_limited(period, shifts, cutoff, seed)]
    rng = np.random.default_rng(seed)
    spec = np.fft.fft2(rng.normal(size=(size, size)))
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.fftfreq(size)[None, :]
    spec *= np.hypot(fx, fy) < cutoff
    base = np.fft.ifft2(spec).real
    scale = 6000 / base.std()
    out = []
    for dx, dy in shifts:
        img = np.fft.ifft2(spec * np.exp(-2j * np.pi * (fx * dx + fy * dy))).real
        out.append(np.floor(30000 + img * scale).clip(0, 65535))
    return out
