#!/usr/bin/python3
"""An independent model of two computations of the second-generation back's driver.

  R36Model.py fraction FILE   one ratio a line; answers the clock-scale word p*256+q (0 for a
                              ratio of 1 or not above 0), or -4 when no fraction fits
  R36Model.py live FILE       one live-video case a line:
                                type sampling count top0 height0 top1 height1 top2 height2
                                geometryTop geometryBottom stitchRow
                              answers, a line each:
                                first last top0 height0 top1 height1 top2 height2 trim phase result

Written from the description of the driver alone: the nearest fraction p/q with q from 1 to 254
and p = round(r q) from 1 to 254, the smallest q winning ties; and the placement of live-video
windows around the sensor's stitch row.
"""
import math
import sys


def fraction(r):
    if not r > 0 or r == 1:
        return 0
    best = None
    for q in range(1, 255):
        x = r * q
        if not (0.5 <= x < 254.5):
            continue
        p = math.floor(x + 0.5)
        if not 1 <= p <= 254:
            continue
        err = abs(p / q - r)
        if best is None or err < best[0]:
            best = (err, p, q)
    if best is None:
        return -4
    return best[1] * 256 + best[2]


def cdiv(a, b):
    # integer division toward zero, as the device code divides
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def live(t, s, count, windows, top, bottom, h):
    tops = [w[0] for w in windows]
    heights = [w[1] for w in windows]
    trim = 0
    result = 0
    first = last = 0
    phase = None
    if t == 15:
        if s == 1:
            first = tops[0]
            last = first + heights[0]
        else:
            tops[0] = 0
            first, last = 0, 6300
    else:
        if s <= 1:
            ranges = []
            for i in range(max(0, min(count, 3))):
                v = top if tops[i] < 0 else top + tops[i]
                w = v + (heights[i] - 1) * s + 1
                if w > bottom:
                    v -= w - bottom
                    w = bottom
                straddles = v < h < w
                if straddles:
                    d = max(h - v, w - h)
                    v, w = h - d - 1, h + d + 1
                    trim = 1
                tops[i] = v - top
                heights[i] = cdiv(w - v - 1, max(s, 1)) + 1
                if v >= h:
                    ranges.append((2 * h - w, 2 * h - v))
                else:
                    ranges.append((v, h if straddles else w))
            if ranges:
                first = min(a for a, _ in ranges)
                last = max(b for _, b in ranges)
        else:
            if heights[0] % 2:
                heights[0] -= 1
            height = heights[0]
            if s % 2 == 1 and height >= 2:
                f = h - s // 2 - (height // 2 - 1) * s - 1
                if f < top:
                    f = s + top - 1 - ((s + top - 1 - f) % s)
                tops[0] = f - top
                first, last = f, h
            else:
                first, last = top + tops[0], h
                result = -4
        phase = 2 * (first % 2)
    return first, last, tops, heights, trim, phase, result


def main():
    mode, path = sys.argv[1], sys.argv[2]
    out = []
    with open(path) as f:
        for line in f:
            v = line.split()
            if not v:
                continue
            if mode == 'fraction':
                out.append(str(fraction(float(v[0]))))
            else:
                n = [int(x) for x in v]
                t, s, count = n[0], n[1], n[2]
                windows = [(n[3], n[4]), (n[5], n[6]), (n[7], n[8])]
                top, bottom, h = n[9], n[10], n[11]
                first, last, tops, heights, trim, phase, result = live(t, s, count, windows, top, bottom, h)
                out.append(' '.join(str(x) for x in [first, last] + [a for pair in zip(tops, heights) for a in pair]
                                    + [trim, -1 if phase is None else phase, result]))
    print('\n'.join(out))


if __name__ == '__main__':
    main()
