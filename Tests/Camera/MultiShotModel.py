# Reference model of the multi-shot merge passes, written from their description and independent
# of the engine's code. Buffers are numpy arrays: raw planes (rows, columns), merged RGB buffers
# (rows, columns, 3). Integer arithmetic follows the engine's: quotients truncate toward zero.
import math
import numpy as np

def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q

# ---- Shot statistics ----

def fill(plane, top, left, bottom, right):
    # the even-sized part of the active area, each sample in the channel of its Bayer phase
    h = max(bottom - top, 0) & ~1
    w = max(right - left, 0) & ~1
    counts = np.zeros((4, 65536), dtype=np.int64)
    if h and w:
        rows = np.arange(top, top + h)[:, None]
        cols = np.arange(left, left + w)[None, :]
        channel = (cols % 2) + 2 * (rows % 2)
        np.add.at(counts, (channel.ravel(), plane[top:top + h, left:left + w].ravel()), 1)
    return counts, (h // 2) * (w // 2)

def count_to_level(counts, n):
    if n == 0:
        return 0
    cum = np.cumsum(counts)
    return int(np.argmax(cum >= n)) + 1

def partial_level_sum(counts, n, base):
    s = 0
    left = n
    v = 0
    while left > 0 and v < 65536:
        used = min(left, int(counts[v]))
        s += (base + v) * used
        left -= used
        v += 1
    return s

def reference(counts, n):
    stats = []
    for c in range(4):
        tail = n // 20
        level = count_to_level(counts[c], tail) if n >= 20 else 0
        if level > 1000:
            tail = 0
        total = int(counts[c][:40960].sum())
        mean = float(np.dot(np.arange(1, 40960), counts[c][1:40960])) / total if total else 0.0
        stats.append((tail, level, total, mean))
    return stats

def levels(stats, counts):
    out = []
    for c in range(4):
        tail, level, total, mean = stats[c]
        offset = level - count_to_level(counts[c], tail) if tail else 0
        mul = int(mean)
        div = tdiv(partial_level_sum(counts[c], total, offset), total) if total else 0
        if div <= 0 or mul <= 0:
            # nothing to level by: the channel stays as it is
            out.append((0, 1, 1))
            continue
        if mul > 32000 or div > 32000:
            mul //= 2
            div //= 2
        out.append((offset, mul, div))
    return out

# ---- Directional green weights ----

def spread(vals):
    n = len(vals)
    m = tdiv(sum(vals), n)
    return math.sqrt(sum(float(m - v) ** 2 for v in vals)) / n / (m + 1)

def green_weights(g, vc):
    H = (spread([g[2], g[3], g[4]]) + spread([g[5], g[6]]) + spread([g[7], g[8], g[9]])) / 3
    V = (spread([g[3], g[8]]) + spread([g[0], g[5], g[10]]) + spread([g[1], g[6], g[11]])) / 3
    F = (spread([g[2], g[5], g[8], g[11]]) + spread([g[0], g[3], g[6], g[9]])) / 2
    R = (spread([g[4], g[6], g[8], g[10]]) + spread([g[1], g[3], g[5], g[7]])) / 2
    if H + V + F + R <= 0.0001:
        return [0.25] * 4
    eps = 2.0 ** -23
    raw = [max(eps, vc - V - F), max(eps, vc - H - R), max(eps, vc - H - F), max(eps, vc - V - R)]
    t = sum(raw)
    w = [min(1.0, max(0.0, x / t)) for x in raw]
    s = sum(w)
    if s > 1.0001:
        w = [x / s for x in w]
    return w

# ---- Placement of a shot on the output grid ----

def place(q, W, H, x, y, t, top, left, r, column):
    # Where sensor sample (r, column) of a shot at offset (x, y) lands: (output column, row).
    X = (column - left) * t + x
    Y = (r - top) * t + y
    if q == 0:
        return X, Y
    if q == 90:
        return W - 1 - Y, X
    if q == 180:
        return W - 1 - X, H - 1 - Y
    return Y, H - 1 - X

def shot_plane(merged, q, x, y, t, top, left, bottom, right, rows, columns):
    H, W = merged.shape[0], merged.shape[1]
    plane = np.zeros((rows, columns), dtype=np.int64)
    for r in range(top, bottom):
        for c in range(left, right):
            px, py = place(q, W, H, x, y, t, top, left, r, c)
            ch = 1 if (c + r) % 2 else (2 if r % 2 else 0)
            plane[r, c] = merged[py, px, ch] if 0 <= px < W and 0 <= py < H else 0
    return plane

# ---- Column band repair ----

def repair_band(buf, f, rotation, left, xs, step, first_line, averaging):
    H, W = buf.shape[0], buf.shape[1]
    ps = []
    for x in xs:
        a = step * (f - left)
        if rotation in (0, 90):
            ps.append(a + x)
        elif rotation == 180:
            ps.append(W - 1 - x - a)
        else:
            ps.append(H - 1 - x - a)
    lo, hi = min(ps), max(ps)
    cols = rotation in (0, 180)
    across = W if cols else H
    lines = H if cols else W
    if lo - 1 < 0 or hi + 1 >= across:
        return
    ref = 2 if f % 2 == 0 else 0
    rep = [c for c in range(3) if c != ref]
    passes = 4 if len(xs) in (16, 6) else 2
    targets = [lo, hi, lo + 1, hi - 1][:passes]
    def px(pos, line):
        return (line, pos) if cols else (pos, line)
    start = first_line if cols else 2
    for tgt in targets:
        for line in range(max(start, 2), lines - 2):
            T, N, Fa = px(tgt, line), px(lo - 1, line), px(hi + 1, line)
            E, F, G = int(buf[T][ref]), int(buf[N][ref]), int(buf[Fa][ref])
            if not (E > 128 and F > 128 and G > 128):
                continue
            if E >= F and E >= G:
                far = F < G
            elif E <= F and E <= G:
                far = G < F
            else:
                far = (E - F) / (G - F) >= 0.5
            for ch in rep:
                J, K = int(buf[N][ch]), int(buf[Fa][ch])
                if J <= 128 or K <= 128:
                    continue
                v = E * K // G if far else E * J // F
                v = min(max(v, min(J, K)), max(J, K))
                if averaging:
                    v = (v + int(buf[T][ch])) // 2
                buf[T][ch] = v

# ---- Channel reconstruction and the stream band repairs ----
# Pixels are (row, column) of an RGB buffer (rows, columns, 3); steps are (rows, columns) per step.

def reconstruct(buf, at, pstep, rstep, m, n, dc, dr, used, rc, rr, roles):
    A, B, C = roles
    def pos(i, j):
        return (at[0] + i * rstep[0] + j * pstep[0], at[1] + i * rstep[1] + j * pstep[1])
    window = [(i, j) for i in range(-dr, n - dr) for j in range(-dc, m - dc)]
    N = n * m
    sa = sum(int(buf[pos(i, j)][A]) for i, j in window) & 0xFFFFFFFF
    sb = sum(int(buf[pos(i, j)][B]) for i, j in window) & 0xFFFFFFFF
    sa2 = sum(float(buf[pos(i, j)][A]) ** 2 for i, j in window)
    sb2 = sum(float(buf[pos(i, j)][B]) ** 2 for i, j in window)
    o = (sa + sb) // N
    ma, mb = sa / N, sb / N
    va, vb = (sa2 - ma * ma * N) / (N - 1), (sb2 - mb * mb * N) / (N - 1)
    area = [(i, j) for i in range(rr) for j in range(rc)]
    if 4 * ma > va and 2 * mb > vb:
        for i, j in area:
            buf[pos(i, j)][A] = min(int(ma), 0xFFFF)
    f = [[0, 0, 0], [0, 0, 0]]
    cnt = [0, 0]
    for i, j in window:
        if not used(i + dr, j + dc):
            continue
        a, b, c = (int(buf[pos(i, j)][k]) for k in (A, B, C))
        if a == 0 or b == 0 or c == 0:
            continue
        k = 1 if o < a + b else 0
        d = a + b + c + 1
        f[k][0] += a * 4096 // d
        f[k][1] += b * 4096 // d
        f[k][2] += c * 4096 // d
        cnt[k] += 1
    for k in (0, 1):
        if cnt[k]:
            f[k] = [v // cnt[k] for v in f[k]]
    sums, nums = [0, 0], [0, 0]
    for i, j in window:
        a, b = int(buf[pos(i, j)][A]), int(buf[pos(i, j)][B])
        k = 1 if o < a + b else 0
        sums[k] += a + b
        nums[k] += 1
    level = [sums[k] // nums[k] if nums[k] else 0 for k in (0, 1)]
    for i, j in area:
        a, b = int(buf[pos(i, j)][A]), int(buf[pos(i, j)][B])
        if level[1] != level[0] and cnt[0] and cnt[1]:
            d = level[1] - level[0]
            tt = min(max(a + b, level[0]), level[1]) - level[0]
            fx = [(tt * f[1][x] + (d - tt) * f[0][x]) // d for x in range(3)]
        else:
            k = 1 if o < a + b else 0
            if cnt[k] == 0:
                k = 1 - k
            fx = f[k]
        h = 0 if fx[0] == 0 or fx[1] == 0 else (a * 4096 // fx[0] + b * 4096 // fx[1]) >> 1
        v = ((h * fx[2]) & 0xFFFFFFFF) >> 12
        buf[pos(i, j)][C] = min(v, 0xFFFF)

def repair_rgb(buf, red, at, pstep, rstep):
    # Four pixels along the first step; a 16 x 7 window without its columns 6..9 and corners.
    def used(i, j):
        return not (6 <= j <= 9 or (i in (0, 6) and j in (0, 15)))
    reconstruct(buf, at, pstep, rstep, 16, 7, 6, 3, used, 4, 1, (1, 2, 0) if red else (1, 0, 2))

def repair_rgb_ordered(buf, order, at, pstep, rstep):
    # Four by four pixels; a 12 x 12 window without its middle block of four and its corners.
    def used(i, j):
        return not ((4 <= i <= 7 and 4 <= j <= 7) or (i in (0, 11) and j in (0, 11)))
    roles = (0, 2, 1) if order == 1 else ((1, 2, 0) if order == 0 else (1, 0, 2))
    reconstruct(buf, at, pstep, rstep, 12, 12, 4, 4, used, 4, 4, roles)

def stream_origin(n, t, phase, q):
    # Bayer parities (column, row) of the active area's top-left sensor sample. The section's
    # first sample is the top-left (0), bottom-left (90), bottom-right (180) or top-right (270)
    # sample of the active area, which is n x t (0, 180) or t x n (90, 270) sensor samples.
    cp, rp = phase & 1, phase >> 1
    if q == 90:
        rp ^= (n - 1) & 1
    elif q == 180:
        rp ^= (t - 1) & 1
        cp ^= (n - 1) & 1
    elif q == 270:
        cp ^= (t - 1) & 1
    return cp, rp

def stream_sample(n, t, q, r, c):
    # Line and sample of a section holding sensor sample (row r, column c) of the active area.
    if q == 0:
        return r, c
    if q == 180:
        return t - 1 - r, n - 1 - c
    if q == 90:
        return c, n - 1 - r
    return t - 1 - c, r

def stream_steps(xs, ys, first, last):
    return (0, 1 if xs[first] < xs[last] else -1), (1 if ys[first] < ys[last] else -1, 0)

def stream_columns(band, first_line, end_line, n, t, phase, q, xs, ys, first, last, bad):
    # band holds output rows first_line .. end_line - 1, 2n pixels a row. Margins kept so the
    # repair's window stays inside the band: 16 pixels across the line, 3 rows (columns) or 12
    # pixels (rows) along it.
    W, rows = 2 * n, end_line - first_line
    h, v = stream_steps(xs, ys, first, last)
    cp, _ = stream_origin(n, t, phase, q)
    sensor_columns = n if q in (0, 180) else t
    for c in range(sensor_columns):
        if not bad[c]:
            continue
        red = (cp + c) % 2 == 0
        j, i = stream_sample(n, t, q, 0, c)
        if q in (0, 180):
            x = 2 * i + xs[first]
            if x < 16 or x >= W - 16:
                continue
            for y in range(max(first_line, 3), min(end_line, 2 * t - 3)):
                if 3 <= y - first_line < rows - 3:
                    repair_rgb(band, red, (y - first_line, x), h, v)
        else:
            y = 2 * j + ys[first]
            if y - first_line < 16 or y - first_line >= rows - 16:
                continue
            for x in range(12, W - 12):
                repair_rgb(band, red, (y - first_line, x), v, h)

def stored_pixels(band, first_line, end_line, n, t, phase, q, xs, ys, first, last, bad, records, origin):
    # records: per sensor row from the active top, (count, [columns]); a listed pixel more than 11
    # samples from either end of its line, off the bad columns and with its window inside the
    # band is rebuilt as 4 x 4 output pixels in the channel of its Bayer site.
    W, rows = 2 * n, end_line - first_line
    h, v = stream_steps(xs, ys, first, last)
    cp, rp = stream_origin(n, t, phase, q)
    sensor_rows, sensor_columns = (t, n) if q in (0, 180) else (n, t)
    for r, columns in enumerate(records[:sensor_rows]):
        for e in columns:
            c = e - origin
            if c < 0 or c >= sensor_columns or bad[c]:
                continue
            j, i = stream_sample(n, t, q, r, c)
            if i <= 11 or i >= n - 12:
                continue
            x, y = 2 * i + xs[first], 2 * j + ys[first]
            if x < 7 or x >= W - 7 or y - first_line < 7 or y - first_line >= rows - 7:
                continue
            odd_row, odd_column = (rp + r) % 2, (cp + c) % 2
            order = 1 if odd_row != odd_column else (2 if odd_row else 0)
            repair_rgb_ordered(band, order, (y - first_line, x), h, v)

# ---- Spot blur ----

def block_row(buf, j, a_end, v_end, b, thr, cphase, W):
    C = b // 2
    def red(r0, r1, c0, c1):
        return int(buf[r0:r1, c0:c1, 0].astype(np.int64).sum()) if r1 > r0 and c1 > c0 else 0
    prev = None
    for I in range(cphase + C, W - 2 * b, b):
        G = I + C
        A = red(j - C, a_end, I, I + b)
        Ap, prev = prev, A
        if Ap is None:
            continue
        V = red(j, v_end, G, G + b)
        if not (A + Ap - V < thr and 40 * V > 11 * (A + Ap)):
            continue
        gb = int(buf[j:v_end, G:G + b, 1:3].astype(np.int64).sum()) if v_end > j else 0
        if gb >= thr:
            continue
        T = 115 * V
        sides = [red(j - C, j, G, G + b), red(j + b, j + 3 * b // 2, G, G + b), red(j, v_end, I, G),
                 red(j, v_end, G + b, G + 3 * b // 2)]
        if any(s * 200 >= T for s in sides):
            continue
        Q = V // (b * b) - (2 * max(sides)) // (b * b)
        if Q > 0 and v_end > j:
            area = buf[j:v_end, G:G + b, 0]
            area[:] = np.maximum(area.astype(np.int64) - Q, 0)

def smooth_row(buf, j, W, level):
    half, quarter = level // 2, level // 4
    out = buf[j - 1].copy()
    up, mid, dn = buf[j - 2].astype(np.int64), buf[j - 1].astype(np.int64), buf[j].astype(np.int64)
    for x in range(2, W - 3):
        n = [2 * (up[x, c] + mid[x - 1, c] + mid[x + 1, c] + dn[x, c]) + up[x - 1, c] + up[x + 1, c]
             + dn[x - 1, c] + dn[x + 1, c] for c in range(3)]
        U = min(n)
        if U >= half * 12:
            continue
        lv = U // 12
        if lv >= quarter and quarter == 0:
            continue
        for c in range(3):
            m, cc = n[c] // 12, int(mid[x, c])
            v = (cc + m) // 2 if lv < quarter else (m * (half - lv) + cc * (lv - quarter)) // quarter
            out[x, c] = min(v, 65535)
    return out

def spot_blur(buf, thr, b, rphase, cphase, level, finalize):
    H, W = buf.shape[0], buf.shape[1]
    C = b // 2
    M = 2 * b if finalize > 0 else 0
    smooth_end = H - (3 * b + 20 if finalize > 0 else 0)
    done = None
    for j in range(H):
        if j >= C and j % b == rphase and j < H - 2 * b - 16:
            E = min(j - C + 2 * b, H - 16 - 2 * b - M)
            block_row(buf, j, E, E, b, thr, cphase, W)
        if j >= 3 and j < smooth_end and W >= 6:
            nxt = smooth_row(buf, j, W, level)
            if done is not None:
                buf[done[0], 2:W - 3] = done[1][2:W - 3]
            done = (j - 1, nxt)

def spot_blur_rows(buf, thr, b, rphase, cphase, first, end, level):
    W = buf.shape[1]
    C = b // 2
    done = None
    for j in range(first, end):
        if j % b == rphase:
            block_row(buf, j, j + 2 * b - C, j + b, b, thr, cphase, W)
        if W >= 6:
            nxt = smooth_row(buf, j, W, level)
            if done is not None:
                buf[done[0], 2:W - 3] = done[1][2:W - 3]
            done = (j - 1, nxt)

# ---- Dark-pixel filter ----

def dark_pixel(buf, thr, d):
    H, W = buf.shape[0], buf.shape[1]
    src = buf.astype(np.int64)
    dd = 2 * d
    half = thr // 2
    for i in range(dd, H - 2 * dd):
        for x in range(dd, W - dd):
            for c in range(3):
                l = src[i, x, c]
                m, o, t, u = src[i - dd, x, c], src[i, x - dd, c], src[i, x + dd, c], src[i + dd, x, c]
                dark = (m + o + t + u + 2) // 4 < thr
                res = l
                if dark or l < thr:
                    lo, hi = min(m, o, t, u), max(m, o, t, u)
                    A = min(max(l, lo), hi)
                    res = A
                    if dark:
                        vals = [A] + [v for v in (src[i - 1, x, c], src[i + 1, x, c], src[i, x - 1, c], src[i, x + 1, c])
                                      if lo < v < hi]
                        w = sum(vals) // len(vals)
                        res = w if (w <= half or half == 0) else tdiv(w * (thr - w) + (w - half) * A, half)
                buf[i, x, c] = min(max(res, 0), 65535)

# ---- Merge of one shot ----

def clip_area(top, left, bottom, right, x, y, t):
    h = t // 2
    first_row = top - tdiv(y - h, t) if y < 0 else top
    first_col = left - tdiv(x - h, t) if x < 0 else left
    end_col = right - tdiv(x + h, t) if x > 0 else right
    end_row = bottom - tdiv(y + h, t) if y > 0 else bottom
    return first_row, end_row, first_col, end_col

def merge_shot(buf, plane, area, q, t, shots, s, nshots, ref, rec, hist, bad, tune):
    # buf (H, W, 3) int64, changed in place; shots [(x, y, repeat)]; ref and rec (r, g, b) or
    # None; hist (offsets, multipliers, divisors) per phase or None; bad a set of sensor columns;
    # tune: eq, cutoff, thr, pct, maxabs, mark. Answers the bad-green count.
    eq, cutoff, thr, pct, maxabs, mark = tune
    H, W = buf.shape[0], buf.shape[1]
    top, left, bottom, right = area
    x, y, rep = shots[s]
    fr, er, fc, ec = clip_area(top, left, bottom, right, x, y, t)
    off, mul, div = [0] * 4, [1] * 4, [1] * 4
    if rec is not None:
        m, d = [], []
        for c in range(3):
            a, b = ref[c], rec[c]
            if a > 32000 or b > 32000:
                a, b = tdiv(a, 2), tdiv(b, 2)
            m.append(a)
            d.append(b)
        mul = [m[0], m[1], m[1], m[2]]
        div = [d[0], d[1], d[1], d[2]]
    if hist is not None and s > 0:
        off, mul, div = hist
    plain = s == 0 or all(off[p] == 0 and mul[p] == div[p] for p in range(4))
    flat = buf.reshape(-1)

    def ratio(X, Y):
        i = (Y * W + X) * 3 + 1
        if i < 0 or i >= flat.size:
            return 1.0
        w = int(flat[i])
        return w / 1024.0 if 819 <= w <= 1280 else 1.0

    count = 0
    for row in range(fr, er):
        for c in range(fc, ec):
            X, Y = place(q, W, H, x, y, t, top, left, row, c)
            raw = int(plane[row, c])
            ph = (c % 2) + 2 * (row % 2)
            n = raw
            if not plain:
                lv = tdiv((raw + off[ph]) * mul[ph], div[ph])
                n = 65534 if lv >= 65535 else (0 if lv < 0 else lv)
            if ph == 0 or ph == 3:
                buf[Y, X, 0 if ph == 0 else 2] = 65535 if raw == 65535 else n
                continue
            g = int(buf[Y, X, 1])
            if not plain and c == ec - 1:
                buf[Y, X, 1] = (n + g + 1) // 2 if rep else n
                continue
            inner = row > fr and c > fc
            is_bad = c in bad
            if not rep:
                if eq and s in (4, 5) and raw != 65535 and inner and n >= cutoff:
                    a = (ratio(X - 1, Y - 2) + ratio(X - 1, Y) + ratio(X + 1, Y - 2) + ratio(X + 1, Y)) / 4
                    f = 1 + (a - 1) / 2
                    val = n / f if row % 2 == 0 else n * f
                    buf[Y, X, 1] = int(min(max(val, 0.0), 65535.0))
                elif is_bad and not (nshots == 6 and s in (4, 5)):
                    buf[Y, X, 1] = 65535
                else:
                    buf[Y, X, 1] = 65534 if n == 65535 else n
                continue
            if is_bad:
                continue
            if g == 65535:
                buf[Y, X, 1] = min(n, 65534)
                continue
            if eq and s in (2, 3) and inner and Y >= 1:
                word = 1024
                if g > cutoff and n > cutoff:
                    r = n / g if row % 2 == 0 else g / n
                    if 0.8 < r < 1.25:
                        word = int(r * 1024)
                buf[Y - 1, X, 1] = word
            gg, nn = g, n
            dev = abs(n - g)
            if g > thr and n > thr and dev > tdiv(g * pct, 100) and dev > maxabs:
                count += 1
                if mark:
                    buf[Y, X, 0] = 65534
                    buf[Y, X, 2] = 0
                    gg, nn = 0, 0
            buf[Y, X, 1] = min((nn + gg + 1) // 2, 65534)
    return count

# ---- Forward model of a capture ----

def render_exposures(scene, q, t, shots, top, left, bottom, right, rows, columns):
    # Each shot samples the scene at its nominal offset: sensor sample (r, c) of Bayer colour k
    # reads colour k of the output pixel it lands on.
    H, W = scene.shape[0], scene.shape[1]
    planes = []
    for (x, y) in shots:
        plane = np.zeros((rows, columns), dtype=np.int64)
        for r in range(top, bottom):
            for c in range(left, right):
                X, Y = place(q, W, H, x, y, t, top, left, r, c)
                k = 1 if (r + c) % 2 else (2 if r % 2 else 0)
                if 0 <= X < W and 0 <= Y < H:
                    plane[r, c] = scene[Y, X, k]
        planes.append(plane)
    return planes

# ---- Six-shot interpolation ----
# buf (H, W, 3) int64 changed in place; cmap and rmap are byte lists over the columns and rows
# (or None); layout: shot 0 at (0, -2); p0 = shot 0's x offset AND 2.

class SixShot:
    def __init__(self, buf, q, layout, p0, cmap, rmap, vc=1.0):
        self.b, self.q, self.layout, self.P = buf, q, layout, p0
        self.H, self.W = buf.shape[0], buf.shape[1]
        self.cmap, self.rmap, self.vc = cmap, rmap, vc

    def mx(self, x, t):
        return min(max(2 * t - x, 0), self.W - 1) if x < 0 or x >= self.W else x

    def my(self, y, t):
        return min(max(2 * t - y, 0), self.H - 1) if y < 0 or y >= self.H else y

    def g(self, x, y, tx, ty, ch=1):
        return int(self.b[self.my(y, ty), self.mx(x, tx), ch])

    def put(self, x, y, ch, v):
        if 0 <= x < self.W and 0 <= y < self.H:
            self.b[y, x, ch] = min(max(int(v), 0), 65535)

    def col(self, x):
        return self.cmap is not None and 0 <= x < self.W and self.cmap[x] != 0

    def row(self, y):
        return self.rmap is not None and 0 <= y < self.H and self.rmap[y] != 0

    # greens
    def mean(self, pts, tx, ty):
        return sum(self.g(x, y, tx, ty) for x, y in pts) // len(pts)

    def estimate(self, x, y):
        G = lambda dx, dy: self.g(x + dx, y + dy, x, y)
        h = (G(-1, 0) + G(1, 0)) // 2
        v = (G(0, -1) + G(0, 1)) // 2
        uh = uv = True
        if self.cmap is not None:
            if self.col(x):
                uv = False
            if self.col(x + 1):
                if self.col(x - 1):
                    uh = False
                else:
                    h = G(-1, 0)
            elif self.col(x - 1):
                h = G(1, 0)
        if uh and uv:
            ring = [G(-1, -2), G(1, -2), G(-2, -1), G(0, -1), G(2, -1), G(-1, 0), G(1, 0), G(-2, 1), G(0, 1),
                    G(2, 1), G(-1, 2), G(1, 2)]
            w = green_weights(ring, self.vc)
            val = w[0] * G(0, -1) + w[1] * G(-1, 0) + w[2] * G(1, 0) + w[3] * G(0, 1)
            val = int(min(max(val, 0.0), 65535.0))
        elif uh:
            val = h
        elif uv:
            val = v
        else:
            val = 65535
        self.put(x, y, 1, val)

    def rebuild_pair(self, X, y):
        # greens at (X, y - 1) and (X, y + 1) of a lone marked column X
        four = self.col(X - 2) or self.col(X + 2)
        for r in (y - 1, y + 1):
            pts = [(X - 1, r - 1), (X + 1, r - 1), (X - 1, r + 1), (X + 1, r + 1)]
            if not four:
                pts += [(X - 2, r), (X + 2, r)]
            self.put(X, r, 1, self.mean(pts, X, y))

    def target(self, x, y, odd):
        if self.col(x + 2) and not self.col(x + 1) and not self.col(x + 3):
            self.rebuild_pair(x + 2, y)
        if odd and self.col(x + 1) and not self.col(x) and not self.col(x + 2):
            # row r + 1 = y: the green at (x + 1, r + 3) = (x + 1, y + 2)
            pts = [(x, y + 1), (x + 2, y + 1), (x, y + 3), (x + 2, y + 3)]
            if not (self.col(x - 1) or self.col(x + 3)):
                pts += [(x - 1, y + 2), (x + 3, y + 2)]
            self.put(x + 1, y + 2, 1, self.mean(pts, x, y))
        self.estimate(x, y)

    def repair_row(self, y, start):
        W = self.W
        for x in range(start, W, 2):
            l = x + 1 if x - 1 < 0 else x - 1
            r = x - 1 if x + 1 >= W else x + 1
            b = self.b
            s = int(b[y - 1, l, 1]) + int(b[y - 1, r, 1]) + int(b[y - 2, x, 1]) + int(b[y + 1, l, 1]) + \
                int(b[y + 1, r, 1]) + int(b[y + 2, x, 1])
            self.put(x, y, 1, s // 6)

    def copy_px(self, tx, ty, fx, fy):
        if 0 <= ty < self.H:
            self.b[ty, tx, :] = self.b[fy, fx, :]

    def edge_copy(self, R, border, left):
        b, W = self.b, self.W
        n = R + 1
        if n >= self.H:
            return
        c = R % 4
        if self.q == 0 and left:
            if not border and c % 2 == 1:
                src_rg, src_b = 3, 3
            else:
                src_rg, src_b = 2, 4
            rr, gg, bb = b[n, src_rg, 0], b[n, src_rg, 1], b[n, src_b, 2]
            for x in range(3):
                b[n, x, 0], b[n, x, 1], b[n, x, 2] = rr, gg, bb
        elif self.q == 90 and not self.layout and left:
            f = 2 if (border or c % 2 == 1) else 3
            self.copy_px(0, n, f, n)
            self.copy_px(1, n, f, n)
        elif self.q == 270 and not self.layout and not left:
            f = W - 4 if (border or c % 2 == 1) else W - 3
            self.copy_px(W - 2, n, f, n)
            self.copy_px(W - 1, n, f, n)
        elif self.q == 270 and not self.layout and left and not border and R % 2 == 0 and R >= 2 and R + 2 < self.H:
            b[n, 0, 1] = b[R - 2, 1, 1]
            b[n, 2, 1] = (int(b[R + 2, 1, 1]) + int(b[R - 2, 1, 1])) // 2

    def green_row(self, y, odd):
        L = self.W // 4 * 4
        self.edge_copy(y, False, True)
        for x in ([1] if odd else [0, 2]):
            self.estimate(x, y)
        for x in (range(3, L - 5, 2) if odd else range(4, L - 4, 2)):
            self.target(x, y, odd)
        if self.q == 270:
            self.edge_copy(y, False, False)
        for x in range(L - 5 if odd else L - 4, self.W, 2):
            self.estimate(x, y)

    def green_border(self, first, end, phase_row, top):
        skip = self.q in (90, 270) and not self.layout
        for y in range(first, end):
            if self.q == 0 and top:
                self.edge_copy(y, True, True)
            elif self.q == 90 and not self.layout:
                self.edge_copy(y, True, True)
            elif self.q == 270 and not self.layout and top:
                self.edge_copy(y, True, False)
            if skip and y == first:
                continue
            odd = abs(y - phase_row) % 2 == 1
            for x in range(1 if odd else 0, self.W, 2):
                self.estimate(x, y)

    def green_pass(self):
        H = self.H
        start = 4
        if self.q in (90, 270) and not self.layout:
            start = 5
        end = H - 4
        if self.q == 90 and not self.layout:
            self.b[0] = self.b[4]
            self.b[1] = self.b[3]
        self.green_border(0, start, start, True)
        for r in range(start, end, 2):
            if self.row(r + 2):
                self.repair_row(r + 2, 3)
            self.green_row(r, False)
            if r + 1 < end:
                if self.row(r + 3):
                    self.repair_row(r + 3, 2)
                self.green_row(r + 1, True)
        if self.q == 0:
            self.b[H - 3] = self.b[H - 5]
            self.b[H - 2] = self.b[H - 4]
            self.b[H - 1] = self.b[H - 5]
        elif self.q == 270:
            self.b[H - 3] = self.b[H - 7]
            self.b[H - 2] = self.b[H - 4]
            self.b[H - 1] = self.b[H - 5]
        self.green_border(end, H, start, False)

    # reds and blues
    OFS = {'L': (-1, 0), 'U': (0, -1), 'R': (1, 0), 'D': (0, 1)}

    def color(self, x, y, ch, sides):
        if not 0 <= x < self.W:
            return
        den = 0.0
        for s in sides:
            dx, dy = self.OFS[s]
            den += (self.g(x + dx, y + dy, x, y) + 1.0) / (self.g(x + dx, y + dy, x, y, ch) + 1.0)
        val = int(self.b[y, x, 1]) * float(len(sides)) / den
        self.put(x, y, ch, int(min(max(val, 0.0), 65535.0)))

    def diag(self, x, y, ch):
        c = x + 1
        if c >= self.W:
            return
        den = 0.0
        for dy in (-1, 1):
            for dx in (-1, 1):
                den += (self.g(c + dx, y + dy, c, y) + 1.0) / (self.g(c + dx, y + dy, c, y, ch) + 1.0)
        val = int(self.b[y, c, 1]) * 4.0 / den
        self.put(c, y, ch, int(min(max(val, 0.0), 65535.0)))

    def even_step(self, x, y, pr):
        P = self.P
        p = (x - P + 2) % 4
        qq = ((P ^ 3) + pr) % 4
        if self.q == 0 or (self.q == 90 and self.layout):
            if p == 2:
                self.color(x, y, 0, 'LURD'); self.color(x, y, 2, 'LR')
            elif p == 0:
                self.color(x, y, 0, 'LR'); self.color(x, y, 2, 'LURD')
        elif self.q == 180:
            if p == 1:
                self.color(x, y, 0, 'LURD'); self.color(x, y, 2, 'LR')
            elif p == 3:
                self.color(x, y, 0, 'LR'); self.color(x, y, 2, 'LURD')
        elif self.q == 90:
            if qq == 3:
                self.color(x, y, 0, 'LURD'); self.color(x, y, 2, 'UD'); self.diag(x, y, 2)
            elif qq == 1:
                self.color(x, y, 0, 'UD'); self.color(x, y, 2, 'LURD'); self.diag(x, y, 0)
        else:
            if qq == 1:
                self.color(x, y, 0, 'RLD'); self.color(x, y, 2, 'LUR')
            elif qq == 3:
                self.color(x, y, 0, 'LUR'); self.color(x, y, 2, 'RLD')

    def odd_step(self, x, y, pr):
        P = self.P
        a = (x - P + 2) % 4
        q1 = (((P ^ 3) + pr) % 4 + 1) % 4
        if self.q == 0 or (self.q == 90 and self.layout):
            if a == 3:
                self.color(x, y, 0, 'UD'); self.color(x, y, 2, 'RUD'); self.diag(x, y, 0)
            elif a == 1:
                self.color(x, y, 0, 'URD'); self.color(x, y, 2, 'DU'); self.diag(x, y, 2)
        elif self.q == 180:
            if a == 0:
                self.color(x, y, 0, 'URD'); self.color(x, y, 2, 'DU'); self.diag(x, y, 2)
            elif a == 2:
                self.color(x, y, 0, 'UD'); self.color(x, y, 2, 'RUD'); self.diag(x, y, 0)
        elif self.q == 90:
            if q1 == 2:
                self.color(x, y, 0, 'RL'); self.color(x, y, 2, 'LUR')
            elif q1 == 0:
                self.color(x, y, 0, 'LUR'); self.color(x, y, 2, 'RL')
        else:
            if q1 == 2:
                self.color(x, y, 0, 'URD'); self.color(x, y, 2, 'DU'); self.diag(x, y, 2)
            elif q1 == 0:
                self.color(x, y, 0, 'UD'); self.color(x, y, 2, 'RUD'); self.diag(x, y, 0)

    def color_row(self, y, odd, pr, fc):
        if odd:
            for x in range((fc + 1) % 2, self.W, 2):
                self.odd_step(x, y, pr)
        else:
            for x in range(fc % 2, self.W, 2):
                self.even_step(x, y, pr)

    def red_blue_pass(self):
        H = self.H
        start, fc = 4, 4
        if self.q == 90 and not self.layout:
            start, fc = 6, 5
        elif self.q == 180:
            start, fc = 5, 5
        elif self.q == 270:
            start, fc = 6, 5
        end = H - 4

        def border(y):
            odd = abs(y - start) % 2 == 1
            self.color_row(y, odd, y - 1 if odd else y, fc)
        for y in range(0, start):
            border(y)
        for r in range(start, end, 2):
            self.color_row(r, False, r, fc)
            if r + 1 < end:
                self.color_row(r + 1, True, r, fc)
        for y in range(end, H):
            border(y)
