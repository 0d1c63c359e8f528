"""An independent transcription of the rotation's steps in numpy, for the tests of the C++ code.

Every value that decides a pixel is computed in the same order as the description of the steps:
the angle's octant and residual, the quarter turn, the mirrored border, the three Lanczos-4 shears
(weights normalised to sum 1, eight taps in tap order, a reflected index, clamping and truncation)
and the centred crop. Scalar sines and tangents go through the C library as in the C++ code.
"""
import math

import struct
import sys

import numpy as np


def lanczos4(x):
    if abs(x) < 1e-6:
        return 1.0
    if abs(x) > 4:
        return 0.0
    px = math.pi * x
    return 4 * math.sin(px) * math.sin(px / 4) / (px * px)


def lanczos4_weights(f):
    w = [lanczos4(j + f - 4) for j in range(8)]
    s = 0.0
    for v in w:
        s += v
    if s > 0:
        w = [v / s for v in w]
    return w


def reflect(m, width):
    if width == 1:
        return 0
    while m < 0 or m >= width:
        m = -m if m < 0 else 2 * width - m - 2
    return m


def orient(img, code):
    """img: (h, w, 3). TIFF orientation codes; 0 and unknown codes copy."""
    if code == 2:
        return img[:, ::-1]
    if code == 3:
        return img[::-1, ::-1]
    if code == 4:
        return img[::-1, :]
    if code == 5:
        return img.transpose(1, 0, 2)
    if code == 6:
        return img[::-1].transpose(1, 0, 2)
    if code == 7:
        return img[::-1, ::-1].transpose(1, 0, 2)
    if code == 8:
        return img[:, ::-1].transpose(1, 0, 2)
    return img


def shear(img, factor, maximum):
    n, w = img.shape[0], img.shape[1]
    slope = abs(factor)
    wide = w + int((n - 1) * slope)
    out = np.zeros((n, wide, 3), dtype=img.dtype)
    src_index = [[reflect(k + j - 3, w) for k in range(w)] for j in range(8)]
    for i in range(n):
        d = (i if factor < 0 else n - 1 - i) * slope
        e = int(d)
        weights = lanczos4_weights(d - e)
        row = img[i].astype(np.float64)
        acc = np.zeros((w, 3))
        for j in range(8):
            acc = acc + weights[j] * row[src_index[j]]
        res = np.where(acc < 0, 0.0, np.where(acc >= maximum, float(maximum), np.trunc(acc)))
        out[i, e:e + w] = res.astype(img.dtype)
    return out


def border(img):
    h, w = img.shape[0], img.shape[1]
    px, py = min(w, 4), min(h, 4)
    rows = [k for k in reversed(range(py))] + list(range(h)) + [h - 1 - k for k in range(py)]
    cols = [k for k in reversed(range(px))] + list(range(w)) + [w - 1 - k for k in range(px)]
    return img[rows][:, cols]


def rotate(img, degrees, bounds, steps=6):
    """img: (h, w, 3) uint8 or uint16; bounds: the rotated bounding box's rounded (width, height)."""
    maximum = np.iinfo(img.dtype).max
    theta = degrees * 2 * math.pi / 360
    turns = math.trunc(theta / (2 * math.pi))
    if turns != 0:
        theta -= 2 * math.pi * turns
    if theta < 0:
        theta += 2 * math.pi
    octant = min(max(int(theta / (math.pi / 4)), 0), 7)
    code, quarters = [(1, 0), (8, 1), (8, 1), (3, 2), (3, 2), (6, 3), (6, 3), (1, 4)][octant]
    residual = theta if quarters == 0 else theta - quarters * math.pi / 2
    out = np.ascontiguousarray(orient(img, code))
    if abs(residual) < 0.0001 or steps == 1:
        return out
    out = border(out)
    if steps < 3:
        return out
    t = math.tan(residual / 2)
    out = shear(out, -t, maximum)
    if steps < 4:
        return out
    out = shear(np.ascontiguousarray(orient(out, 8)), -math.sin(residual), maximum)
    if steps < 5:
        return out
    out = shear(np.ascontiguousarray(orient(out, 6)), -t, maximum)
    if steps < 6:
        return out
    j, k = out.shape[0], out.shape[1]
    bw, bh = bounds
    left = (k - bw) // 2 if bw < k else 0
    top = (j - bh) // 2 if bh < j else 0
    if left > 0 or top > 0:
        out = out[top:top + min(bh, j), left:left + min(bw, k)]
    return out


def main(manifest, folder):
    """Each manifest line: name, bits (8 or 16), width, height, degrees, steps, bounding width and
    height. Reads <folder>/<name>.in (raw samples) and writes <folder>/<name>.out: the width and
    height as two little-endian 32-bit integers, then the raw samples."""
    with open(manifest) as lines:
        for line in lines:
            name, bits, w, h, degrees, steps, bw, bh = line.split()
            dtype = np.uint8 if bits == "8" else np.uint16
            img = np.fromfile(f"{folder}/{name}.in", dtype=dtype).reshape(int(h), int(w), 3)
            out = np.ascontiguousarray(rotate(img, float(degrees), (int(bw), int(bh)), int(steps)))
            with open(f"{folder}/{name}.out", "wb") as f:
                f.write(struct.pack("<ii", out.shape[1], out.shape[0]))
                f.write(out.astype(dtype).tobytes())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
