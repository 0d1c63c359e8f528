# An independent model of the diffusion filter's vector path, lane by lane, for rows with no
# horizontal term and constant vertical weights.
#   DiffusionLaneModel.py CASES OUT
# CASES is a stream of little-endian int32: the number of cases, then per case width,
# displaced (0/1), black form (0/1), shift, black, the 16 parameter words, the number of table
# entries and the entries, and the previous, centre and next rows (width values each).
# OUT receives every case's output row as little-endian uint16.
import sys

import numpy as np


def wrap32(v):
    return ((int(v) + (1 << 31)) % (1 << 32)) - (1 << 31)


def i16(v):
    return ((int(v) + 32768) % 65536) - 32768


def sat16(v):
    return max(-32768, min(32767, int(v)))


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class Table:
    def __init__(self, entries):
        self.e = entries

    def count(self):
        return len(self.e) // 2

    def x(self, i, parity=0, signed=False):
        v = self.e[2 * i + parity] & 0xFFFF
        return i16(v) if signed else v

    def y(self, i, parity=0, signed=False):
        v = (self.e[2 * i + parity] >> 16) & 0xFFFF
        return i16(v) if signed else v

    def segment(self, column):
        # x_i <= column < x_{i+1}
        i = 0
        while i + 1 < self.count() - 1 and self.x(i + 1) <= column:
            i += 1
        return i


def portable_slope(t, i, p):
    dy = t.y(i + 1, p) - t.y(i, p)
    dx = t.x(i + 1, p) - t.x(i, p)
    if dy == 0:
        return 0
    return trunc_div(wrap32(dy * 65536), dx)


def portable_centre(t, width, x, q):
    p = x & 1
    if t is None:
        return q[11] if p else q[10]
    if x == 0:
        i = t.segment(0)
        return t.y(i, 0) + (wrap32(portable_slope(t, i, 0) * (0 - t.x(i, 0))) >> 16)
    if x == width - 1:
        i = t.segment(x)
        dx = t.x(i + 1, p) - t.x(i, p)
        return t.y(i, p) + trunc_div(wrap32((x - t.x(i, p)) * (t.y(i + 1, p) - t.y(i, p))), dx)
    i = t.segment(x if p else x - 1)
    return t.y(i, p) + (wrap32(portable_slope(t, i, p) * (x - t.x(i, p))) >> 16)


def portable_column(P, C, N, width, x, q, s, t, b, displaced):
    p = x & 1
    up = q[2] if p else q[0]
    down = q[3] if p else q[1]
    if displaced:
        d = q[12] if p else q[13]
        one = 1 << s
        up = wrap32(up * (one + (wrap32(max(0, P[x] - C[x]) * d) >> 16))) >> s
        down = wrap32(down * (one + (wrap32(max(0, N[x] - C[x]) * d) >> 16))) >> s
    centre = portable_centre(t, width, x, q)
    S = wrap32(up * (P[x] - b) + down * (N[x] - b) + centre * (C[x] - b))
    return max(0, min(65535, b + (S >> s)))


def block_slope(t, i, p, first):
    dy = t.y(i + 1, p, True) - t.y(i, p, True)
    dx = t.x(i + 1, p, True) - t.x(i, p, True)
    if dy == 0:
        return 0
    if first:
        return i16(trunc_div(wrap32(dy * 65536), dx))
    v = np.float32(dy * 65536) / np.float32(dx)
    return sat16(np.rint(v))


def model_row(P, C, N, width, q, s, t, b, displaced):
    out = [0] * width
    if width <= 0:
        return out
    out[0] = portable_column(P, C, N, width, 0, q, s, t, b, displaced)
    e = ((width - 2) // 8) * 8 if width >= 10 else 0
    hb = b >> 1
    seg = None
    slopes = None
    for j in range(e // 8):
        x0 = 8 * j + 1
        if t is not None:
            i = t.segment(x0)
            if i != seg:
                slopes = (block_slope(t, i, 0, x0 == 1), block_slope(t, i, 1, x0 == 1))
                seg = i
        for lane in range(8):
            x = x0 + lane
            p = x & 1
            Ph, Ch, Nh = (i16((V[x] >> 1) - hb) for V in (P, C, N))
            up = q[2] if p else q[0]
            down = q[3] if p else q[1]
            if displaced:
                d = q[12] if p else q[13]
                fu = i16((1 << s) + ((max(0, i16(Ph - Ch)) * d) >> 16))
                fd = i16((1 << s) + ((max(0, i16(Nh - Ch)) * d) >> 16))
                up = sat16((up * fu) >> s)
                down = sat16((down * fd) >> s)
            if t is None:
                centre = q[11] if p else q[10]
            else:
                xi = t.x(seg, p, True)
                yi = t.y(seg, p, True)
                centre = i16(yi + sat16((slopes[p] * i16(x - xi)) >> 16))
            S = wrap32(up * Ph + down * Nh + centre * Ch)
            out[x] = 2 * max(0, min(32767, (S >> s) + hb))
    for x in range(max(e, 1), width):
        out[x] = portable_column(P, C, N, width, x, q, s, t, b, displaced)
    return out


def main():
    data = np.fromfile(sys.argv[1], dtype="<i4").tolist()
    pos = 0

    def take(n):
        nonlocal pos
        v = data[pos:pos + n]
        pos += n
        return v

    (cases,) = take(1)
    rows = []
    for _ in range(cases):
        width, displaced, black_form, s, black = take(5)
        q = take(16)
        (entries,) = take(1)
        t = Table(take(entries)) if entries else None
        P, C, N = take(width), take(width), take(width)
        b = black if black_form else 0
        rows.append(np.array(model_row(P, C, N, width, q, s, t, b, displaced), dtype="<u2"))
    (np.concatenate(rows) if rows else np.zeros(0, dtype="<u2")).tofile(sys.argv[2])


main()
