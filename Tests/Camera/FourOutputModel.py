#!/usr/bin/env python3
"""Reference model of the import correction of four-output backs, written from their description
and independent of the engine: a single frame (internal signed form) and its calibration block
in, the output frame and the four quadrant noise values out.

usage: FourOutputModel.py block frame width height b0 b1 b2 b3 seconds output noise [norows] [black=path]

With "norows" the row correction list is left out, as an import that has not loaded it does.
With "black=path" the frame is the first of a pair and the file its black frame: both are
corrected, the black frame's noise sets the thresholds of its subtraction, and the noise values
are those of the output read again as signed samples.
"""
import math
import struct
import sys

import numpy as np


def main():
    block = open(sys.argv[1], 'rb').read()
    w, h = int(sys.argv[3]), int(sys.argv[4])
    frame = np.fromfile(sys.argv[2], dtype='<i2').astype(np.int64).reshape(h, w)
    blacks = [float(v) for v in sys.argv[5:9]]
    t = float(sys.argv[9])
    options = sys.argv[12:]
    no_rows = 'norows' in options
    black_path = next((o[6:] for o in options if o.startswith('black=')), None)

    def u16(o): return struct.unpack_from('<H', block, o)[0]
    def s16(o): return struct.unpack_from('<h', block, o)[0]
    def s32(o): return struct.unpack_from('<i', block, o)[0]

    width, height = u16(44), u16(46)
    crop_left, crop_top, sensor_left, sensor_top = u16(48), u16(50), u16(58), u16(60)
    split_col_s, split_row_s = u16(252), u16(254)
    ref_left, ref_top, ref_right, ref_bottom = u16(256), u16(258), u16(260), u16(262)
    ref_left_end, ref_right_start = u16(264), u16(268)
    col = lambda c: c - sensor_left + crop_left
    row = lambda r: r - sensor_top + crop_top
    split_col, split_row = col(split_col_s), row(split_row_s)

    def is_code(v): return v < -16384

    def measure(frame):
        noise = [0.0] * 4
        for q in range(4):
            left, top = q % 2 == 0, q < 2
            c0 = col(ref_left if left else ref_right_start + 1)
            c1 = col(ref_left_end - 2 if left else ref_right - 1)
            r0 = row(ref_top if top else split_row_s)
            r1 = row(split_row_s - 1 if top else ref_bottom - 1)
            region = frame[max(r0, 0):min(r1, h - 1) + 1, max(c0, 0):min(c1, w - 1) + 1]
            hist = np.bincount((region.ravel() + 32768), minlength=65536)
            count = lambda v: int(hist[v + 32768])
            # balance point: d compares the samples at and above hi with those at and below lo
            d = count(32767) - count(-32768)
            lo, hi = -32768, 32767
            while hi > lo:
                if d >= 0:
                    lo += 1
                    d -= count(lo)
                else:
                    hi -= 1
                    d += count(hi)
            target = region.size * 80 // 100
            n, low, high, below = count(lo), lo, lo, True
            while n < target and (low > -32768 or high < 32767):
                if below and low > -32768:
                    low -= 1
                    n += count(low)
                elif not below and high < 32767:
                    high += 1
                    n += count(high)
                below = not below
            inside = region[(region >= low - 1) & (region <= high + 1)]
            if inside.size == 0:
                break
            noise[q] = math.sqrt(float(np.sum(inside * inside)) / inside.size)

        return noise

    def correct(f):

        def limit(x):
            if x != x:
                return None
            if x <= -16384:
                return -16384
            if x > 32767:
                return 32767
            return int(math.trunc(x))

        # Row correction items.
        list_offset = s32(228)
        if list_offset and not no_rows:
            data, size = s32(list_offset + 4), s32(list_offset + 8)
            words = [s16(data + 2 * i) for i in range(size // 2)] if u16(list_offset) == 2 else []
            at = 0
            for a in range(min(height, h)):
                if at + 2 > len(words) or words[at] < 2 or at + words[at] > len(words):
                    break
                length, n = words[at], words[at + 1]
                pair = blacks[0:2] if a < split_row else blacks[2:4]
                items, i = words[at + 2:at + length], 0
                for _ in range(n):
                    if i + 2 > len(items):
                        break
                    c, typ = items[i], items[i + 1]
                    size_of = {2: 2, 3: 4, 4: 2, 5: 0}.get(typ)
                    if size_of is None or i + 2 + size_of > len(items):
                        break
                    p = items[i + 2:i + 2 + size_of]
                    i += 2 + size_of
                    if not 0 <= c < w:
                        continue
                    v = int(f[a, c])
                    e = pair[0] if c < split_col else pair[1]
                    ok = a >= 2 and c >= 2 and c + 2 < w and not is_code(v)
                    neigh = [int(f[a - 2, c - 2]), int(f[a - 2, c]), int(f[a - 2, c + 2]), int(f[a, c - 2])] if ok else []
                    valid = [x for x in neigh if not is_code(x)]
                    r = 0.0
                    if typ == 2:
                        r = e ** (p[0] / 64.0) * p[1] * t / 128
                    elif typ == 4:
                        r = (p[0] + p[1] * e) * t / 128
                    elif typ == 3 and ok:
                        r1, r2 = (p[0] + p[1] * e) * t / 128, (p[2] + p[3] * e) * t / 128
                        if valid:
                            m = v - sum(valid) / len(valid)
                            r = r1 if abs(m - r1) < abs(m - r2) else r2
                        else:
                            r = (r1 + r2) / 2
                    elif typ == 5 and ok and valid:
                        r = v - sum(valid) / len(valid)
                    if not is_code(v) and r == r:
                        f[a, c] = limit(v - r)
                at += length

        # Listed pixels.
        weights = [[1, -1, 1, -1, 1], [-1, 0, 2, 0, -1], [1, 2, 0, 2, 1], [-1, 0, 2, 0, -1], [1, -1, 1, -1, 1]]
        offsets = [(-2, -2), (-2, 0), (-2, 2), (0, -2), (0, 2), (2, -2), (2, 0), (2, 2)]
        lists, lin = s32(100), s32(136)
        if lists and lin > lists + 4 * height:
            at = lists
            for a in range(min(height, h)):
                n = u16(at + 2)
                for k in range(n):
                    c, flags = s16(at + 4 + 4 * k), s16(at + 6 + 4 * k)
                    if not 0 <= c < w:
                        continue
                    total = count = 0
                    kernel = bool(flags & 0x400)
                    if kernel:
                        for dr in range(-2, 3):
                            for dc in range(-2, 3):
                                wt = weights[dr + 2][dc + 2]
                                if wt == 0:
                                    continue
                                rr, cc = a + dr, c + dc
                                if not (0 <= rr < h and 0 <= cc < w) or is_code(int(f[rr, cc])):
                                    kernel = False
                                elif kernel:
                                    total += wt * int(f[rr, cc])
                                    count += wt
                    if not kernel:
                        total = count = 0
                        for b, (dr, dc) in enumerate(offsets):
                            rr, cc = a + dr, c + dc
                            if flags >> b & 1 and 0 <= rr < h and 0 <= cc < w and not is_code(int(f[rr, cc])):
                                total += int(f[rr, cc])
                                count += 1
                    if count > 0:
                        if total > count * 32767:
                            f[a, c] = 32767
                        else:
                            f[a, c] = abs(total) // count * (1 if total >= 0 else -1)
                    elif c >= 2:
                        f[a, c] = f[a, c - 2]
                at += 4 + 4 * n

        return f

    def to_output(f):
        out = np.empty_like(f)
        for (a, c), v in np.ndenumerate(f):
            v = int(v)
            if is_code(v):
                bits = v & 0xFFFF
                out[a, c] = 0 if bits & 0x2000 else 65535 if bits & 1 else 65534 if bits & 6 else bits
            else:
                out[a, c] = min(max(2 * v + 512, 0), 65534)
        return out

    if black_path:
        black = np.fromfile(black_path, dtype='<i2').astype(np.int64).reshape(h, w)
        f = correct(frame.copy())
        bk = correct(black.copy())
        noise = measure(bk)
        for a in range(h):
            for c in range(w):
                left = c < split_col
                q = (0 if left else 1) if a < split_row else (2 if left else 3)
                t_ = int(noise[q])
                i, b = int(f[a, c]), int(bk[a, c])
                if not is_code(i) and not is_code(b) and (b < -t_ or b > t_):
                    f[a, c] = min(max(i - b, -16384), 32767)
        out = to_output(f)
        noise = measure(out.astype('<u2').view('<i2').astype(np.int64))
    else:
        noise = measure(frame)
        out = to_output(correct(frame.copy()))
    out.astype('<u2').tofile(sys.argv[10])
    np.array(noise, dtype='<f8').tofile(sys.argv[11])


main()
