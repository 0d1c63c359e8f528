#!/usr/bin/env python3
"""An independent model of the first-generation back's gain factor and shift pattern, written
from their description.

    QuellmarinModel.py

Prints one line per case:
    G family sensorType gainWordB value
        the gain factor (with the flag) of a back of that sensor family and type
    P orientation x0 y0 ... x15 y15 : a0 ... a15 : b0 ... b15
        the two arrays of shift-position codes of a shift table and orientation code
"""
import math
import random

TYPE_FACTOR = {4: 0.558, 5: 1.0, 6: 0.558, 7: 1.0, 8: 0.553, 9: 0.556}


def gain_factor(family, sensor_type, b):
    f = TYPE_FACTOR.get(sensor_type, 1.0)
    if family == 2:
        return 6.0 / (((63.0 - b) / 63.0) * 5.0 + 1.0)
    if family == 3:
        if sensor_type in (4, 6):
            return 10.0 ** (b * 0.0017595) * f * 1.46218
        return 10.0 ** (((((b - 95.0) * 34.0) / 928.0) + 2.0 + 3.3) / 20.0)
    if family == 4:
        if sensor_type in (8, 9):
            return 10.0 ** (b * 0.0017612) * f
        return 10.0 ** ((b * 0.035) / 20.0)
    if family == 5:
        return 10.0 ** (((b & 0x3FF) * 0.0359 + 5.76 - 3.0 + ((b >> 10) & 3) * 3.0) / 20.0) * f
    return 2.85


def tdiv(a, b):
    """Integer division towards zero, as the back's 32-bit arithmetic does it."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def classify(v, lo, hi):
    mid = tdiv(lo + hi, 2)
    third = tdiv(hi - lo, 3)
    if v < mid - third:
        return 0
    if v < mid:
        return 1
    if v < mid + third:
        return 2
    return 3


def shift_pattern(table, orientation):
    xs = [x for x, _ in table]
    ys = [y for _, y in table]
    first, second = [], []
    for x, y in table:
        cx = classify(x, min(xs), max(xs))
        cy = classify(y, min(ys), max(ys))
        if orientation == 0:
            a, b = cy, cx ^ 3
        elif orientation == 1:
            a, b = cx ^ 3, cy ^ 3
        elif orientation == 2:
            a, b = cy ^ 3, cx
        else:
            a, b = cx, cy
        first.append(a)
        second.append(b)
    return first, second


def main():
    for family in (2, 3, 4, 5, 1):
        for sensor_type in (4, 6, 8, 9, 10, 11, 12):
            for b in range(0, 1024):
                print(f"G {family} {sensor_type} {b} {gain_factor(family, sensor_type, b)!r}")
    for sensor_type in (11, 12):
        for top in (1, 2, 3):
            for b in (0, 1, 194, 500, 1023):
                word = b | top << 10
                print(f"G 5 {sensor_type} {word} {gain_factor(5, sensor_type, word)!r}")

    rng = random.Random(147)
    tables = [
        [((i % 4) * 256, (i // 4) * 256) for i in range(16)],          # the usual grid
        [(rng.randint(-300, 300), rng.randint(-1000, 40)) for _ in range(16)],
        [(-(i % 4) * 7 - 1, (i // 4) * 5 - 9) for i in range(16)],      # small, negative
        [(12, 12)] * 16,                                                 # no spread at all
    ]
    for table in tables:
        for orientation in range(4):
            first, second = shift_pattern(table, orientation)
            values = " ".join(f"{x} {y}" for x, y in table)
            print(f"P {orientation} {values} : {' '.join(map(str, first))} : {' '.join(map(str, second))}")


if __name__ == "__main__":
    main()
