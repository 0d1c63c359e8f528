# An independent model of the software readout correction of four-output backs, of its dark
# analysis and of the quadrant seam matching and unsigned-sample stages, written from their
# descriptions with numpy (system python3).
#
# Usage: ReadoutCorrectionModel.py FOLDER. FOLDER/manifest.txt holds one line per item:
#   cal NAME key=value ...        a correction object's header values (and table files)
#   OP NAME cal=CAL key=value ... an operation; its results go to FOLDER/NAME.<kind>
# A value with commas is a list; a value naming a file in FOLDER is read by the operation.
import math
import os
import sys

import numpy as np

folder = sys.argv[1]


def path(name):
    return os.path.join(folder, name)


def load(name, dtype):
    return np.fromfile(path(name), dtype=dtype)


def save(name, kind, values, dtype):
    np.asarray(values).astype(dtype).tofile(path(name + '.' + kind))


def parse(text):
    items = {}
    for field in text:
        key, value = field.split('=', 1)
        if ',' in value:
            items[key] = [float(v) if '.' in v or 'e' in v else int(v) for v in value.split(',') if v]
        else:
            try:
                items[key] = int(value)
            except ValueError:
                try:
                    items[key] = float(value)
                except ValueError:
                    items[key] = value
    return items


def wrap32(x):
    return ((np.asarray(x, dtype=np.int64) + (1 << 31)) % (1 << 32)) - (1 << 31)


def limit(x):
    return np.clip(x, -16384, 32767)


def round_half_away(x):
    a = abs(x)
    f = math.floor(a)
    n = f + (1 if a - f >= 0.5 else 0)
    return int(n if x >= 0 else -n)


class Calibration:
    def __init__(self, v):
        self.v = v
        g = lambda key, default=0: v.get(key, default)
        self.fW, self.fH = g('fW'), g('fH')
        self.RW, self.RH, self.SC, self.SR = g('RW'), g('RH'), g('SC'), g('SR')
        self.left, self.top, self.right, self.bottom = g('left'), g('top'), g('right'), g('bottom')
        self.leftEnd, self.rightStart = g('leftEnd'), g('rightStart')
        self.bottomStart, self.topEnd = g('bottomStart'), g('topEnd')
        self.coef = list(g('coef', [0] * 16))
        self.ramp = list(g('ramp', [0] * 8))
        self.shift = g('shift')
        self.crosstalk = g('crosstalk')
        self.flags = g('flags', 0x5FE)
        self.lin = load(v['lin'], np.int16).astype(np.int64) if 'lin' in v else None
        self.linshift = g('linshift')
        frame = self.fW * self.fH
        self.gain = load(v['gain'], np.uint16).astype(np.int64) if 'gain' in v else np.full(frame, 32768, np.int64)
        self.coeft = load(v['coeft'], np.int16).astype(np.int64) if 'coeft' in v else np.zeros(frame, np.int64)
        self.dark = load(v['dark'], np.int16).astype(np.int64) if 'dark' in v else np.zeros(frame, np.int64)
        self.pairs = load(v['pairs'], np.int32).astype(np.int64) if 'pairs' in v else None


# ---- readout correction ----------------------------------------------------------------------

def channels(cal, runs, start):
    """Channel correction of runs (rows x n raw samples), each run on its own; results in sample order."""
    c = np.asarray(runs, dtype=np.int64)
    if c.ndim == 1:
        c = c[None, :]
    n = c.shape[1]
    i = np.arange(n)
    k = i % 4
    pos = start + i
    if cal.lin is not None:
        e = ((c >> 8) & 0xFC) | (c & 3)
        s, o = cal.lin[2 * e], cal.lin[2 * e + 1]
        v = ((((c >> 1) & 0x1FE) * s) >> cal.linshift) + o
    else:
        v = c.copy()
    previous = np.zeros_like(v)
    previous[:, 4:] = np.where(c[:, :-4] >= 0xFFFC, 32767, v[:, :-4])
    p = 2 * previous
    coef = np.array(cal.coef, dtype=np.int64)
    a, b, cc, d = coef[4 * k] * 4096, coef[4 * k + 1], coef[4 * k + 2] * 4096, coef[4 * k + 3]
    level = wrap32(b * p + a) >> 12
    ramp = wrap32(d * p + cc) >> 12
    shift = min(max(cal.shift, 0), 31)
    correction = wrap32(level + (wrap32(ramp * (pos >> 2)) >> 12)) >> shift
    result = limit(v - correction)
    result[c >= 0xFFFC] = -32767
    return result


def rearrange(cal, w, h, raw):
    """The image-order working frame of a readout-order frame, channel-corrected."""
    temp = np.zeros((h, w), dtype=np.int32)
    pairs = raw[: (h // 2) * 2 * w].reshape(h // 2, 2 * w)
    H = cal.RH
    for first in range(0, h // 2, 256):
        i = np.arange(first, min(first + 256, h // 2))
        tops = np.where(i < H // 2, i, H // 2 + i)
        bottoms = np.where(i < H // 2, H - 1 - i, H // 2 + h - 1 - i)
        chunk = pairs[i].astype(np.int64)

        def place(result, left, right):
            for k, rows, fromLeft in ((0, tops, True), (1, tops, False), (2, bottoms, True), (3, bottoms, False)):
                out = result[:, k::4]
                j = np.arange(out.shape[1])
                columns = left + j if fromLeft else right - j
                temp[rows[:, None], columns[None, :]] = out

        place(channels(cal, chunk[:, : 2 * cal.RW], 0), 0, cal.RW - 1)
        if w > cal.RW:
            place(channels(cal, chunk[:, 2 * cal.RW:], 2 * cal.RW), cal.RW, w - 1)
    return temp.astype(np.int64) if h * w < 4000000 else temp


def line_from_points(points):
    """The straight line of the running sums, summed in order."""
    n = len(points)
    sx = sy = sxy = sxx = 0.0
    for x, y in points:
        sx += x
        sy += y
        sxy += x * y
        sxx += x * x
    if n == 0:
        return 0.0, 0.0
    slope = 0.0
    if n > 1:
        d = sxx - sx * sx / n
        if d != 0:
            slope = (sxy - sx * sy / n) / d
    return slope, (sy - slope * sx) / n


def fit_levels(cal, temp, want_noise):
    h, w = temp.shape
    G = cal.leftEnd - cal.left - 4
    middle = (cal.RH + h) // 2
    slopes, intercepts, means, noise, fits = [0.0] * 4, [0.0] * 4, [0.0] * 4, [0.0] * 4, [None] * 4
    xs = np.arange(cal.top, cal.SR)
    for o in range(4):
        right = o & 1
        rows = xs if o < 2 else cal.bottom - 1 - (xs - cal.top)
        c0 = cal.rightStart + 1 if right else cal.left
        n0 = cal.rightStart + 4 if right else cal.left
        points = []
        if G > 0:
            band = temp[rows][:, c0: c0 + G + 4]
            windows = np.lib.stride_tricks.sliding_window_view(band, 5, axis=1)
            valid = ~(windows < -16384).any(axis=2)
            second = np.sort(windows, axis=2)[:, :, 1]
            for x, vals, ok in zip(xs, second, valid):
                if ok.any():
                    points.append((float(x), float(vals[ok].sum()) / int(ok.sum())))
        slopes[o], intercepts[o] = line_from_points(points)
        fits[o] = np.polyfit([p[0] for p in points], [p[1] for p in points], 1) if len(points) > 1 else None
        r0, r1 = (cal.RH + 1, middle - 2) if o < 2 else (middle + 1, h - 2)
        cs, ce = (cal.SC, cal.right - 1) if right else (cal.left, cal.SC - 1)
        block = temp[max(r0, 0): r1 + 1, max(cs, 0): ce + 1]
        means[o] = float(block.sum()) / block.size if block.size else 0.0
        if want_noise and G > 0:
            samples = temp[rows][:, n0: n0 + G].astype(np.float64)
            d = samples - (xs[:, None] * slopes[o] + intercepts[o])
            s1 = math.sqrt(np.mean(d * d))
            kept = d[np.abs(d) <= 3 * s1]
            if kept.size:
                noise[o] = math.sqrt(np.mean(kept * kept))
    return slopes, intercepts, means, noise, fits


def pixels(cal, t, offsets, factor, column, row):
    t = np.asarray(t, dtype=np.int64)
    n = len(t)
    at = row * cal.fW + column + np.arange(n)
    off = np.array(offsets, dtype=np.int64)[np.arange(n) % 8]
    value = (((t - off - cal.dark[at]) * cal.gain[at]) >> 15) - ((cal.coeft[at] * factor) >> 4)
    return np.where(t < -16384, t, limit(value))


def decode(t):
    bits = t & 0xFFFF
    return np.where(bits & 0x2000, 0, np.where(bits & 7, 32767, t))


def dark_pixels(cal, t, offsets, column, dark_row):
    t = np.asarray(t, dtype=np.int64)
    n = len(t)
    off = np.array(offsets, dtype=np.int64)[np.arange(n) % 8]
    b = t - off
    if dark_row >= 0:
        b = b - cal.dark[dark_row * cal.fW + column + np.arange(n)]
    return np.where(t < -16384, decode(t), limit(b))


def coefficient_term(cal, count, factor, column, row):
    at = row * cal.fW + column + np.arange(count)
    return limit((-(cal.coeft[at] * factor)) >> 4)


def row_offsets(o):
    total, out = 0.0, []
    for _ in range(8):
        total += o
        n = round_half_away(total)
        out.append(n)
        total -= n
    return out


def block_grid(cal, temp, b=30):
    h, w = temp.shape
    columns = 2 * ((cal.SC - cal.left) // b)
    rows = 2 * ((cal.SR - cal.top) // b)
    if columns <= 0 or rows <= 0:
        return None
    x0, y0 = cal.SC - columns * b // 2, cal.SR - rows * b // 2
    if x0 < 0 or y0 < 0 or x0 + columns * b > w or y0 + rows * b > h:
        return None
    grid = np.zeros((rows, columns), dtype=np.int64)
    for gy in range(rows):
        for gx in range(columns):
            total, count = 0, 0
            for r in range(y0 + gy * b + 1, y0 + (gy + 1) * b - 1):
                for c in range(x0 + gx * b + 2, x0 + (gx + 1) * b - 2):
                    n = temp[r - 1: r + 2, c - 2: c + 3]
                    if (n < -16384).any():
                        continue
                    total += int(np.median(np.median(n, axis=0)))
                    count += 1
            if count == 0:
                return None
            grid[gy, gx] = int(total / count) if total >= 0 else -int(-total / count)
    return grid, x0, y0


def interpolate(cal, black, grid, x0, y0, b=30):
    rows, columns = grid.shape
    n = columns // 2
    store = lambda v: int(math.trunc(v + 32767.5)) - 32767
    for i in range(cal.RH):
        f = int((i - y0 - 15) / b)
        m = int((i - y0 + 15) / b)
        t = (4 * b + i - y0 - 15) % b
        if f < 0:
            hh = 0
        elif i >= cal.SR and f < rows // 2:
            hh = rows // 2
        else:
            hh = min(f, rows - 1)
        if m < 0:
            l = 0
        elif i < cal.SR and m >= rows // 2:
            l = rows // 2 - 1
        else:
            l = min(m, rows - 1)
        V = [float(grid[hh, k]) + float(grid[l, k] - grid[hh, k]) * t / b for k in range(columns)]
        row = []
        row += [V[0]] * (x0 + 15)
        for k in range(1, n):
            row += [V[k - 1] + (V[k] - V[k - 1]) * j / b for j in range(b)]
        row += [V[n - 1]] * (cal.SC - len(row))
        row = row[: cal.SC]
        right = [V[n]] * 15
        for k in range(n + 1, columns):
            right += [V[k - 1] + (V[k] - V[k - 1]) * j / b for j in range(b)]
        right += [V[columns - 1]] * (cal.RW - cal.SC - len(right))
        right = right[: cal.RW - cal.SC]
        black[i, : cal.RW] = [store(v) for v in row + right]


def fpga(cal, w, h, raw, exposure, with_output, want_noise):
    temp = rearrange(cal, w, h, raw)
    slopes, intercepts, means, noise, fits = fit_levels(cal, temp, want_noise)
    output = np.zeros((cal.fH, cal.fW), dtype=np.int32)
    for r in range(cal.fH):
        top = r < cal.SR
        d = r if top else cal.RH - 1 - r
        for half in range(2):
            q = (0 if top else 2) + half
            c0 = half * cal.SC
            offsets = row_offsets(intercepts[q] + slopes[q] * d)
            line = temp[r, c0: c0 + cal.SC]
            if with_output:
                factor = int(means[q] * exposure + 0.5)
                output[r, c0: c0 + cal.SC] = pixels(cal, line, offsets, factor, c0, r)
            else:
                temp[r, c0: c0 + cal.SC] = dark_pixels(cal, line, offsets, c0, r if exposure > 0.25 else -1)
    dark = cal.dark.reshape(cal.fH, cal.fW).copy()
    if not with_output and exposure <= 0.25:
        built = block_grid(cal, temp)
        if built is not None:
            interpolate(cal, dark, *built)
    return output, temp, dark, slopes, intercepts, means, noise, fits


def forward(cal, w, h, seed):
    """A readout frame whose correction gives back a scene: per-output offsets, slopes and
    position ramps, a dark line per quadrant in the reference columns, a pixel gain table."""
    rng = np.random.default_rng(seed)
    waves = np.cos(np.arange(cal.fH) / 11.0)[:, None] * np.sin(np.arange(cal.fW) / 7.0)[None, :]
    scene = (3000 + 8000 * (1 + waves)).astype(np.int32) + rng.integers(0, 50, waves.shape, dtype=np.int32)
    del waves
    reference = np.zeros(cal.fW, dtype=bool)
    reference[cal.left: cal.leftEnd + 1] = True
    reference[cal.rightStart: cal.right + 1] = True
    scene[:, reference] = 0
    gain = rng.integers(30000, 35000, cal.fW * cal.fH).astype(np.int64)
    lines = [(40.0, 0.05), (55.0, -0.03), (35.0, 0.02), (60.0, 0.0)]
    r = np.arange(h)
    d = np.where(r < cal.SR, r, cal.RH - 1 - r).astype(np.float64)
    right = np.arange(w) >= cal.SC
    level = np.zeros((h, w), dtype=np.float64)
    for q in range(4):
        rows = (r < cal.SR) if q < 2 else (r >= cal.SR)
        columns = right if q & 1 else ~right
        level[np.ix_(rows, columns)] = (lines[q][0] + lines[q][1] * d[rows])[:, None]
    # The image adds the scene through the gain, half a step up so that the correction's
    # truncation rounds; the reference columns hold the dark line alone.
    g = gain.reshape(cal.fH, cal.fW).astype(np.float64)
    image = np.where(reference[None, :], 0.0, (scene + 0.5) * 32768.0 / g)
    level[: cal.fH, : cal.fW] += image
    temp = np.sign(level) * np.floor(np.abs(level) + 0.5)
    # Undo the channel correction output by output, sample by sample.
    raw = np.zeros(w * h, dtype=np.uint16)
    pairs = raw[: (h // 2) * 2 * w].reshape(h // 2, 2 * w)
    i = np.arange(h // 2)
    H = cal.RH
    tops = np.where(i < H // 2, i, H // 2 + i)
    bottoms = np.where(i < H // 2, H - 1 - i, H // 2 + h - 1 - i)
    coef = np.array(cal.coef, dtype=np.int64)
    shift = min(max(cal.shift, 0), 31)
    for start, count, left, right in ((0, 2 * cal.RW, 0, cal.RW - 1), (2 * cal.RW, 2 * (w - cal.RW), cal.RW, w - 1)):
        previous = np.zeros((h // 2, 4), dtype=np.int64)
        for s in range(count):
            k, j = s % 4, s // 4
            rows = tops if k < 2 else bottoms
            column = left + j if k % 2 == 0 else right - j
            p = 2 * previous[:, k]
            level = wrap32(coef[4 * k + 1] * p + coef[4 * k] * 4096) >> 12
            ramp = wrap32(coef[4 * k + 3] * p + coef[4 * k + 2] * 4096) >> 12
            correction = wrap32(level + (wrap32(ramp * ((start + s) >> 2)) >> 12)) >> shift
            v = np.clip(temp[rows, column].astype(np.int64) + correction, 0, 0xFFFB)
            pairs[:, start + s] = v
            previous[:, k] = v
    return raw, scene, gain


# ---- seams and unsigned stages ---------------------------------------------------------------

def median5(values):
    return int(np.sort(values)[2])


def seams(cal, frame, force):
    f = frame.astype(np.int64).copy()
    H, W = f.shape
    S, R = cal.SC, cal.SR
    A, B = [[0.0, 0] for _ in range(4)], [[0.0, 0] for _ in range(4)]

    def bucket(target, r0, r1, c0, c1, columns_ok):
        if r1 < r0 or c1 < c0:
            return
        rows = f[r0: r1 + 1]
        medians = np.sort(np.lib.stride_tricks.sliding_window_view(rows[:, c0 - 2: c1 + 3], 5, axis=1), axis=2)[:, :, 2]
        counted = (rows[:, c0: c1 + 1] >= -16384) & columns_ok[None, :]
        target[0] += int(medians[counted].sum())
        target[1] += int(counted.sum())

    for band in range(2):
        r0 = max(cal.top if band == 0 else cal.bottomStart - 1, 0)
        r1 = min(cal.topEnd if band == 0 else cal.bottom - 1, H - 1)
        mask = cal.bottomStart if band == 0 else cal.topEnd - 1
        for side in range(2):
            c0 = max(S - 1000 if side == 0 else S + 1, 2)
            c1 = min(S - 2 if side == 0 else S + 999, W - 3)
            if c1 < c0:
                continue
            m = np.lib.stride_tricks.sliding_window_view(f[mask, c0 - 1: c1 + 2], 3)
            columns_ok = ((m >= -16384) & (m <= 24999)).all(axis=1)
            bucket(A[2 * band + side], r0, r1, c0, c1, columns_ok)
    for band in range(2):
        r0 = max(R - 1000 if band == 0 else R, 0)
        r1 = min(R - 1 if band == 0 else R + 999, H - 1)
        for side in range(2):
            c0 = max(cal.left + 2 if side == 0 else cal.rightStart + 2, 2)
            c1 = min(cal.leftEnd - 3 if side == 0 else cal.right - 3, W - 3)
            if c1 >= c0:
                bucket(B[2 * band + side], r0, r1, c0, c1, np.ones(c1 - c0 + 1, dtype=bool))
    if any(n < 1000 for _, n in A + B):
        return f
    a = [s / n for s, n in A]
    b = [s / n for s, n in B]
    if force and (abs(a[0] - a[1]) >= 2 or abs(a[2] - a[3]) >= 2):
        kind = 1
    elif abs(a[0] - a[1]) >= 2 or abs(a[2] - a[3]) >= 2 or abs(b[0] - b[2]) >= 2 or abs(b[1] - b[3]) >= 2:
        kind = 2
    else:
        return f
    columns = [(cal.left, S - 1), (S, cal.right - 1)]
    rows = [(cal.top, R - 1), (R, cal.bottom - 1)]

    def steps(first, last, start, step):
        # The error-diffused offsets of one row segment: the same for every row with these values.
        acc, out = 0.0, []
        for c in range(first, last + 1):
            acc += start + step * (c - first)
            n = round_half_away(acc)
            out.append(n)
            acc -= n
        return np.array(out, dtype=np.int64)

    def apply(r0, r1, first, last, n):
        block = f[r0: r1 + 1, first: last + 1]
        change = (block >= -16384) & (n[None, :] != 0)
        f[r0: r1 + 1, first: last + 1] = np.where(change, np.clip(block - n[None, :], -16384, 32767), block)

    for j in range(2):
        nrows = rows[j][1] - rows[j][0] + 1
        for side in range(2):
            first, last = columns[side]
            ncols = last - first + 1
            if kind == 1:
                if side == 0:
                    start, end = (b[2 * j] - b[2 * (1 - j)]) / 2, (a[2 * j] - a[2 * j + 1]) / 2
                else:
                    start, end = -(a[2 * j] - a[2 * j + 1]) / 2, (b[2 * j + 1] - b[2 * (1 - j) + 1]) / 2
                step = (end - start) / ncols
                apply(rows[j][0], rows[j][1], first, last, steps(first, last, start, step))
            else:
                q, other, across = 2 * j + side, 2 * j + 1 - side, 2 * (1 - j) + side
                if j == 0:
                    start, end = (a[q] - a[other]) / 2, (b[q] - b[across]) / 2
                else:
                    start, end = (b[q] - b[across]) / 2, (a[q] - a[other]) / 2
                step = (end - start) / nrows
                for k in range(nrows):
                    r = rows[j][0] + k
                    apply(r, r, first, last, steps(first, last, start + step * k, 0.0))
    return f


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def half_row(cal, inp, stride, r, offset, d, e, errors, errin, coefs, gains, with_log):
    out = np.zeros(len(inp), dtype=np.int64)
    errors = errors.astype(np.int64).copy()
    t1, s1, t2, s2 = cal.coef[0], cal.coef[1], cal.coef[2], cal.coef[3]
    j = 4 * (r // 2) + r % 2
    ramp, second, previous = cal.ramp[j], 0, 0
    log = []
    stages = cal.flags
    for i in range(cal.fW // 2):
        k = i * stride
        v = int(inp[k])
        if v > 65531:
            out[k] = 65535
            previous = 65535
        else:
            if stages & 0x2:
                v -= 200
            if stages & 0x8:
                c = ramp >> 16
                if s1 > 0 and previous > t1:
                    c += ((previous - t1) * s1) >> 16
                if s2 > 0 and previous > t2:
                    c += ((second >> 16) * (previous - t2)) >> 16
                before = v
                v += (c * previous) >> cal.crosstalk
                previous = before
            if stages & 0x10:
                v -= offset
            if stages & 0x40:
                E = ((int(errors[k]) + int(errin[2 * stride * i]) + 32768) % 65536) - 32768
                v -= tdiv(E, 16)
                errors[k] = E - 16 * tdiv(E, 16)
            if stages & 0x20:
                t = math.trunc((int(coefs[2 * stride * i]) * 256.0 + int(coefs[2 * stride * i + 1]) * e) * d) >> 16
                v -= t
                if with_log and (t <= -100 or t >= 100):
                    log += [i, t]
            if stages & 0x80:
                v = (v * int(gains[k])) >> 15
            out[k] = 0 if v < 0 else 65534 if v >= 65535 else v
        ramp += cal.ramp[j | 2]
        second += s2
    return out, errors, [len(log) // 2] + log


WEIGHTS = [[1, -1, 1, -1, 1], [-1, 0, 2, 0, -1], [1, 2, 0, 2, 1], [-1, 0, 2, 0, -1], [1, -1, 1, -1, 1]]
NEIGHBOURS = [(-2, -2), (-2, 0), (-2, 2), (0, -2), (0, 2), (2, -2), (2, 0), (2, 2)]


def repair_unsigned(frame, row, entry):
    f = frame.astype(np.int64).copy()
    H, W = f.shape
    for k in range(entry[1]):
        c, flags = entry[2 + 2 * k], entry[3 + 2 * k]
        total = count = 0
        if flags & 0x400 and row >= 2 and row + 2 < H and c >= 2 and c + 2 < W:
            total = int((f[row - 2: row + 3, c - 2: c + 3] * np.array(WEIGHTS)).sum())
            count = 8
        else:
            for bit, (dr, dc) in enumerate(NEIGHBOURS):
                if flags >> bit & 1 and 0 <= row + dr < H and 0 <= c + dc < W:
                    total += int(f[row + dr, c + dc])
                    count += 1
        if count:
            f[row, c] = 0 if total < 0 else 65535 if total > count * 65535 else total // count
        elif c >= 2:
            f[row, c] = f[row, c - 2]
    return f


def measure(cal, frame, stride, h):
    f = frame.astype(np.int64).reshape(h, stride)
    out = []
    result = {'intercept': [], 'slope': [], 'level': [], 'rms': []}
    for q in range(4):
        top, right = q < 2, q & 1
        r0, r1 = (cal.RH + 1, (h + cal.RH) // 2 - 2) if top else ((h + cal.RH) // 2 + 1, h - 2)
        c0, c1 = (cal.SC + 1, cal.right - 2) if right else (cal.left + 1, cal.SC - 2)
        block = f[r0: r1 + 1, c0 - 1: c1 + 2]
        med = np.median(np.lib.stride_tricks.sliding_window_view(block, 3, axis=1), axis=2)
        level = med.mean() - 200 if med.size else 0.0
        r0, r1 = (cal.top + 1, cal.SR - 2) if top else (cal.SR + 1, cal.bottom - 2)
        c0, c1 = (cal.rightStart + 3, cal.right - 3) if right else (cal.left + 2, cal.leftEnd - 4)
        block = f[r0: r1 + 1, c0 - 2: c1 + 3]
        second = np.sort(np.lib.stride_tricks.sliding_window_view(block, 5, axis=1), axis=2)[:, :, 1]
        ys = second.mean(axis=1) - 200
        xs = np.arange(r0, r1 + 1)
        slope, intercept = np.polyfit(xs, ys, 1)
        c0, c1 = (cal.rightStart + 1, cal.right - 1) if right else (cal.left, cal.leftEnd - 2)
        residual = f[r0: r1 + 1, c0: c1 + 1] - (xs[:, None] * slope + intercept)
        rms = math.sqrt(np.mean(residual ** 2))
        result['intercept'].append(intercept)
        result['slope'].append(slope)
        result['level'].append(level)
        result['rms'].append(rms)
    return result['intercept'] + result['slope'] + result['level'] + result['rms']


def fix_low(frame, stride, positions, threshold):
    f = frame.astype(np.int64).copy().reshape(-1, stride)
    for r, c in positions:
        n = [f[r + dr, c + dc] for dr, dc in NEIGHBOURS]
        m = min(n)
        p = f[r, c]
        if p < m and p - threshold >= m:
            f[r, c] = sum(n) >> 3
    return f


# ---- the manifest ----------------------------------------------------------------------------

calibrations = {}
for line in open(path('manifest.txt')):
    fields = line.split()
    if not fields:
        continue
    op, name, v = fields[0], fields[1], parse(fields[2:])
    if op == 'cal':
        calibrations[name] = v
        continue
    cal = Calibration(calibrations[v['cal']]) if 'cal' in v else None
    if op == 'channels':
        result = channels(cal, load(v['input'], np.uint16), v['start'])[0]
        save(name, 'out', np.concatenate([result[k::4] for k in range(4)]), '<i2')
    elif op == 'pixels':
        save(name, 'out', pixels(cal, load(v['input'], np.int16), v['offsets'], v['factor'], v['column'], v['row']), '<i2')
    elif op == 'darkpixels':
        save(name, 'out', dark_pixels(cal, load(v['input'], np.int16), v['offsets'], v['column'], v['darkrow']), '<i2')
    elif op == 'coefterm':
        save(name, 'out', coefficient_term(cal, v['count'], v['factor'], v['column'], v['row']), '<i2')
    elif op == 'forward':
        raw, scene, gain = forward(cal, v['w'], v['h'], v['seed'])
        save(name, 'raw', raw, '<u2')
        save(name, 'scene', scene, '<i2')
        save(name, 'gain', gain, '<u2')
    elif op == 'reference':
        # The reference frames of the readout test: the input, and the expected rows 32 to 6763
        # of the output in rows of 9216 samples.
        w, h = 9216, 7170
        raw, scene, gain = forward(cal, w, h, v['seed'])
        del scene
        cal.gain = gain
        output = fpga(cal, w, h, raw, 0.008, True, False)[0]
        raw.tofile(path('ref.raw'))
        expected = np.zeros((6732, w), dtype=np.uint16)
        expected[:, :9044] = output[32: 32 + 6732, :9044].astype(np.int16).view(np.uint16)
        expected.tofile(path('LB4.RAW'))
        gain.astype('<u2').tofile(path('gain.bin'))
    elif op == 'fpga':
        raw = load(v['input'], np.uint16) if 'input' in v else np.fromfile(path(v['raw']), dtype=np.uint16)
        output, temp, dark, slopes, intercepts, means, noise, fits = fpga(
            cal, v['w'], v['h'], raw, v['exposure'], v['output'] == 1, v['noise'] == 1)
        save(name, 'out', output, '<i2')
        save(name, 'temp', temp, '<i2')
        save(name, 'dark', dark, '<i2')
        polyfit = [f[0] if f is not None else 0.0 for f in fits] + [f[1] if f is not None else 0.0 for f in fits]
        save(name, 'fit', slopes + intercepts + means + noise + polyfit, '<f8')
    elif op == 'seams':
        frame = load(v['input'], np.int16).reshape(v['h'], v['w'])
        save(name, 'out', seams(cal, frame, v['force'] == 1), '<i2')
    elif op == 'halfrow':
        size = v['size']
        zeros = np.zeros(4 * size, dtype=np.int64)
        get = lambda key, dtype: load(v[key], dtype).astype(np.int64) if key in v else zeros
        out, errors, log = half_row(cal, load(v['input'], np.uint16), v['stride'], v['channel'], v['offset'],
                                    float(v['d']), float(v['e']), get('errors', np.int16), get('errin', np.int16),
                                    get('coefs', np.int16), get('gains', np.uint16), True)
        save(name, 'out', out, '<u2')
        save(name, 'errors', errors, '<i2')
        save(name, 'log', log, '<i2')
    elif op == 'repairu':
        frame = load(v['input'], np.uint16).reshape(v['h'], v['w'])
        save(name, 'out', repair_unsigned(frame, v['row'], v['entry']), '<u2')
    elif op == 'measure':
        save(name, 'out', measure(cal, load(v['input'], np.uint16), v['stride'], v['h']), '<f8')
    elif op == 'fixlow':
        positions = list(zip(v['rows'], v['columns'])) if isinstance(v['rows'], list) else [(v['rows'], v['columns'])]
        save(name, 'out', fix_low(load(v['input'], np.uint16), v['stride'], positions, v['threshold']), '<u2')
    else:
        raise SystemExit('unknown operation ' + op)
