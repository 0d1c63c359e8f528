# An independent model of the CCD live-video frame rendering, written from its description with
# numpy (system python3): the reordering of two- and four-output frames, the dark references of
# the readout patterns, the demosaic of a window with its sampling rules and the rotation, and
# the colour and tone step.
#
# Usage: LiveVideoRenderModel.py FOLDER. FOLDER/manifest.txt holds one line per case:
#   reorder NAME in=FILE key=value ...   -> FOLDER/NAME.out (uint16)
#   render NAME frame=FILE key=value ... -> FOLDER/NAME.rgb (float64, 3 per pixel)
#   tone NAME in=FILE key=value ...      -> FOLDER/NAME.rgb (float64) and NAME.matrix (float64)
# A value with commas is a list of ints; files are raw little-endian arrays in FOLDER.
import os
import sys

import numpy as np

folder = sys.argv[1]
PAD = 24
CLIP = 0xFFFC
NONE = 0xFFFE


def path(name):
    return os.path.join(folder, name)


def ints(text):
    return [int(v) for v in text.split(',')] if ',' in text else int(text)


def reorder(a):
    rw, rows, S, Q = a['rw'], a['rows'], a['S'], a['Q']
    data = np.fromfile(path(a['in']), dtype=np.uint16).astype(np.int64)
    table = None
    if a.get('table', 'none') != 'none':
        table = np.fromfile(path(a['table']), dtype=np.int16).astype(np.int64)
    frame = data[:rows * rw].reshape(rows, rw).copy()
    if S > 0 and Q == 0:
        out = frame.copy()
        for k in range(S):
            out[:, k] = frame[:, 2 * k]
            out[:, 2 * S - 1 - k] = frame[:, 2 * k + 1]
        return out
    if S > 0:
        out = np.zeros_like(frame)
        flat = data[:rows * rw]
        image = max(0, a['R'] + a['F'] - 2 * a['V'])
        image = min(image, rows)
        ref = min(rows, image + a['Rc']) - image
        pos = 0
        for first, count in ((0, image), (image, ref)):
            for j in range((count + 1) // 2):
                if pos + 4 * S > flat.size:
                    break
                g = flat[pos:pos + 4 * S].reshape(S, 4)
                if table is not None:
                    g = table[g] & 0xFFFF
                up, lo = first + j, first + count - 1 - j
                k = np.arange(S)
                out[up, k] = g[:, 0]
                out[up, 2 * S - 1 - k] = g[:, 1]
                out[lo, k] = g[:, 2]
                out[lo, 2 * S - 1 - k] = g[:, 3]
                pos += 4 * S
        return out
    return frame


def tdiv(a, b):
    # integer division truncated toward zero
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def mean_or_none(values):
    values = list(values)
    return sum(values) // len(values) if values else NONE


def references(frame, a):
    """Per-column references (even rows, odd rows) and the frame as the rendering reads it."""
    rows, rw = frame.shape
    F, R, Rc, T = a['F'], a['R'], a['Rc'], a['toptrim']
    pattern = a['pattern']
    data = frame.copy()
    top = F - T
    if pattern == 5:
        even = np.full(rw, NONE, dtype=np.int64)
        odd = np.full(rw, NONE, dtype=np.int64)
        er = [r for r in range(1, top - 1) if r < rows and r % 2 == 0]
        orr = [r for r in range(1, top - 1) if r < rows and r % 2 == 1]
        if er:
            even = frame[er].sum(axis=0) // len(er)
        if orr:
            odd = frame[orr].sum(axis=0) // len(orr)
        for r, v in ((F + R, even), (F + R + 1, odd)):
            if 0 <= r < rows:
                data[r] = v
        return data, even, odd
    ref = np.zeros(rw, dtype=np.int64)
    for c in range(rw):
        added = []
        threshold = 65535
        if top >= 4:
            tops = [int(frame[r, c]) for r in range(3, top) if r < rows]
            if tops:
                threshold = sum(tops) // len(tops) + 500
                added += tops
        skipping = True
        for r in range(max(0, F + R), min(F + R + Rc, rows)):
            v = int(frame[r, c])
            if skipping and v >= threshold:
                continue
            skipping = False
            added.append(v)
        ref[c] = mean_or_none(added)
    if 0 <= F + R < rows:
        data[F + R] = ref
    return data, ref, ref


def split_copy(frame, a, t, h, left, right, reach):
    rows, rw = frame.shape
    F, R, Rc, V, Q = a['F'], a['R'], a['Rc'], a['V'], a['Q']
    detail = a['samp'] == 1
    newback = a.get('newback', 0) == 1
    zs, ze, zc = a['zs'], a['ze'], a['zones']
    z0, z1 = zs[0], ze[0]
    for j in range(zc):
        if zs[j] <= t < ze[j]:
            z0, z1 = zs[j], ze[j]
    copy = np.zeros_like(frame)
    if F > 0:
        f = (F - 2 * a['toptrim']) // 2 if newback and not detail else F // 2
        um, lm, n = f - 7, f + R + 3 - 2 * V, 4
        us = (t - z0) + f
        ls = (z1 - t - h) + (R + F) // 2 - V
        ufirst, ulast, lfirst, llast = 1, R // 2 - V, R // 2 + 1 - V, R
        t0, h0 = a['tops'][0], a['heights'][0]
        if newback and detail and Q > 0 and t0 <= Q < t0 + h0:
            u = ls - us
            ulast, lfirst = u - 1, u
            llast = 2 * u if 2 * u + 1 < R + 1 else R
    else:
        um, lm, n = R + Rc // 4, R + Rc // 2 + 1, Rc // 4 - 1
        us, ls = 0, R // 2
        ufirst, ulast, lfirst, llast = 1, R // 2 - V, R // 2 + 1 - V, R

    def put(r, c, v):
        if 0 <= r <= rows - 2:
            copy[r, c] = min(max(v, 0), 65535)

    def src(r, c):
        return int(frame[min(max(r, 0), rows - 1), c])

    def conv(sample, m):
        d = sample - m
        if d >= 9 and m <= 59999:
            return d
        if d < 9 and m <= 60000:
            return max(d, 0)
        return 65535

    for c in range(max(0, left - reach), min(rw - 1, right + reach) + 1):
        mu = mean_or_none(int(frame[r, c]) for r in range(um, um + n) if 0 <= r < rows)
        ml = mean_or_none(int(frame[r, c]) for r in range(lm, lm + n) if 0 <= r < rows)
        for r in range(ufirst, ulast + 1):
            put(r, c, conv(src(us + r - ufirst, c), mu))
        for r in range(lfirst, llast + 1):
            put(r, c, conv(src(ls + r - lfirst, c), ml))
        put(llast + 1, c, int(copy[min(max(llast - 1, 0), rows - 1), c]))
        if detail:
            if t < Q:
                put(lfirst + 1, c, int(copy[min(max(ulast, 0), rows - 1), c]))
            else:
                put(ulast, c, int(copy[min(max(lfirst + 1, 0), rows - 1), c]))
        put(0, c, ml)
        put(llast, c, ml)
    first = 1 if t < Q else R // 2 + 1
    return copy, first, h - 2 * V


def trimmed(*v):
    return (sum(v) - max(v) - min(v)) * 0.5


def render(a):
    rw, rows = a['rw'], a['rows']
    frame = np.fromfile(path(a['frame']), dtype=np.uint16).astype(np.int64)[:rows * rw].reshape(rows, rw)
    w = a['window']
    s = max(1, a['s'])
    detail = a['samp'] == 1
    t, h = a['tops'][w], a['heights'][w]
    left = a['lefts'][w]
    if not detail and left < a['g2']:
        left = a['g2'] - 1 if (a['g2'] - left) % 2 else a['g2']
    right = left + a['widths'][w] * s - 1
    rotation = a['rotation']
    W, H = a['width'], a['height']
    if rotation in (90, 270):
        W, H = H, W
    cols = min(a['widths'][w], W)
    defect = np.zeros(rw, dtype=bool)
    if a.get('defects', 'none') != 'none':
        for col in np.fromfile(path(a['defects']), dtype=np.int32):
            c = int(col) + a['offset']
            if 0 <= c < rw:
                defect[c] = True
    n = 0 if s < 10 else (s - 9) - ((s - 9) % 2)
    if (a['pattern'] & ~1) == 6:
        data, first, count = split_copy(frame, a, t, h, left, right, n + 4)
        even = odd = np.zeros(rw, dtype=np.int64)
    else:
        data, even, odd = references(frame, a)
        tops = a['tops'][:max(1, min(3, a['count']))]
        high = min(tops)
        if a['zones'] == 0:
            between = t - high
        else:
            between = sum(max(0, min(t, a['ze'][j]) - max(high, a['zs'][j])) for j in range(a['zones']))
        first = a['F'] + between
        count = a['R'] if a['count'] == 1 else h
    count = min(count, H)
    refs = np.where((np.arange(rows) % 2 == 0)[:, None], even[None, :], odd[None, :])
    rel = np.pad(data - refs, PAD, mode='edge')
    raw = np.pad(data, PAD, mode='edge')

    def S(y, x):
        return int(rel[y + PAD, x + PAD])

    def C(y, x):
        return int(raw[y + PAD, x + PAD]) >= CLIP

    def bad(x):
        return 0 <= x < rw and defect[x]

    out = np.zeros((a['height'], a['width'], 3))
    if count <= 0 or cols <= 0:
        return out
    flip = a['phase'] == 2
    for r in range(count):
        y = first + r
        rodd = (r % 2 == 1) != flip
        for i in range(cols):
            c = left + i * s
            codd = c % 2 == 1
            green_site = codd != rodd
            if s < 7:
                A, L, Rt, U, D = S(y, c), S(y, c - 1), S(y, c + 1), S(y - 1, c), S(y + 1, c)
                diag = [S(y - 1, c - 1), S(y - 1, c + 1), S(y + 1, c - 1), S(y + 1, c + 1)]
                hot = r >= 2 and r + 3 <= a['R'] and left + 2 <= c <= right - 2 and not bad(c - 2) and not bad(c + 2)
                inside = [x for x in (c - 2, c + 2) if left <= x <= right]
                if not green_site:
                    if bad(c):
                        o = np.mean([S(y, x) for x in inside]) if inside else A
                        g = (L + Rt) * 0.5
                        third = sum(diag) * 0.25
                    else:
                        o = A
                        if hot:
                            ar = int(raw[y + PAD, c + PAD])
                            nb = [(y, c - 2), (y, c + 2), (y - 2, c), (y + 2, c)]
                            if all(ar > int(raw[yy + PAD, xx + PAD]) for yy, xx in nb):
                                total = sum(S(yy, xx) for yy, xx in nb)
                                o = tdiv(A + total, 5) if not codd else tdiv(2 * A + total, 6)
                        if bad(c - 1):
                            g = (U + D + 2 * Rt) / 4
                            third = (diag[1] + diag[3]) / 2
                        elif bad(c + 1):
                            g = (U + D + 2 * L) / 4
                            third = (diag[0] + diag[2]) / 2
                        elif hot:
                            g = trimmed(L, Rt, U, D)
                            third = trimmed(*diag)
                        else:
                            g = (L + Rt + U + D) * 0.25
                            third = sum(diag) * 0.25
                        if not bad(c - 1) and not bad(c + 1):
                            if C(y, c):
                                o = 65535
                            if C(y, c - 1) or C(y, c + 1):
                                g = 65535
                            if any(C(yy, xx) for yy in (y - 1, y + 1) for xx in (c - 1, c + 1)):
                                third = 65535
                    px = (o, g, third) if not codd else (third, g, o)
                else:
                    if bad(c):
                        g = np.mean([S(y, x) for x in inside]) if inside else A
                        rc = (L + Rt) * 0.5
                        vals = [S(yy, x) for x in inside for yy in (y - 1, y + 1)]
                        oc = np.mean(vals) if vals else A
                    else:
                        g = tdiv(4 * A + sum(diag), 8)
                        rc = (L + Rt) * 0.5
                        oc = (U + D) * 0.5
                        if hot:
                            sl = S(y - 1, c - 2) + S(y + 1, c - 2)
                            sr = S(y - 1, c + 2) + S(y + 1, c + 2)
                            if sl < oc and sr < oc:
                                oc = (oc + sl + sr) / 3
                            su = S(y - 2, c - 1) + S(y - 2, c + 1)
                            sd = S(y + 2, c - 1) + S(y + 2, c + 1)
                            if su < rc and sd < rc:
                                rc = (rc + su + sd) / 3
                        if bad(c - 1):
                            rc, g = Rt, A
                        elif bad(c + 1):
                            rc, g = L, A
                        else:
                            if C(y, c):
                                g = 65535
                            if C(y, c - 1) or C(y, c + 1):
                                rc = 65535
                            if C(y - 1, c) or C(y + 1, c):
                                oc = 65535
                    px = (rc, g, oc) if not rodd else (oc, g, rc)
            else:
                wgt = 1.0 / (n + 1)
                e1 = e2 = e3 = 0.0
                for k in range(-n, n + 1, 2):
                    x = c + k
                    med = float(np.median([S(y, x - 2), S(y, x), S(y, x + 2)]))
                    rowt = trimmed(S(y, x - 1), S(y, x + 1), S(y, x - 3), S(y, x + 3))
                    dg = trimmed(S(y - 1, x - 1), S(y - 1, x + 1), S(y + 1, x - 1), S(y + 1, x + 1))
                    up = float(np.median([S(y - 1, x - 2), S(y - 1, x), S(y - 1, x + 2)]))
                    dn = float(np.median([S(y + 1, x - 2), S(y + 1, x), S(y + 1, x + 2)]))
                    if not green_site:
                        e1 += med
                        e2 += rowt + up + dn
                        e3 += dg
                    else:
                        e1 += med + dg
                        e2 += rowt
                        e3 += up + dn
                if not green_site:
                    o, g, third = e1 * wgt, e2 / 3 * wgt, e3 * wgt
                    px = (o, g, third) if not codd else (third, g, o)
                else:
                    g, rc, oc = e1 * 0.5 * wgt, e2 * wgt, e3 * 0.5 * wgt
                    px = (rc, g, oc) if not rodd else (oc, g, rc)
            if rotation == 90:
                ox, oy = H - 1 - r, i
            elif rotation == 180:
                ox, oy = W - 1 - i, H - 1 - r
            elif rotation == 270:
                ox, oy = r, W - 1 - i
            else:
                ox, oy = i, r
            out[oy, ox] = px
    return out


def tone(a):
    width, height = a['width'], a['height']
    img = np.fromfile(path(a['in']), dtype=np.float32).astype(np.float64).reshape(height, width, 3)
    table = np.fromfile(path(a['table']), dtype=np.uint16)
    b = a['border']
    inner = img[b:height - b, b:width - b].reshape(-1, 3)
    mx = np.zeros(3)
    if inner.size:
        mx = np.maximum(mx, inner.max(axis=0))
    lo = mx.min()
    if 0 < lo < 30000:
        mx = mx * (30000 / lo)
    matrix = np.array(a['matrix'], dtype=np.float64).reshape(3, 3) / 1e6
    if a['wb'] == 1:
        px, py = a['wbx'], a['wby']
        pick = None
        for y in range(py - 1, py + 2):
            for x in range(px - 1, px + 2):
                if 0 <= x < width and 0 <= y < height:
                    pick = img[y, x]
        if pick is not None and (pick > 0).all():
            matrix = np.array([[1.6, -0.2, -0.4], [-0.1, 1.2, -0.1], [-0.2, -0.4, 1.6]])
            matrix = matrix / (pick / (pick.sum() / 3))[None, :]
    stored = matrix.copy()
    k = (matrix @ mx).max()
    m = matrix / k if k > 0 else matrix
    v = np.clip(img @ m.T, 0, 1)
    idx = np.floor(v * 65535).astype(np.int64)
    return table[idx] / 65535.0, stored


for line in open(path('manifest.txt')):
    parts = line.split()
    if not parts:
        continue
    op, name = parts[0], parts[1]
    a = {}
    for item in parts[2:]:
        k, v = item.split('=', 1)
        a[k] = v if k in ('in', 'frame', 'table', 'defects') else ints(v)
    if op == 'reorder':
        reorder(a).astype(np.uint16).tofile(path(name + '.out'))
    elif op == 'render':
        render(a).astype(np.float64).tofile(path(name + '.rgb'))
    elif op == 'tone':
        out, stored = tone(a)
        out.astype(np.float64).tofile(path(name + '.rgb'))
        stored.astype(np.float64).tofile(path(name + '.matrix'))
