# An independent model of the tilt/shift lens displacement map, written from the behaviour:
# geometry of the tilted lens, frame fit, per-node displacements in pixels, inward edges, bounds.
import math
import numpy as np

def lens_map(width, height, step, pitch, tilt, shift, rotation, noscale, table, curve, mark=False, red_scale=0,
             blue_scale=0, window=None):
    """width, height in pixels (width the longer), pitch in mm, tilt and rotation in radians, shift in mm;
    table 21 x 20 coefficients, curve 4500 gains. Returns cells (rows, columns, 7) as float32, the
    distortion bounds and the colour bounds (left, top, right, bottom). With a window (first row, end row,
    first column, end column of the cell array) only those nodes are computed, the others stay zero."""
    W, H = width * pitch, height * pitch
    rot = min(max(rotation, -1.570796), 1.570796)
    k = 67.0 * math.tan(tilt) - shift
    cx, cy = W / 2 + math.sin(rot) * k, H / 2 + math.cos(rot) * k
    a, b = cy - H / 2, W / 2 - cx
    if abs(a) < 1e-8:
        a = -1e-8 if a < 0 else 1e-8
    slope = b / a
    icpt = cy - slope * cx
    sin_t, cos_t = math.sin(tilt), math.cos(tilt)

    def coefficients(x, y):
        u, v = cx - x, cy - y
        r = math.hypot(u, v)
        phi = math.atan(u / v) if r > 0 else 0.0
        tau = math.degrees(math.atan(math.cos(phi - rot) * sin_t / cos_t))
        neg = (y - (slope * x + icpt)) * tilt < 0
        t = min(max((-abs(tau) if neg else abs(tau)) + 10, 0.0), 20.0)
        m = int(t); n = min(m + 1, 20); f = t - m
        c = [table[m][i] + f * (table[n][i] - table[m][i]) for i in range(15)]
        return u, v, r, c, t, f

    def poly(c, r):
        return (c[0] * r + c[1] * r ** 2 + c[2] * r ** 3 + c[3] * r ** 4 + c[4] * r ** 5) / 1000.0

    def distortion(x, y):
        u, v, r, c, _, _ = coefficients(x, y)
        if r == 0:
            return 0.0, 0.0
        d = poly(c[10:15], r)
        return float(np.float32(u * d / r)), float(np.float32(v * d / r))

    def colour(x, y):
        u, v, r, c, t, f = coefficients(x, y)
        g = curve[min(int(r * 100), 4499)] - 1.0
        if r == 0:
            red = blue = 0.0
        else:
            red, blue = poly(c[0:5], r) / r, poly(c[5:10], r) / r
        if mark:
            mv = 0.0
            if math.hypot(x - 24.528, y - 18.396) < 0.5: mv = -0.9
            if math.hypot(x - 24.528, y - 29.4336) < 0.25: mv += 100.9
            if f < 0.09 and t > 0.0001: mv -= 0.9
            g += mv
        if red_scale: red = red * red_scale / 100.0
        if blue_scale: blue = blue * blue_scale / 100.0
        return [u * red, v * red, u * blue, v * blue, g]

    s = step * pitch
    def candidates(length):
        out = [0.0, length]
        j = 1
        while j * s < length + 0.5 * s:
            out.append(j * s); j += 1
        return out
    def pick(points, value, largest):
        best, bv = points[0], value(points[0])
        for p in points[1:]:
            q = value(p)
            if (q > bv) if largest else (q < bv):
                best, bv = p, q
        return best
    def solve_low(start, fn):
        p = start
        for _ in range(30):
            e = p + fn(p)
            if 0 <= e <= 0.01: break
            p -= e / 2 if e > 0 else e
        return p
    def solve_high(edge, start, fn):
        p = start
        for _ in range(30):
            e = p + fn(p) - edge
            if -0.01 <= e <= 0: break
            p -= e / 2 if e < 0 else e
        return p
    yl = pick(candidates(H), lambda y: distortion(0, y)[0], False)
    left = solve_low(-distortion(0, yl)[0], lambda x: distortion(x, yl)[0])
    xb = pick(candidates(W), lambda x: distortion(x, 0)[1], False)
    bottom = solve_low(-distortion(xb, 0)[1], lambda y: distortion(xb, y)[1])
    yr = pick(candidates(H), lambda y: distortion(W, y)[0], True)
    right = solve_high(W, W - distortion(W, yr)[0], lambda x: distortion(x, yr)[0])
    xt = pick(candidates(W), lambda x: distortion(x, H)[1], True)
    top = solve_high(H, H - distortion(xt, H)[1], lambda y: distortion(xt, y)[1])
    F, G = right - left, top - bottom
    if F / G > W / H:
        d = (F - G * W / H) / 2; left += d; right -= d
    else:
        d = (G - F * H / W) / 2; bottom += d; top -= d
    scale = (right - left) / W

    cols = int(math.ceil(np.float32(width) / np.float32(step))) + 2
    rows = int(math.ceil(np.float32(height) / np.float32(step))) + 2
    cells = np.zeros((rows, cols, 7), dtype=np.float32)
    r0, r1, c0, c1 = window if window else (0, rows, 0, cols)
    r0, r1, c0, c1 = max(r0, 0), min(r1, rows), max(c0, 0), min(c1, cols)
    for i in range(r0 - 1, r1 - 1):
        for j in range(c0 - 1, c1 - 1):
            x, y = j * s, H - i * s
            r0, r1, b0, b1, g = colour(x, y)
            if noscale:
                dx, dy = distortion(x, y)
            else:
                xs, ys = left + j * scale * s, top - i * scale * s
                dx, dy = distortion(xs, ys)
                dx, dy = dx - (x - xs), dy - (y - ys)
            red = (np.float32(r0) / pitch, np.float32(r1) / -pitch)
            blue = (np.float32(b0) / pitch, np.float32(b1) / -pitch)
            cells[i + 1, j + 1] = [red[0], red[1], dx / pitch, dy / -pitch, blue[0], blue[1], g]
    def bounds(xs, ys):
        return [math.floor(min(0.0, xs.min())), math.floor(min(0.0, ys.min())),
                math.ceil(max(0.0, xs.max())), math.ceil(max(0.0, ys.max()))]
    dist_bounds = bounds(cells[:, :, 2], cells[:, :, 3])
    colour_bounds = bounds(np.concatenate([cells[:, :, 0], cells[:, :, 4]]), np.concatenate([cells[:, :, 1], cells[:, :, 5]]))
    cells[:2, :, 3] = np.maximum(cells[:2, :, 3], np.float32(0.0001))
    cells[-2:, :, 3] = np.minimum(cells[-2:, :, 3], np.float32(-0.0001))
    cells[:, :2, 2] = np.maximum(cells[:, :2, 2], np.float32(0.0001))
    cells[:, -2:, 2] = np.minimum(cells[:, -2:, 2], np.float32(-0.0001))
    return cells, dist_bounds, colour_bounds
