# Reference model of the live video's two focus measures, written from their description (not from
# the engine's code): the raw measure over same-colour samples of a frame, and the luminance
# measure over a rendered frame. Plain python with numpy, every value in float64.
import numpy as np


def focus_raw(frame, first_row, row_count, x, y, left, width, height, radius, defective):
    """frame: 2-D array of the frame's samples (rows of the row width); first_row: the first image
    row; the first reference row is first_row + row_count. (x, y): frame column and window row of
    the point; the window covers columns left .. left + width - 1 and rows 0 .. height - 1. defective: set of
    frame columns to skip. A split readout is measured on the rows its picture shows: the frame is
    then those rows with a reference row of 0 after them."""
    frame = np.asarray(frame, dtype=np.int64)
    rows, row_width = frame.shape
    limit = height

    def usable(c, r):
        return (left <= c <= left + width - 1 and 0 <= r <= limit - 1 and c not in defective
                and 0 <= c < row_width and first_row + r < rows and first_row + row_count < rows)

    def value(c, r):
        return float(frame[first_row + r, c] - frame[first_row + row_count, c])

    even = (radius // 2) * 2
    samples = {}
    for dy in range(-even, even + 1, 2):
        for dx in range(-even, even + 1, 2):
            if dx * dx + dy * dy > radius * radius:
                continue
            c, r = x + dx, y + dy
            if usable(c, r):
                samples[(c, r)] = value(c, r)
    if len(samples) < 2:
        return 0.0
    low, high = min(samples.values()), max(samples.values())
    if high <= 0:
        return 0.0
    mid = (low + high) / 2.0
    total, pairs = 0.0, 0
    for (c, r), v in samples.items():
        for nc, nr in ((c, r - 2), (c, r + 2), (c - 2, r), (c + 2, r)):
            if not usable(nc, nr):
                continue
            n = value(nc, nr)
            if (v - mid) * (n - mid) < 0:
                total += (n - v) ** 2
                pairs += 1
    if pairs < 2:
        return 0.0
    return min(1.0, (total / pairs / (high - low) / 30000.0) ** 0.25)


def focus_rgb(rgb, px, py, radius):
    """rgb: array of height x width x 3 floats; (px, py): the point relative to the frame."""
    rgb = np.asarray(rgb, dtype=np.float64)
    height, width = rgb.shape[0], rgb.shape[1]
    lum = 0.2 * rgb[:, :, 0] + 0.7 * rgb[:, :, 1] + 0.1 * rgb[:, :, 2]
    cx, cy = int(px * width), int(py * height)
    disc = []
    for dy in range(-radius, radius):
        for dx in range(-radius, radius):
            if dx * dx > radius * radius - dy * dy:
                continue
            c, r = cx + dx, cy + dy
            if 1 <= c <= width - 2 and 1 <= r <= height - 2:
                disc.append((c, r))
    if len(disc) < 2:
        return 0.0
    low, high = 1.0, 0.0
    for c, r in disc:
        low, high = min(low, lum[r, c]), max(high, lum[r, c])
    mid = (low + high) / 2.0
    total, pairs = 0.0, 0
    for c, r in disc:
        v = lum[r, c]
        for nc, nr in ((c, r - 1), (c, r + 1), (c - 1, r), (c + 1, r)):
            n = lum[nr, nc]
            if (v - mid) * (n - mid) < 0:
                total += (n - v) ** 2
                pairs += 1
    if pairs == 0:
        return 0.0
    return min(1.0, ((high - low) * total / pairs) ** 0.25)
