#!/usr/bin/env python3
"""Checks the previews of imported VXF files against the scene the capture generator lights
its captures with, without the engine: tifffile reads each file, numpy builds the scene.

Usage: PreviewGeometry.py FILE.vxf ...

For each file it prints "<name> good" or "<name> bad: <why>" and exits with 1 when any is bad.
Checked: the 16-bit preview (the 16-bit RGB sub-directory) has the upright visible size divided
by one whole divisor of at least 2; every row and column of it holds light (no empty band or
quadrant); its green channel follows the scene turned upright by the file's orientation, and
matches that orientation clearly better than any other; read as its flags word (tag 50460)
says (packed: unpacked for the class of the whole white scale; else divided by that gain), it
has the scene's levels in sensor units; the 8-bit preview of the first directory, stored in
sensor orientation, follows the scene once turned by the same tag (in rank: it is toned), and
shows the scene's white as white.
"""
import sys

import numpy as np
import tifffile

WHITE = 16383


def scene(width, height):
    """The generator's light on the sensor, pixel by pixel (row y, column x)."""
    x = np.arange(width)[None, :].repeat(height, 0)
    y = np.arange(height)[:, None].repeat(width, 1)
    fx = x / width
    fy = y / height
    light = 400 + (5000 * fx).astype(np.int64) + (2500 * fy).astype(np.int64)
    patches = np.array([800, 2500, 5000, 7500, 10000, 13000])
    patch = (fx < 0.45) & (fy >= 0.6)
    index = np.minimum(1, ((fy - 0.6) / 0.2).astype(np.int64)) * 3 + np.minimum(2, (fx / 0.15).astype(np.int64))
    light = np.where(patch, patches[np.clip(index, 0, 5)], light)
    bars = (fx >= 0.55) & (fx < 0.9) & (fy < 0.4)
    light = np.where(bars, np.where((fx * 60).astype(np.int64) & 1, 9000, 1500), light)
    dx = fx - 0.72
    dy = (fy - 0.72) * height / width
    light = np.where(dx * dx + dy * dy < 0.01, 12000, light)
    hot = (fx >= 0.20) & (fx < 0.24) & (fy >= 0.15) & (fy < 0.19)
    light = np.where(hot, 40000, light)
    return np.minimum(light, WHITE).astype(np.float64)


def upright(image, orientation):
    """An image stored in sensor orientation, turned as its orientation tag says."""
    if orientation == 6:
        return np.rot90(image, -1)
    if orientation == 8:
        return np.rot90(image, 1)
    if orientation == 3:
        return np.rot90(image, 2)
    return image


def block_means(image, k, rows, columns):
    return image[: rows * k, : columns * k].reshape(rows, k, columns, k).mean(axis=(1, 3))


def reduction_shift(scale):
    """log2 of the preview builder's reduction class for a scale."""
    for limit, shift in ((80, 7), (36, 6), (20, 5), (12, 4), (6, 3), (2.5, 2), (1.5, 1)):
        if scale >= limit:
            return shift
    return 0


def ungained(samples, flags, white_level):
    """The stored 16-bit preview in sensor units, as its flags word says it is stored."""
    gain = int(65536.0 / (white_level + 1))
    d = samples.astype(np.int64)
    if not flags & 2:
        return d // gain if gain >= 2 else d
    n = reduction_shift(gain)
    if n == 0:
        return d
    low = d & ((1 << n) - 1)
    top = np.where(d & 0x8000, d & (0xFFFF >> n), d) | (low << (16 - n))
    return np.where(low == 0, d >> n, top)


def rank_correlation(a, b):
    rank = lambda v: np.argsort(np.argsort(v.ravel(), kind="stable"), kind="stable").astype(np.float64)
    return correlation(rank(a), rank(b))


def correlation(a, b):
    if a.shape != b.shape:
        return -1.0
    a = a - a.mean()
    b = b - b.mean()
    norm = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / norm) if norm > 0 else -1.0


def check(path):
    with tifffile.TiffFile(path) as tiff:
        first = tiff.pages[0]
        orientation = int(first.tags[274].value) if 274 in first.tags else 1
        flags = int(first.tags[50460].value) if 50460 in first.tags else 0
        eight = first.asarray()
        preview = raw = None
        for page in first.pages:
            if page.bitspersample == 16 and page.samplesperpixel == 3:
                preview = page.asarray()
            elif page.samplesperpixel == 1:
                raw = page
        if preview is None or raw is None:
            return "no 16-bit preview or no raw directory"
        origin = [int(v) for v in raw.tags[50719].value] if 50719 in raw.tags else [0, 0]
        size = [int(round(float(v[0]) / v[1])) if isinstance(v, tuple) else int(v) for v in raw.tags[50720].value]
        white_level = int(np.ravel(raw.tags[50717].value)[0]) if 50717 in raw.tags else 65535
    if origin != [0, 0]:
        return "a crop origin of %s, which this check does not model" % origin
    width, height = size
    light = scene(width, height)
    seen = upright(light, orientation)
    rows, columns = preview.shape[:2]
    k = seen.shape[1] // columns if columns else 0
    if k < 2 or (seen.shape[1] // k, seen.shape[0] // k) != (columns, rows):
        return "a 16-bit preview of %d x %d for a visible image of %d x %d upright" % (
            columns, rows, seen.shape[1], seen.shape[0])
    green = preview[..., 1].astype(np.float64)
    if green.mean(axis=1).min() < 0.2 * green.mean() or green.mean(axis=0).min() < 0.2 * green.mean():
        return "rows or columns of the 16-bit preview hold no light"
    scores = {}
    for turn in (1, 3, 6, 8):
        model = upright(light, turn)
        if model.shape[0] // k == rows and model.shape[1] // k == columns:
            scores[turn] = correlation(green, block_means(model, k, rows, columns))
    right = scores.get(orientation, -1.0)
    others = [v for t, v in scores.items() if t != orientation]
    if right < 0.95:
        return "the 16-bit preview does not follow the scene (correlation %.3f)" % right
    if others and max(others) > right - 0.2:
        return "the 16-bit preview fits another orientation nearly as well (%s)" % scores
    model = block_means(seen, k, rows, columns)
    below = model < 0.9 * WHITE
    levels = ungained(preview[..., 1], flags, white_level)[below].astype(np.float64)
    slope = (levels * model[below]).sum() / (model[below] * model[below]).sum()
    if not 0.8 <= slope <= 1.25:
        return "the 16-bit preview read as its flags %d say has %.2f times the scene's levels" % (flags, slope)
    if eight.ndim != 3 or eight.shape[2] != 3:
        return "the first directory is not an 8-bit RGB preview"
    turned = upright(eight[..., 1].astype(np.float64), orientation)
    if turned.shape != green.shape:
        return "an 8-bit preview of %s, turned, for a 16-bit one of %s" % (eight.shape[:2], green.shape)
    eight_score = rank_correlation(turned, model)
    if eight_score < 0.95:
        return "the 8-bit preview does not follow the scene (rank correlation %.3f)" % eight_score
    white = turned[model >= WHITE - 1]
    if white.size and white.mean() < 245:
        return "the scene's white shows as %.0f in the 8-bit preview" % white.mean()
    return None


def main(paths):
    bad = False
    for path in paths:
        why = check(path)
        name = path.rsplit("/", 1)[-1]
        if why:
            bad = True
            print("%s bad: %s" % (name, why))
        else:
            print("%s good" % name)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
