# An independent model of the surface-model dust remover's parts, written from the behaviour:
# the weight map, ring levels, radial gain, smooth surface, luminance, gain ratio, detail median,
# ring mean, radial interpolation and blend, and the line-circle solution.
#
# Called as: DustSurfaceModel.py <operation> <input file> <output file> [<input> <output> ...]
# Images travel as int32 width, height, channels, then uint16 samples row by row (channels
# interleaved); numbers as float64 arrays.
import math
import sys

import numpy as np

f32 = np.float32


def read_image(path):
    raw = open(path, 'rb').read()
    w, h, c = np.frombuffer(raw[:12], dtype='<i4')
    return np.frombuffer(raw[12:], dtype='<u2').reshape(h, w, c).copy()


def write_image(path, image):
    h, w, c = image.shape
    with open(path, 'wb') as out:
        out.write(np.array([w, h, c], dtype='<i4').tobytes())
        out.write(image.astype('<u2').tobytes())


def trunc_sample(v):
    """A level truncated into a sample, 0 for a level that is not a number."""
    if not v > 0:
        return 0
    return 65535 if v >= 65535 else int(v)


# ---- the weight map ----

def weight_map(count=8, size=33):
    c = (size - 1) // 2
    points = []
    for k in range(count):
        angle = f32(f32(k) * f32(6.283184)) / f32(count)
        x = f32(f32(math.cos(angle)) * f32(14.666666)) + f32(c)
        y = f32(f32(math.sin(angle)) * f32(14.666666)) + f32(c)
        points.append((f32(x), f32(y)))
    ys, xs = np.mgrid[0:size, 0:size].astype(f32)
    raw = np.zeros((size, size, count), dtype=f32)
    for k, (px, py) in enumerate(points):
        dy, dx = ys - py, xs - px
        d = np.sqrt(dy * dy + dx * dx).astype(f32)
        safe = np.where(d > f32(0.001), d, f32(1))
        raw[:, :, k] = np.where(d > f32(0.001), f32(1) / safe, f32(999.99994))
    total = np.zeros((size, size), dtype=f32)
    for k in range(count):
        total = total + raw[:, :, k]
    return points, raw / total[:, :, None]


def weighted_level(weights, levels):
    s = np.zeros(weights.shape[:2], dtype=f32)
    for k in range(weights.shape[2]):
        s = s + weights[:, :, k] * f32(levels[k])
    return s


def grid_masks(n):
    a = n / 2.0
    ys, xs = np.mgrid[0:n, 0:n].astype(np.float64)
    d2 = (xs - a) ** 2 + (ys - a) ** 2
    inner = (a / 1.2) * (a / 1.2)
    return d2 < inner, (inner < d2) & (d2 < a * a), d2, a


def ring_levels(grid, weights):
    n = grid.shape[0]
    _, ring, _, _ = grid_masks(n)
    owner = np.argmax(weights, axis=2)       # the first point on ties
    levels = []
    for k in range(weights.shape[2]):
        values = grid[:, :, 1][ring & (owner == k)].astype(np.float64)
        levels.append(f32(values.sum()) / f32(len(values)) if len(values) else f32('nan'))
    return levels


def radial_gain(grid, weights, levels):
    out = grid.copy()
    inside, _, _, _ = grid_masks(grid.shape[0])
    s = weighted_level(weights, levels)
    for y in range(grid.shape[0]):
        for x in range(grid.shape[1]):
            if not inside[y, x]:
                out[y, x, 1] = 1000
                continue
            with np.errstate(divide='ignore', invalid='ignore'):
                ratio = f32(s[y, x]) / f32(grid[y, x, 0])
            out[y, x, 1] = int(f32(ratio * f32(1000))) if ratio < f32(4) else 4000
    return out


def fill_smooth(grid, weights, levels, wider):
    out = grid.copy()
    _, _, d2, a = grid_masks(grid.shape[0])
    radius = 1.1 * a / 1.2 if wider else a / 1.2
    s = weighted_level(weights, levels)
    for y, x in zip(*np.nonzero(d2 < radius * radius)):
        out[y, x, :] = trunc_sample(float(s[y, x]))
    return out


# ---- operations on square crops ----

def luminance(image):
    out = image.copy()
    for y in range(image.shape[0]):
        for x in range(image.shape[1]):
            r, g, b = (float(v) for v in image[y, x])
            out[y, x, :] = trunc_sample(0.298 * r + 0.587 * g + 0.144 * b)
    return out


def gain_ratio(first, second):
    out = first.copy()
    with np.errstate(divide='ignore', invalid='ignore'):
        ratio = (second[:, :, 1].astype(f32) / first[:, :, 1].astype(f32)) * f32(8000)
    for y in range(first.shape[0]):
        for x in range(first.shape[1]):
            v = ratio[y, x]
            out[y, x, 1] = 8000 if np.isnan(v) else (int(v) if v < f32(65500) else 65500)
    return out


def remove_detail(image):
    out = image.copy()
    h, w = image.shape[:2]
    e = w / 2.0 - w / 2.0 / 1.2
    ch1 = image[:, :, 1]
    for y in range(h):
        for x in range(w):
            if e < x < w - e and e < y < h - e and 2 <= x <= w - 3 and 2 <= y <= h - 3:
                out[y, x, 0] = np.sort(ch1[y - 2:y + 3, x - 2:x + 3].ravel())[12]
            else:
                out[y, x, 0] = ch1[y, x]
    out[:, :, 1] = out[:, :, 0]
    return out


def ring_mean(image):
    w = image.shape[1]
    a = w / 2.0
    b = math.ceil(a)
    ys, xs = np.mgrid[0:image.shape[0], 0:w]
    d2 = ((xs - b) ** 2 + (ys - b) ** 2).astype(np.float64)
    ring = ((a / 1.2) * (a / 1.2) < d2) & (d2 < a * a)
    values = image[:, :, 1][ring].astype(np.float64)
    return f32(values.sum() / len(values)) if len(values) else f32('nan')


def mean3x3(image, x, y):
    h, w = image.shape[:2]
    x, y = min(max(x, 0), w - 1), min(max(y, 0), h - 1)
    window = image[max(y - 1, 0):y + 2, max(x - 1, 0):x + 2, 1]
    return f32(int(window.astype(np.int64).sum())) / f32(window.size)


def interpolate_radial(source):
    out = source.copy()
    w = source.shape[1]
    half = w / 2.0
    r = half / 1.2 + 1
    centre = int(half)
    m = ring_mean(source)
    for i in range(int(-1 - r), int(r + 1)):
        for j in range(int(-1 - r), int(r + 1)):
            px, py = centre + j, centre + i
            if not (0 <= px < w and 0 <= py < source.shape[0]):
                continue
            g = math.sqrt(i * i + j * j)
            if g > r or np.isnan(m):
                out[py, px] = source[py, px]
                continue
            if j != 0:
                dx = math.copysign(r / math.sqrt(1 + (i / j) * (i / j)), j)
                dy = dx * (i / j)
            else:
                dx, dy = 0.0, (-r if i < 0 else r)
            c = float(mean3x3(source, int(half + dx), int(half + dy)))
            out[py, px, :] = trunc_sample((r - g) / r * float(m) + g / r * c)
    return out


def blend_radial(first, second):
    out = second.copy()
    half = second.shape[1] / 2.0
    b = half / 1.2
    for y in range(second.shape[0]):
        for x in range(second.shape[1]):
            d = math.sqrt((x - half) * (x - half) + (y - half) * (y - half))
            if not d < b:
                continue
            inner = float(first[y, x, 1])
            if d > 0.1 * b:
                t = (d - 0.1 * b) / (0.9 * b)
                out[y, x, :] = trunc_sample((1 - t) * inner + t * float(second[y, x, 1]))
            else:
                out[y, x, :] = trunc_sample(inner)
    return out


# ---- the line and the circle ----

def line_circle(x0, y0, s, cx, cy, r, vertical):
    """Crossings of the line through (x0, y0) with slope s (or x = x0) and the circle, straight
    from the geometry: the two points (in either order) and the count."""
    ux, uy = (0.0, 1.0) if vertical else (1.0, s)
    # Points of the line: (x0 + t ux, y0 + t uy) at distance r from the centre.
    ex, ey = x0 - cx, y0 - cy
    g = ux * ux + uy * uy
    bq = 2 * (ex * ux + ey * uy)
    cq = ex * ex + ey * ey - r * r
    d = bq * bq - 4 * g * cq
    # The solver tests its discriminant in units of the flatter axis: scale it back.
    flat = ux * ux if ux * ux >= uy * uy else uy * uy
    if d / flat < -0.00001:
        return [0, 0, 0, 0], 0
    root = math.sqrt(max(d, 0))
    t1, t2 = (root - bq) / (2 * g), (-bq - root) / (2 * g)
    return [x0 + t1 * ux, y0 + t1 * uy, x0 + t2 * ux, y0 + t2 * uy], 2


def run(operation, source, target):
    if operation == 'weights':
        points, weights = weight_map()
        np.concatenate([np.array(points, dtype=np.float64).ravel(), weights.astype(np.float64).ravel()]).tofile(target)
        return
    if operation == 'lines':
        rows = np.fromfile(source, dtype=np.float64).reshape(-1, 7)
        out = []
        for x0, y0, s, cx, cy, r, vertical in rows:
            crossings, n = line_circle(x0, y0, s, cx, cy, r, vertical != 0)
            out += crossings + [n]
        np.array(out, dtype=np.float64).tofile(target)
        return
    image = read_image(source)
    if operation == 'grid':
        _, weights = weight_map()
        levels = ring_levels(image, weights)
        gain = radial_gain(image, weights, levels)
        smooth = fill_smooth(image, weights, levels, False)
        wider = fill_smooth(image, weights, levels, True)
        write_image(target, np.concatenate([gain, smooth, wider], axis=0))
        np.array(levels, dtype=np.float64).tofile(target + '.levels')
        return
    if operation == 'crop':
        # The crop operations one after another on the same input, stacked.
        lum = luminance(image)
        shifted = image.copy()
        shifted[:, :, 1] = image[:, :, 0]
        stages = [lum, remove_detail(image), gain_ratio(image, shifted), interpolate_radial(image),
                  blend_radial(shifted, image)]
        write_image(target, np.concatenate(stages, axis=0))
        np.array([ring_mean(image)], dtype=np.float64).tofile(target + '.mean')
        return
    raise SystemExit('unknown operation ' + operation)


def main():
    operation, files = sys.argv[1], sys.argv[2:]
    for k in range(0, len(files) - 1, 2):
        run(operation, files[k], files[k + 1])


if __name__ == '__main__':
    main()
