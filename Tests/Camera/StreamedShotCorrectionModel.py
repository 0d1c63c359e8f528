# Reference model of the streamed correction of a shot of 4192-word rows, written from its
# description: the dark-row analysis, the running dark level, the per-pixel correction and the
# lagging row steps, run over the whole shot at once. Needs the row kernels' model loaded first.
import numpy as np

ROW = 4192

def med3(a, b, c):
    return sorted([a, b, c])[1]

def knot_table(knots):
    """The 65,536-entry linearisation table through the (x, y) knots, 65535 standing for 65536:
    each value y0 + (v - x0)(y1 - y0)/(x1 - x0) in single precision, truncated, 0 when not
    above 0 and 65535 from 65535 on; the first knot reaching 65535 saturates the rest."""
    f32 = np.float32
    pts = [(65536 if x == 65535 else x, 65536 if y == 65535 else y) for x, y in knots]
    t = list(range(65536))
    if len(pts) <= 2:
        return t
    for n, (x0, y0) in enumerate(pts):
        if y0 >= 65535:
            for v in range(max(x0, 0), 65536):
                t[v] = 65535
            break
        if n + 1 == len(pts):
            break
        x1, y1 = pts[n + 1]
        for v in range(max(x0, 0), min(x1, 65536)):
            y = f32(y0) + f32(v - x0) * f32(y1 - y0) / f32(x1 - x0)
            t[v] = 0 if not y > 0 else (65535 if y >= 65535 else int(y))
    return t

def round_half_away(v):
    return int(v + 0.5) if v >= 0 else -int(-v + 0.5)

def detect_bright_columns(raw, stride, left, top, right, bottom, factor):
    """The bright-column detector over the rectangle (right and bottom exclusive): a profile of
    medians per column, high-passed against the median of five columns, its noise from the values
    near their neighbours, and the columns whose excess is above factor/256 times that noise.
    Answers (filtered profile, threshold, count), or None when a step fails."""
    W, H = right - left, bottom - top
    if -14 <= H <= 14:
        return None
    m, groups = H // 3, H // 15
    profile = []
    for x in range(left, right):
        v = [med3(raw[(top + 3 * j) * stride + x], raw[(top + 3 * j + 1) * stride + x],
                  raw[(top + 3 * j + 2) * stride + x]) for j in range(m)]
        total = sum(sorted(v[5 * q:5 * q + 5])[2] for q in range(groups)) & 0xFFFFFFFF
        profile.append((total // groups) & 0xFFFF)
    filtered = [0] * W
    if W >= 5:
        for i in range(2, W - 2):
            median = sorted(profile[i - 2:i + 3])[2]
            filtered[i] = profile[i] - median if profile[i] > median else 0
    if W < 3:
        return None
    accepted = [filtered[i] for i in range(1, W - 1)
                if abs(filtered[i] - med3(filtered[i - 1], filtered[i], filtered[i + 1])) < 100]
    if len(accepted) < 2:
        return None
    k = len(accepted)
    mean = sum(accepted) / k
    variance = round_half_away((sum(a * a for a in accepted) - mean * mean * k) / (k - 1)) & 0xFFFF
    threshold = ((factor * variance) >> 8) & 0xFFFF
    if threshold <= 8:
        threshold = 8
    count = 0
    for i in range(1, W):
        if filtered[i] <= threshold:
            filtered[i] = 0
            continue
        count += 1
        if filtered[i - 1] != 0:
            if filtered[i] >= filtered[i - 1]:
                filtered[i - 1] = 0
            else:
                filtered[i] = 0
    return filtered, threshold, count

def correct_shot(raw, g, flags, noise_scale, noise_factor):
    """raw: list of raw words; g: dict with top, left, W, H, D, F, S, dark_rows (D*W), dark (H*W),
    gain (H*W), offsets (W), gains (3), defects (H lists of entries), diffusion (H*15),
    thresholds (4192), listed (defect columns as (column, kind, value)), lin (the linearisation
    table or None), bright_factor (the bright-column factor, in 1/256)."""
    top, left, W, H, D, F, S = g['top'], g['left'], g['W'], g['H'], g['D'], g['F'], g['S']
    R = lambda i, k: raw[i * ROW + k]
    # Dark-row analysis.
    end = D + F - 1
    sm = se = sd = sc = nc = n = 0
    se2 = sd2 = 0
    listed = sorted(g['listed'])
    for row in range(4, end):
        win = [0, 0, 0]
        for k in range(left, left + W):
            col = k - left
            e = R(row, k) - (g['offsets'][col] if flags & 0x40 else 0)
            win = [win[1], win[2], e]
            dr = row - F
            d = g['dark_rows'][dr * W + col] if 0 <= dr < D else 0
            if k < left + 2:
                continue
            ok = not any(c == col and (kind < 4 or (kind == 4 and value > 50)) for c, kind, value in listed)
            if row > 4 and R(top + 1, k) > 0xFFF0:
                ok = False
            if sm > 0x7FFEFFFF or se > 0x7FFEFFFF or sd > 0x7FFEFFFF or (se2 >> 32) >= 255 or (sd2 >> 32) >= 255:
                ok = False
            if ok:
                sm += med3(*win); se += e; se2 += e * e; sd += d; sd2 += d * d; n += 1
        for k in range(4146, 4192):
            if sc > 21409300:
                break
            sc += med3(R(row, k - 2), R(row, k - 1), R(row, k)); nc += 1
    level = sc * 100 // nc
    step = 150
    dark_offset = sm / n - level // 100
    f32 = np.float32
    def dev(sq, s):
        v = (f32(sq) - f32(s) * f32(s) / f32(n)) / f32(n - 1)
        return np.sqrt(v) if v > 0 else f32(0)
    C, B = dev(se2, se), dev(sd2, sd)
    K = min(int(f32(4096) * C / B), 32767) if B > 0.01 else 0
    noise = int(C * f32(noise_scale // 150)) & 0xFFFF
    next_level = max(end, 5)
    offsets = list(g['offsets']) if flags & 0x40 else [0] * W
    bright = [c for c, kind, value in g['listed'] if kind in (4, 6)]
    # Bright columns of this shot, from the dark rows below the first: a column not within 2 of a
    # listed one is compensated by its excess and joins the list.
    T, count, excess = 0, 0, None
    if D > 1:
        found = detect_bright_columns(raw, ROW, left, F + 1, left + W, D + F, g['bright_factor'])
        if found is not None:
            excess, T, count = found
    if T <= 200 and 1 <= count <= 49:
        for k in range(2, W - 2):
            e = excess[k]
            if e == 0 or any(c != k and abs(c - k) <= 2 for c in bright):
                continue
            offsets[k] = ((offsets[k] + e + 32768) & 0xFFFF) - 32768
            if k not in bright:
                bright.append(k)
    bright_threshold = min(T, 200)

    img = [0] * (W * H)
    ring = [[0] * W for _ in range(6)]
    bitmap = [[0] * ((W + 31) // 32) for _ in range(24)]
    o = int(dark_offset)
    lin = g.get('lin')
    full = (flags & 0x1F4) == 0x1F4 and lin is not None
    for i in range(0, top + H + 16):
        if top <= i < top + H:
            for q in range(next_level, i + 1):
                a = sum(med3(R(q, k - 2), R(q, k - 1), R(q, k)) for k in range(4146, 4192)) * 100 // 46
                if level < a:
                    level += step
                elif level > a:
                    level -= step
                if step > 20:
                    step -= 2
            next_level = max(next_level, i + 1)
            h = level // 100
            r = i - top
            bm = bitmap[r % 24]
            for x in range(len(bm)):
                bm[x] = 0
            for j in range(W):
                u = R(i, left + j)
                if u >= 0xFFFC:
                    img[r * W + j] = 0x7FFF
                    bm[j >> 5] |= 0x80000000 >> (j & 31)
                    continue
                gch = g['gains'][(r & 1) + (j & 1)]
                darkterm = (g['dark'][r * W + j] * K) >> 12
                if full:
                    v = lin[min(max(u - h, 0), 65535)] - darkterm - o - offsets[j]
                    if v <= 0:
                        img[r * W + j] = 0
                        continue
                    p = (((g['gain'][r * W + j] * v) >> 15) * gch) & 0xFFFFFFFF
                    img[r * W + j] = 0x7FFF if p & 0x80000000 else p >> 16
                    continue
                v = u
                if flags & 0x10: v -= h + o
                if flags & 0x20: v -= darkterm
                if flags & 0x40: v -= offsets[j]
                if v <= 0:
                    img[r * W + j] = 0
                    continue
                if flags & 0x80: v = (g['gain'][r * W + j] * v) >> 15
                v = (v * gch) >> 16 if flags & 0x100 else v >> 1
                img[r * W + j] = min(v, 0x7FFF)
        nn = i - top
        if flags & 0x400 and 0 <= nn - 3 < H:
            correct_listed_defects(img, W, nn - 3, H, g['defects'][nn - 3], bitmap[(nn - 3) % 24], g['thresholds'])
        if flags & 0x800 and nn - 8 >= 0 and nn - 4 < H:
            clip_row(img, W, nn - 6, W, True)
        if flags & 0x1000 and nn - 14 >= 0 and nn - 6 < H:
            ring[(nn - 10) % 6] = filter_low_signal(img, W, nn - 10, W, noise, noise_factor)
        elif 0 <= nn - 10 < H:
            ring[(nn - 10) % 6] = img[(nn - 10) * W:(nn - 9) * W]
        if flags & 0x2008 and nn - 15 >= 0 and nn - 13 < H:
            r = nn - 14
            img[r * W:(r + 1) * W] = correct_diffusion_row(ring[(r - 1) % 6], ring[r % 6], ring[(r + 1) % 6], W,
                                                           g['diffusion'][r * 15:r * 15 + 15], S)
        elif 0 <= nn - 14 < H:
            r = nn - 14
            img[r * W:(r + 1) * W] = [min(max(2 * v, 0), 65535) for v in ring[r % 6]]
        if flags & 0x4000 and nn - 18 >= 0 and nn - 14 < H:
            r = nn - 16
            img[r * W:(r + 1) * W] = smooth_bright_columns(img[r * W:(r + 1) * W], img[(r - 2) * W:(r - 1) * W],
                                                           img[(r + 2) * W:(r + 3) * W], bright, bright_threshold, W)
        if 0 <= nn - 16 < H:
            r = nn - 16
            for x in range(W):
                if bitmap[r % 24][x >> 5] & (0x80000000 >> (x & 31)):
                    img[r * W + x] = 0xFFFF
    return img, [K, noise, level, bright_threshold, len(bright)] + bright
