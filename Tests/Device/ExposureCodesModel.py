#!/usr/bin/env python3
"""An independent model of the exposure code conversions, written from their description.

    ExposureCodesModel.py

Prints one line per case:
    S code value      the time in seconds of a shutter code -192..168
    A code value      the f-number of an aperture code 0..156
    N us code         the nearest shutter code of a time in microseconds
    T tenths code     the nearest aperture code of an f-number in tenths
"""
import math

SHUTTER = {
    -60: (32, 1), -56: (25, 1), -54: (23, 1), -52: (20, 1), -48: (16, 1), -44: (13, 1), -42: (11, 1),
    -40: (10, 1), -36: (8, 1), -32: (63, 10), -30: (6, 1), -28: (5, 1), -24: (4, 1), -20: (32, 10),
    -18: (3, 1), -16: (25, 10), -12: (2, 1), -8: (16, 10), -6: (14, 10), -4: (13, 10), 0: (1, 1),
    4: (8, 10), 6: (7, 10), 8: (6, 10), 12: (5, 10), 16: (4, 10), 18: (3, 10), 20: (3, 10), 24: (1, 4),
    28: (1, 5), 30: (1, 6), 32: (1, 6), 36: (1, 8), 40: (1, 10), 42: (1, 10), 44: (1, 13), 48: (1, 15),
    52: (1, 20), 54: (1, 20), 56: (1, 25), 60: (1, 30), 64: (1, 40), 66: (1, 45), 68: (1, 50), 72: (1, 60),
    76: (1, 80), 78: (1, 90), 80: (1, 100), 84: (1, 125), 88: (1, 160), 90: (1, 180), 92: (1, 200),
    96: (1, 250), 100: (1, 320), 102: (1, 350), 104: (1, 400), 108: (1, 500), 112: (1, 640), 114: (1, 750),
    116: (1, 800), 120: (1, 1000), 124: (1, 1250), 126: (1, 1600), 128: (1, 1660), 132: (1, 2000),
    136: (1, 2500), 138: (1, 3200), 140: (1, 3300), 144: (1, 4000), 148: (1, 5000), 150: (1, 6400),
    152: (1, 6700), 156: (1, 8000), 160: (1, 10500), 162: (1, 12000), 164: (1, 13500), 168: (1, 16000),
}
APERTURE = {
    0: (1, 1), 4: (11, 10), 6: (12, 10), 8: (13, 10), 12: (14, 10), 16: (16, 10), 18: (17, 10), 20: (18, 10),
    24: (2, 1), 28: (22, 10), 30: (24, 10), 32: (25, 10), 36: (28, 10), 40: (32, 10), 42: (34, 10),
    44: (35, 10), 48: (4, 1), 52: (45, 10), 54: (48, 10), 56: (5, 1), 60: (56, 10), 64: (63, 10),
    66: (68, 10), 68: (71, 10), 72: (8, 1), 76: (9, 1), 78: (95, 10), 80: (10, 1), 84: (11, 1), 88: (12, 1),
    90: (13, 1), 92: (14, 1), 96: (16, 1), 100: (18, 1), 102: (19, 1), 104: (20, 1), 108: (22, 1),
    112: (25, 1), 114: (27, 1), 116: (29, 1), 120: (32, 1), 124: (36, 1), 126: (39, 1), 128: (41, 1),
    132: (45, 1), 136: (51, 1), 138: (55, 1), 140: (58, 1), 144: (64, 1), 148: (73, 1), 150: (77, 1),
    152: (82, 1), 156: (90, 1),
}
CAP = 4294967295


def shutter_us(code):
    c = code - 65536 if code > 32767 else code
    return min(math.floor(2.0 ** (-c / 12.0) * 1e6 + 0.5), CAP)


def shutter_value(code):
    if code in SHUTTER:
        n, d = SHUTTER[code]
        return n / d
    return shutter_us(code) / 1e6


def aperture_tenths(code):
    special = {43: 34, 44: 35, 91: 137, 92: 140}
    if code in special:
        return special[code]
    return math.floor(2.0 ** (code / 24.0) * 10 + 0.5)


def aperture_value(code):
    if code in APERTURE:
        n, d = APERTURE[code]
        return n / d
    if code == 43:
        return 3.4
    if code == 91:
        return 13.7
    return math.floor(2.0 ** (code / 24.0) * 10 + 0.5) / 10


def nearest_shutter(us):
    if us == 0:
        return -192
    c = int(-17.31234049 * math.log(us) + 239.17882283189)
    d0 = abs(shutter_us(c) - us)
    n = c - 1 if shutter_us(c) < us else c + 1
    if abs(shutter_us(n) - us) < d0:
        c = n
    return max(-192, min(168, c))


def nearest_aperture(x):
    if x <= 0:
        return 0
    c = int(34.62468098 * math.log(x) - 79.72627428)
    v = aperture_tenths(c)
    n = c - 1 if v > x else c + 1
    if abs(aperture_tenths(n) - x) < abs(v - x):
        c = n
    return max(0, min(156, c))


def main():
    for code in range(-192, 169):
        print("S", code, repr(shutter_value(code)))
    for code in range(0, 157):
        print("A", code, repr(aperture_value(code)))
    us = 1
    while us < CAP:
        print("N", us, nearest_shutter(us))
        us = us * 1.037 + 1
        us = int(us)
    for us in (0, 1, 62, 63, 64, 1000000, CAP):
        print("N", us, nearest_shutter(us))
    for x in list(range(-2, 1200)) + [5000, 100000, 2147483647]:
        print("T", x, nearest_aperture(x))


if __name__ == "__main__":
    main()
