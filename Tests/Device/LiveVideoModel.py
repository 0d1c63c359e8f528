#!/usr/bin/env python3
"""An independent model of the first-generation back's live-video parameters, written from their
description: the sensor geometry, the row range, the readout pattern and the phase flags.

    LiveVideoModel.py CASES

Each line of CASES is one block handed to the back:
    type backType sampling count top0 height0 top1 height1 top2 height2 gTop gLeft gBottom gRight gLine
with the whole sensor's window top, left, bottom, right and line length as the protocol object
reports them. Prints one line per case:
    geometry(5) split flags pattern first last rowStep phase top0
"""
import sys

STITCHED = {8, 9, 11, 12, 13, 14}      # halves joined at a vertical seam
PARTIAL_STITCH = {11, 13}              # the seam covers a band of rows
STITCH_ROW = {12, 14}                  # also a horizontal seam
ROW_PAIRS = {11, 13}                   # read two rows at a time


def block(sensor, back_type, sampling, count, tops, heights, g_top, g_left, g_bottom, g_right, g_line):
    offset = 12 if sensor < 10 else 0
    left, right = g_left + offset, g_right + offset
    geometry = [g_top, left, g_bottom, right, g_line + offset]
    flags = 1 if sensor in PARTIAL_STITCH else 0
    split = left + (right - left) // 2 - 1 if sensor in STITCHED else 0

    step = 2 if sensor in ROW_PAIRS else 1
    if step == 2 and back_type >= 34:
        step = 1

    first = tops[0] + g_top
    last = first + step + (heights[0] - step) * sampling
    for i in range(1, count):
        start = tops[i] + g_top
        first = min(first, start)
        last = max(last, start + step + (heights[i] - step) * sampling)

    if step >= 2:
        pattern = 5
    elif sensor in STITCH_ROW:
        pattern = 7
    elif sensor in STITCHED:
        pattern = 3
    else:
        pattern = 1

    top0 = tops[0]
    if last > g_bottom:
        first = max(g_bottom - heights[0], g_top)
        top0 = g_bottom - first
        last = g_bottom

    if back_type < 34:
        if pattern in (4, 5) or sensor == 9:
            phase = 2 * (first % 2)
        else:
            phase = 2 * (1 - first % 2)
    else:
        phase = 0 if sampling > 1 else 2 * (first % 2)

    row_step = (step * sampling) & 0xFF
    return geometry + [split, flags, pattern, first & 0xFFFF, last & 0xFFFF, row_step, phase, top0]


def main():
    with open(sys.argv[1]) as cases:
        for line in cases:
            v = [int(x) for x in line.split()]
            if not v:
                continue
            sensor, back_type, sampling, count = v[0:4]
            tops = [v[4], v[6], v[8]]
            heights = [v[5], v[7], v[9]]
            out = block(sensor, back_type, sampling, count, tops, heights, *v[10:15])
            print(" ".join(str(x) for x in out))


if __name__ == "__main__":
    main()
