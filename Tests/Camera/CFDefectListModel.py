#!/usr/bin/env python3
"""The camera proxy's list of defective columns, written from the description of the back's
calibration block ("GAIN") and of the list the proxy builds from it.

    CFDefectListModel.py BLOCK...

For each calibration block file prints one line "block N" and then one line "x y span kind" per
defect, in list order.

The block: little-endian; version U16 at 32, frameLeft/frameTop/frameBottom U16 at 48/50/54,
imageTop U16 at 60, splitRow U16 at 254 (version 30 and later, 0 = none), the offset of the
defective-column section U32 at 108. The section: a U16 count, then records of four U16
(column, kind, row, value). From version 30 on with a split row, the records whose row is at least
splitRow + frameTop - imageTop form the lower list (in their order), the others the upper list.

The list: for each record of the upper list x = column - frameLeft, span = (splitRow when that
list split applies, else frameBottom) - frameTop, y = max(0, row - frameTop); with the split in
use the lower list's records follow, built alike with y at most frameBottom - frameTop.
"""
import struct
import sys


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def defects(data):
    version = u16(data, 32)
    frame_left, frame_top, frame_bottom = u16(data, 48), u16(data, 50), u16(data, 54)
    image_top = u16(data, 60)
    split_row = u16(data, 254) if version >= 30 else 0
    section = struct.unpack_from("<I", data, 108)[0]
    records = []
    if section:
        count = u16(data, section)
        for i in range(count):
            records.append(struct.unpack_from("<4H", data, section + 2 + 8 * i))
    split = split_row != 0
    if split:
        border = split_row + frame_top - image_top
        upper = [r for r in records if r[2] < border]
        lower = [r for r in records if r[2] >= border]
    else:
        upper, lower = records, []
    span = (split_row if split else frame_bottom) - frame_top
    frame_span = frame_bottom - frame_top
    out = []
    for column, kind, row, _ in upper:
        out.append((column - frame_left, max(0, row - frame_top), span, kind))
    for column, kind, row, _ in lower:
        out.append((column - frame_left, min(max(0, row - frame_top), frame_span), span, kind))
    return out


def main():
    for n, path in enumerate(sys.argv[1:]):
        with open(path, "rb") as f:
            data = f.read()
        print(f"block {n}")
        for defect in defects(data):
            print("%d %d %d %d" % defect)
    return 0


if __name__ == "__main__":
    sys.exit(main())
