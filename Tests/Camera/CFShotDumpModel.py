#!/usr/bin/env python3
"""The dump file of a card back's shot read through a dump buffer.

    CFShotDumpModel.py WIDTH DATA OUTPUT

DATA holds the shot's 16-bit little-endian samples as the back sent them. They are taken in
pairs; each row of WIDTH samples receives WIDTH / 2 pairs, the first sample of each pair placed
from the row's start forwards and the second from the row's end backwards. OUTPUT receives every
complete row, in order, as 16-bit little-endian samples.
"""
import sys

import numpy as np


def main():
    width = int(sys.argv[1])
    samples = np.fromfile(sys.argv[2], dtype="<u2")
    per_row = width // 2
    pairs = samples[: len(samples) // 2 * 2].reshape(-1, 2)
    rows = len(pairs) // per_row
    pairs = pairs[: rows * per_row].reshape(rows, per_row, 2)
    out = np.zeros((rows, width), dtype="<u2")
    out[:, :per_row] = pairs[:, :, 0]
    out[:, width - 1 - np.arange(per_row)] = pairs[:, :, 1]
    out.tofile(sys.argv[3])


if __name__ == "__main__":
    main()
