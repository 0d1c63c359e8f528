#!/usr/bin/env python3
"""A back's 8-bit preview as the raw buffer's preview takes it, written from the description of
the hardware-preview insertion (identity colour matrix, every byte at most 240, preview gain value
not above 1): each output value is the channel's tone-table entry of the byte.

    HardwarePreviewModel.py FOLDER WIDTH HEIGHT

Reads FOLDER/pixels.bin (width x height x 3 bytes, red, green, blue) and FOLDER/table.bin (the
tone table: 256 entries of red, green and blue, little-endian 16-bit) and writes
FOLDER/expected.bin (width x height x 3 little-endian 16-bit values).
"""
import sys

import numpy as np


def main():
    folder, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    pixels = np.fromfile(f"{folder}/pixels.bin", dtype=np.uint8).reshape(height, width, 3)
    table = np.fromfile(f"{folder}/table.bin", dtype="<u2").reshape(256, 3)
    assert pixels.max() <= 240
    out = np.empty((height, width, 3), dtype="<u2")
    for c in range(3):
        out[:, :, c] = table[pixels[:, :, c], c]
    out.tofile(f"{folder}/expected.bin")
    return 0


if __name__ == "__main__":
    sys.exit(main())
