#!/usr/bin/python3
"""Reference rendering of a CMOS live-video frame, written from the rendering rules alone.

Usage: LiveVideoCMosModel.py IN OUT16 OUTFLOAT [IN OUT16 OUTFLOAT ...]
Each IN holds six little-endian int32 (dark samples per row, row width, row count, output width,
output height, resampling 0/1) and then row width x row count uint16 samples. OUT16 receives the
16-bit RGB rendering (width x height x 3 uint16), OUTFLOAT the toned float32 RGB.

Rules: each frame row starts with the dark samples; output row e (frame rows 1 to row count - 2)
takes the dark level t as the integer mean of dark samples 2 .. dark - 1 of rows e - 1, e, e + 1.
With resampling, the image part of each of those rows goes 5 to 3 through fixed-point taps. The
image columns follow; red at even row and even column, blue at odd row and odd column. Channels
are value - t clipped to 0 .. 65535. Outer rows and columns copy their nearest computed
neighbour. Tone: R * 25/19, B * 25/8, through the default matrix, square root, negative sums 0.
"""
import math
import struct
import sys

DECIMALS = [(0.028935185, 0.94212963, 0.028935185),
            (-0.082175926, 0.831018519, 0.251157407),
            (0.251157407, 0.831018519, -0.082175926)]


def fixed(x):
    # nearest integer, halves away from zero
    v = abs(x) * 16384
    n = int(math.floor(v + 0.5))
    return n if x >= 0 else -n


TAPS = [tuple(fixed(d) for d in row) for row in DECIMALS]
# which inputs of the group of five each output takes
PICKS = [(0, 2, 4), (1, 3, 5), (4, 6, 8)]


def saturate(s):
    if s < 0:
        return 0
    if s >= 1 << 30:
        return 65535
    return s >> 14


def resample(row):
    out = []
    i = 0
    while i + 8 < len(row):
        for taps, picks in zip(TAPS, PICKS):
            out.append(saturate(sum(t * row[i + p] for t, p in zip(taps, picks))))
        i += 5
    return out


def clip(v):
    return max(0, min(65535, v))


def render(samples, dark, row_width, rows_in, width, height, resampling):
    rows = min(height, rows_in)
    rgb = [[[0, 0, 0] for _ in range(width)] for _ in range(height)]
    frame = [samples[r * row_width:(r + 1) * row_width] for r in range(rows_in)]
    image = [fr[dark:] for fr in frame]
    if resampling:
        image = [resample(im) for im in image]
    columns = min(width, len(image[0]) if image else 0)
    if rows < 3 or columns < 3:
        return rgb, rows, columns
    for e in range(1, rows - 1):
        darks = [frame[r][k] for r in (e - 1, e, e + 1) for k in range(2, dark)]
        t = sum(darks) // len(darks)
        up, mid, down = image[e - 1], image[e], image[e + 1]
        for c in range(1, columns - 1):
            a = mid[c]
            left, right, above, below = mid[c - 1], mid[c + 1], up[c], down[c]
            diag = up[c - 1] + up[c + 1] + down[c - 1] + down[c + 1]
            direct = left + right + above + below
            if e % 2 == 0 and c % 2 == 0:
                r, g, b = a, (direct + 2) >> 2, (diag + 2) >> 2
            elif e % 2 == 1 and c % 2 == 1:
                r, g, b = (diag + 2) >> 2, (direct + 2) >> 2, a
            elif e % 2 == 0:
                r, g, b = (left + right + 1) >> 1, (4 * a + diag + 4) >> 3, (above + below + 1) >> 1
            else:
                r, g, b = (above + below + 1) >> 1, (4 * a + diag + 4) >> 3, (left + right + 1) >> 1
            rgb[e][c] = [clip(r - t), clip(g - t), clip(b - t)]
        rgb[e][0] = list(rgb[e][1])
        rgb[e][columns - 1] = list(rgb[e][columns - 2])
    rgb[0] = [list(p) for p in rgb[1]]
    rgb[rows - 1] = [list(p) for p in rgb[rows - 2]]
    return rgb, rows, columns


MATRIX = [(1.6, -0.2, -0.4), (-0.1, 1.2, -0.1), (-0.2, -0.4, 1.6)]


def tone(pixel):
    r, g, b = (float(v) / 65535.0 for v in pixel)
    r, b = r * 25.0 / 19.0, b * 25.0 / 8.0
    out = []
    for m in MATRIX:
        s = m[0] * r + m[1] * g + m[2] * b
        out.append(math.sqrt(s) if s > 0 else 0.0)
    return out


def main():
    args = sys.argv[1:]
    for k in range(0, len(args) - 2, 3):
        source, out16, outfloat = args[k:k + 3]
        data = open(source, 'rb').read()
        dark, row_width, rows_in, width, height, resampling = struct.unpack_from('<6i', data, 0)
        count = row_width * rows_in
        samples = list(struct.unpack_from('<%dH' % count, data, 24))
        rgb, _, _ = render(samples, dark, row_width, rows_in, width, height, resampling)
        flat16 = [v for row in rgb for p in row for v in p]
        open(out16, 'wb').write(struct.pack('<%dH' % len(flat16), *flat16))
        flat = [v for row in rgb for p in row for v in tone(p)]
        open(outfloat, 'wb').write(struct.pack('<%df' % len(flat), *flat))


if __name__ == '__main__':
    main()
