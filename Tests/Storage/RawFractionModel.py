#!/usr/bin/env python3
# An independent model of two conversions of the raw header: the reduction of a rational to
# parts that fit a packed 16.16 value, and the search for one signed rational close to a real.
# Written from the rules alone. Arguments: "r:<numerator>:<denominator>" or "s:<real>"; one line
# per argument: "fail", the packed value (r), or "numerator denominator" (s).
import math
import sys


def round_half_away(v):
    a = abs(v)
    f = math.floor(a)
    r = f + 1 if a - f >= 0.5 else f
    return -r if v < 0 else r


def reduce(n, d):
    if n % d == 0:
        return n // d, 1
    if n < d:
        a, b = reduce(d, n)
        return b, a
    b = n / d
    best, best_err = None, math.inf

    def consider(num, den):
        nonlocal best, best_err
        err = abs(b - num / den)
        if err < best_err:
            best, best_err = (int(num), int(den)), err

    if b < 1.5:
        f = 1
        while True:
            h = round_half_away(f / (b - 1))
            if h + f > 32767:
                break
            consider(h + f, h)
            f += 1
    else:
        den = math.floor(32767 / b)
        while den >= 1:
            consider(round_half_away(b * den), den)
            den -= 1
    if best is None:
        best = (int(min(round_half_away(b), 4294967295)), 1)
    return best


def packed(n, d):
    if d != 0 and (n > 65535 or d > 65535):
        if n > d * 65535:
            return None
        if n == 0:
            d = 1
        else:
            n, d = reduce(n, d)
        if n > 65535 or d > 65535:
            return None
    return (n & 0xFFFF) << 16 | (d & 0xFFFF)


def set_real(x):
    low, high = -2147483648.0, 2147483647.0
    if not (low <= x <= high):
        return None
    if abs(x) <= 1.2e-10:
        return 0, 1
    best_num, best_den, best_err = 0.0, 1.0, math.inf
    den = 1.0
    while den <= 1073741824.0:
        s = x * den
        if s < low or s > high:
            break
        num = round_half_away(s)
        err = abs(x - num / den)
        if err < best_err:
            best_num, best_den, best_err = num, den, err
        if err == 0:
            break
        den = den + 1 if den < 50 else (64.0 if den == 50 else den * 2)
    q = best_num / x
    if q < 4294967294.5:
        d2 = round_half_away(q)
        if 1 <= d2 <= 2147483647 and abs(x - best_num / d2) < best_err:
            best_den = d2
    return int(best_num), int(best_den)


for arg in sys.argv[1:]:
    kind, *values = arg.split(':')
    if kind == 'r':
        result = packed(int(values[0]), int(values[1]))
        print('fail' if result is None else result)
    else:
        result = set_real(float(values[0]))
        print('fail' if result is None else '%d %d' % result)
