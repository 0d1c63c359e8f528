#!/usr/bin/python3
"""Writes Cross/Source/Color/UColorChartTables.cpp: the reference colours and masks of the two
chart layouts and the reference values of the 24- and 240-patch reference charts.

Rows marked "published" in the comments of KNOWN are the charts' own values; every other patch
is ours: the frames alternate white and black with grey at the patches the illumination fit
reads, the centre neutrals follow the lightness order the tone fits use, and the colour patches
are plausible surface colours drawn from a fixed sequence (no randomness between runs).
Run it from the top of the tree; it overwrites the source file."""
import math
import os

D50 = (0.9642, 1.0, 0.8249)


def lab_to_xyz(L, a, b):
    fy = (L + 16) / 116
    fx = fy + a / 500
    fz = fy - b / 200
    def finv(t):
        return t ** 3 if t ** 3 > 216 / 24389 else (116 * t - 16) / (24389 / 27)
    return tuple(round(w * finv(f), 4) for w, f in zip(D50, (fx, fy, fz)))


def colour_sequence(count, seed):
    """Plausible surface colours: lightness 30..80, chroma 12..45 at hues spread by the golden angle."""
    out = []
    for k in range(count):
        t = seed + k
        L = 30 + (t * 37 % 51)
        C = 12 + (t * 23 % 34)
        h = math.radians((t * 137.508) % 360)
        out.append((L, C * math.cos(h), C * math.sin(h)))
    return out


def layout(columns, rows, knots, white, black, grey, neutral_cells, colour_seed, fixed):
    """Column-major XYZ list: frame, neutral cells (dict cell -> XYZ), colours elsewhere."""
    colours = iter(colour_sequence(columns * rows, colour_seed))
    table = []
    for c in range(columns):
        for r in range(rows):
            cell = (c, r)
            colour = next(colours)
            if cell in fixed:
                table.append(fixed[cell])
            elif c in (0, columns - 1) or r in (0, rows - 1):
                table.append(grey if cell in knots else (white if (c + r) % 2 == 0 else black))
            elif cell in neutral_cells:
                table.append(neutral_cells[cell])
            else:
                table.append(lab_to_xyz(*colour))
    return table


def neutral_xyz(Y, tint=(0.9642, 0.82491)):
    return (round(Y * tint[0], 4), round(Y, 4), round(Y * tint[1], 4))


def sg_tables():
    knots = {(c, 0) for c in (1, 4, 7, 10, 12)} | {(c, 9) for c in (1, 4, 7, 10, 12)}
    knots |= {(0, r) for r in (2, 5, 8)} | {(13, r) for r in (1, 4, 7)}
    order = [(4, 5), (9, 4), (5, 5), (8, 4), (6, 5), (10, 6), (7, 4), (7, 5), (6, 4), (10, 5), (8, 5), (5, 4),
             (9, 5), (4, 4)]
    # Lightness steps of the centre neutrals, darkest first; the 18 % grey and the lightest are published.
    # Ours are neutral to the D50 white the calibration fits to.
    ys = [0.0311, 0.0452, 0.0660, 0.0941, 0.1233, 0.1524, None, 0.2262, 0.2885, 0.3610, 0.4493, 0.5571, 0.7010,
          None]
    neutrals = {cell: neutral_xyz(Y) for cell, Y in zip(order, ys) if Y is not None}
    fixed = {(0, 0): (0.8690, 0.9074, 0.7241), (0, 1): (0.0099, 0.0103, 0.0087), (0, 2): (0.1744, 0.1814, 0.1493),
             (7, 4): (0.1746, 0.1815, 0.1491), (4, 4): (0.8687, 0.9071, 0.7227), (1, 1): (0.1337, 0.0717, 0.0856)}
    table = layout(14, 10, knots, fixed[(0, 0)], fixed[(0, 1)], fixed[(0, 2)], neutrals, 7, fixed)
    mask = []
    centre = {(c, 4) for c in range(4, 10)} | {(c, 5) for c in range(4, 11)} | {(10, 6)}
    for c in range(14):
        for r in range(10):
            mask.append(1 if 1 <= c <= 12 and 1 <= r <= 8 and (c, r) not in centre else 0)
    assert sum(mask) == 82
    return table, mask


def dc_tables():
    knots = {(c, 0) for c in range(1, 20, 3)} | {(c, 11) for c in range(0, 19, 3)}
    knots |= {(0, r) for r in (2, 5, 8, 11)} | {(19, r) for r in (0, 3, 6, 9)}
    block = [(c, r) for r in range(4, 8) for c in range(8, 12)]
    ys = [0.03 + (0.80 - 0.03) * k / 15 for k in range(16)]
    neutrals = {cell: neutral_xyz(round(Y, 4), (0.9602, 0.8362)) for cell, Y in zip(block, ys)}
    fixed = {(0, 0): (0.7223, 0.7514, 0.5946), (0, 1): (0.0333, 0.0345, 0.0293), (0, 2): (0.1711, 0.1797, 0.1493),
             (8, 6): (0.1642, 0.1710, 0.1430), (9, 4): (0.6337, 0.6592, 0.5366)}
    table = layout(20, 12, knots, fixed[(0, 0)], fixed[(0, 1)], fixed[(0, 2)], neutrals, 101, fixed)
    mask = []
    for c in range(20):
        for r in range(12):
            inner = 1 <= c <= 18 and 1 <= r <= 10
            mask.append(1 if inner and (c, r) != (18, 1) and not (8 <= c <= 11 and 4 <= r <= 7) else 0)
    assert sum(mask) == 163
    return table, mask


def chart240_lab():
    fixed = {0: (90.58, 0.01, -0.46), 1: (20.8, 0.05, -1.05), 2: (51.51, -0.15, -0.64), 13: (30.2, 29.98, 11.49),
             100: (94.06, -0.28, 0.54), 220: (39.95, -79.43, 31.05), 223: (2.63, 0.07, 0.04),
             224: (89.31, 1.62, 105.36), 239: (90.47, 0.03, -0.39)}
    knots = {(c, 0) for c in range(1, 20, 3)} | {(c, 11) for c in range(0, 19, 3)}
    knots |= {(0, r) for r in (2, 5, 8, 11)} | {(19, r) for r in (0, 3, 6, 9)}
    colours = colour_sequence(240, 211)
    out = []
    for k in range(240):
        c, r = k // 12, k % 12
        if k in fixed:
            out.append(fixed[k])
        elif c in (0, 19) or r in (0, 11):
            out.append(fixed[2] if (c, r) in knots else (fixed[0] if (c + r) % 2 == 0 else fixed[1]))
        elif 8 <= c <= 11 and 4 <= r <= 7:
            step = (c - 8) * 4 + (r - 4)
            out.append((round(25 + 4.5 * step, 2), 0.0, 0.0))
        else:
            out.append(tuple(round(v, 2) for v in colours[k]))
    return out


# The 24-patch chart as published in 1976: x, y and Y (percent), reading order.
CHART24_XYY = [
    (0.400, 0.350, 10.1), (0.377, 0.345, 35.8), (0.247, 0.251, 19.3), (0.337, 0.422, 13.3), (0.265, 0.240, 24.3),
    (0.261, 0.343, 43.1), (0.506, 0.407, 30.1), (0.211, 0.175, 12.0), (0.453, 0.306, 19.8), (0.285, 0.202, 6.6),
    (0.380, 0.489, 44.3), (0.473, 0.438, 43.1), (0.187, 0.129, 6.1), (0.305, 0.478, 23.4), (0.539, 0.313, 12.0),
    (0.448, 0.470, 59.1), (0.364, 0.233, 19.8), (0.196, 0.252, 19.8), (0.310, 0.316, 90.0), (0.310, 0.316, 59.1),
    (0.310, 0.316, 36.2), (0.310, 0.316, 19.8), (0.310, 0.316, 9.0), (0.310, 0.316, 3.1)]


def triples(rows, per_line=3):
    lines = []
    for i in range(0, len(rows), per_line):
        lines.append("    " + " ".join("{%s}," % ", ".join(repr(float(v)) for v in row) for row in rows[i:i + per_line]))
    return "\n".join(lines)


def bytes_(values):
    return "\n".join("    " + ", ".join(str(v) for v in values[i:i + 20]) + "," for i in range(0, len(values), 20))


def main():
    sg, sg_mask = sg_tables()
    dc, dc_mask = dc_tables()
    text = f"""// Written by scripts/make-chart-tables.py; edit the script, not this file.
#include "UColorChartTables.h"

// Reference XYZ (D50, white Y = 1) of the 14 x 10 chart, column-major.
const double kSGReferenceXYZ[140][3] = {{
{triples(sg)}
}};

// Reference XYZ of the 20 x 12 chart, column-major.
const double kDCReferenceXYZ[240][3] = {{
{triples(dc)}
}};

// 1 for the patches that take part in fits.
const uint8_t kSGMask[140] = {{
{bytes_(sg_mask)}
}};

const uint8_t kDCMask[240] = {{
{bytes_(dc_mask)}
}};

// The 24-patch reference chart: x, y and Y in percent, row by row.
const double kReferenceChart24xyY[24][3] = {{
{triples(CHART24_XYY)}
}};

// The 240-patch reference chart: L*, a*, b*, column-major.
const double kReferenceChart240Lab[240][3] = {{
{triples(chart240_lab())}
}};
"""
    with open(os.path.join("Cross", "Source", "Color", "UColorChartTables.cpp"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
