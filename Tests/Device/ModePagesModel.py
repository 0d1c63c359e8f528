#!/usr/bin/env python3
"""An independent model of the conversions of the capture and camera body pages, written from
their description.

    ModePagesModel.py

Prints one line per case:
    F ratio value             the clock-scale fraction p << 8 | q of a ratio, or "none"
    A tenths code             the aperture code of an f-number in tenths (signed 16-bit input)
    R tenths numerator denominator   the rational of an aperture in tenths
    C tenths code             the aperture code (tenths of a value) of an aperture in tenths
    B mode code tenths        ten times the f-number of an aperture code under a step mode
    T numerator denominator tenths   a rational in tenths
    U mode microseconds code  the exposure code of a time in microseconds under a step mode
"""
import math


def clock_scale(r):
    if not r > 0 or r == 1:
        return 0
    best = None
    best_error = None
    for q in range(1, 255):
        p = math.floor(r * q + 0.5)
        if p < 1 or p > 254:
            continue
        error = abs(p / q - r)
        if best is None or error < best_error:
            best, best_error = (p, q), error
    if best is None:
        return None
    return best[0] << 8 | best[1]


APERTURE_STEPS = [
    (10, 0), (12, 5), (14, 10), (17, 15), (21, 20), (25, 25), (30, 30), (36, 35), (43, 40), (51, 45),
    (61, 50), (72, 55), (86, 60), (103, 65), (122, 70), (146, 75), (173, 80), (206, 85), (246, 90),
    (292, 95), (348, 100), (414, 105), (493, 110), (586, 115), (697, 120), (829, 125),
]


def aperture_to_code(raw):
    a = raw - 65536 if raw >= 32768 else raw
    for top, code in APERTURE_STEPS:
        if a <= top:
            return code
    return 130 if raw < 987 else 135


def tenths_to_rational(x):
    if x < 11:
        return 1, 1
    if x > 899:
        return 90, 1
    return x, 10


def tenths_to_code(x):
    if x < 11:
        return 0
    if x > 899:
        return 130
    return int((math.log10(x / 10) / 0.15051499783199063 + 0.05) * 10)


def code_to_tenths(mode, x):
    n = x // 10 if x >= 10 else 0
    r = x - 10 * n
    v = 10 * 1.4142135623730951 ** n
    if 3 <= mode <= 7:
        if r >= 6:
            v *= 1.2599
        elif r >= 3:
            v *= 1.1225
    elif mode == 2:
        if r >= 5:
            v *= 1.1892
    return int(v)


def rational_to_tenths(p, q):
    return (10 * p + q // 2) // q


def microseconds_to_code(mode, x):
    if x < 126:
        return 0
    if x > 29999999:
        return 180
    b, c = 125, 0
    while b * 2 <= x:
        b, c = b * 2, c + 10
    t = x / b
    if 3 <= mode <= 7:
        for limit, step in ((1.9, 10), (1.587, 7), (1.259, 3)):
            if t > limit:
                return c + step
        return c
    if mode == 2:
        for limit, step in ((1.9, 10), (1.414, 5)):
            if t > limit:
                return c + step
        return c
    return c


def main():
    out = []
    ratios = [k / 100 for k in range(1, 30001)]
    ratios += [0.0, -1.0, 1.0, 0.5, 0.25, 1.5, 2.0, 254.0, 254.49, 254.5, 255.0, 0.001, 0.00197, 0.002,
               1 / 3, 2 / 3, 0.125, 127.5, 1 / 254, 0.5 / 254, 0.6 / 254]
    for r in ratios:
        v = clock_scale(r)
        out.append("F %r %s" % (r, "none" if v is None else str(v)))
    for raw in range(65536):
        out.append("A %d %d" % (raw, aperture_to_code(raw)))
    for x in range(-5, 1000):
        p, q = tenths_to_rational(x)
        out.append("R %d %d %d" % (x, p, q))
        out.append("C %d %d" % (x, tenths_to_code(x)))
    for mode in range(0, 9):
        for x in range(0, 256):
            out.append("B %d %d %d" % (mode, x, code_to_tenths(mode, x)))
    for p in (0, 1, 2, 3, 14, 28, 56, 71, 90, 113, 65535):
        for q in (1, 2, 3, 4, 7, 10, 100, 65535):
            out.append("T %d %d %d" % (p, q, rational_to_tenths(p, q)))
    times = {0, 1, 125, 126, 127, 29999999, 30000000, 4294967295}
    for k in range(0, 19):
        b = 125 << k
        for factor in (1.0, 1.259, 1.414, 1.587, 1.9, 2.0):
            edge = int(b * factor)
            times.update(t for t in (edge - 1, edge, edge + 1) if t >= 0)
    for mode in (0, 1, 2, 3, 4, 7, 8):
        for t in sorted(times):
            out.append("U %d %d %d" % (mode, t, microseconds_to_code(mode, t)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
