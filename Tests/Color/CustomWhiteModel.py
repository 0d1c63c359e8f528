"""An independent model of the custom white's gain map and its corrections, written with numpy
from the description of the reference grid, for the tests to compare against.

  CustomWhiteModel.py gain    PARAMS.json OUT.f64   the gain map (columns x rows x 4)
  CustomWhiteModel.py crop    PARAMS.json IN.u16 OUT.u16   a crop corrected with the grid
  CustomWhiteModel.py preview PARAMS.json IN.u16 OUT.u16   an RGB preview corrected with a map
  CustomWhiteModel.py tiles   PARAMS.json IN.u16 OUT.u16   tile means of a mosaic
"""
import json
import sys

import numpy as np


def normalise(levels, p, equal):
    """levels: (..., 4)"""
    w = np.array([1, 1, 1, 1.0]) if equal else np.array([1, 0.5, 0.5, 1.0])
    s = (levels * w).sum(axis=-1, keepdims=True)
    if p["colors"] and p["light"]:
        return levels
    if p["colors"]:
        return levels / s
    if p["light"]:
        return np.repeat(s * 0.25, 4, axis=-1)
    return np.ones_like(levels)


def grid(p):
    return np.array(p["levels"], dtype=np.float64).reshape(p["height"], p["width"], 4)


def reference(p, equal):
    g = grid(p)
    if p["center"]:
        r0, c0 = p["height"] // 2, p["width"] // 2
        g = g[r0:r0 + 2, c0:c0 + 2]
    return normalise(g.reshape(-1, 4).mean(axis=0), p, equal)


def levels_at(p, equal, x, y):
    """x, y: arrays of metres from the centre"""
    g = grid(p)
    W, H = p["width"], p["height"]
    u = (W - 1) * (p["hsize"] / 2 + x) / p["hsize"]
    v = (H - 1) * (p["vsize"] / 2 + y) / p["vsize"]
    # Outside the grid the edge tiles hold; inside, bilinear between tiles.
    u = np.clip(u, 0, W - 1)
    v = np.clip(v, 0, H - 1)
    c = np.minimum(np.floor(u).astype(int), W - 2)
    r = np.minimum(np.floor(v).astype(int), H - 2)
    fu = (u - c)[..., None]
    fv = (v - r)[..., None]
    top = (1 - fu) * g[r, c] + fu * g[r, c + 1]
    bottom = (1 - fu) * g[r + 1, c] + fu * g[r + 1, c + 1]
    return normalise((1 - fv) * top + fv * bottom, p, equal)


def gain_map(p):
    cols, rows = p["columns"], p["rows"]
    four = p["four"]
    if p["tileSpacing"]:
        spacing = p["tileSize"]
    else:
        extent = p["imageWidth"] if (p["orientation"] // 90) % 2 else p["imageHeight"]
        spacing = extent / (rows - 1)
    step = spacing * p["pitch"]
    t = p["orientation"] - p["recordOrientation"]
    jj, ii = np.mgrid[0:rows, 0:cols].astype(np.float64)
    di = ii - (cols - 1) / 2
    dj = jj - (rows - 1) / 2
    if -45 <= t < 45:
        x, y = step * di, step * dj
    elif 45 <= t < 135:
        x, y = step * dj, -step * di
    elif 135 <= t < 225:
        x, y = -step * di, -step * dj
    else:
        x, y = -step * dj, step * di
    ref = reference(p, four)
    pt = levels_at(p, four, x, y)
    if four:
        m = ref / pt
    else:
        m = np.stack([ref[0] / pt[..., 0], (ref[1] + ref[2]) / (pt[..., 1] + pt[..., 2]), ref[3] / pt[..., 3],
                      np.ones(pt.shape[:-1])], axis=-1)
    m = m.astype(np.float32)
    smallest = min(1.0, float(m.min()))
    if p["version"] >= 2 and smallest < 1:
        m = m / np.float32(smallest)
    return m.astype(np.float32)


def crop(p, samples):
    """Every sample of a crop (rows x rowLength x spp) multiplied by the bilinear gain of its
    position; the grid's edge entries hold beyond it."""
    q = dict(p, columns=p["width"], rows=p["height"], four=True, tileSpacing=True, orientation=0)
    g = gain_map(q).astype(np.float64)
    s = p["tileSize"]
    left, top, right, bottom = p["rect"]
    spp = p["spp"]
    rows, length = bottom - top, p["rowLength"]
    data = samples.reshape(-1, length, spp).astype(np.float64)
    ys = np.arange(top, bottom)[:, None]
    xs = np.arange(left, right)[None, :]
    u = (xs - p["x0"]) / s
    v = (ys - p["y0"]) / s
    i = np.floor(u).astype(int)
    j = np.floor(v).astype(int)
    fx = (u - i)[..., None]
    fy = (v - j)[..., None]
    W, H = p["width"], p["height"]
    i0, i1 = np.clip(i, 0, W - 1), np.clip(i + 1, 0, W - 1)
    j0, j1 = np.clip(j, 0, H - 1), np.clip(j + 1, 0, H - 1)
    gains = ((1 - fy) * (1 - fx) * g[j0, i0] + (1 - fy) * fx * g[j0, i1] + fy * (1 - fx) * g[j1, i0]
             + fy * fx * g[j1, i1])
    black = p["black"]
    out = data.copy()
    block = data[:rows, :right - left, :]
    if spp == 3:
        per = np.stack([gains[..., 0], (gains[..., 1] + gains[..., 2]) / 2, gains[..., 3]], axis=-1)
    else:
        channel = np.broadcast_to(2 * (ys % 2) + (xs % 2), gains.shape[:2])
        mosaic = np.take_along_axis(gains, channel[..., None], axis=-1)
        per = np.repeat(mosaic, spp, axis=-1)
    corrected = np.trunc((block - black) * per + black)
    corrected = np.clip(corrected, 0, 65534)
    corrected[block == 65535] = 65535
    out[:rows, :right - left, :] = corrected
    return out.astype(np.uint16)


def preview(p, rgb):
    q = dict(p, four=False, tileSpacing=False)
    g = gain_map(q).astype(np.float64)
    cols, rows = p["columns"], p["rows"]
    w, h = p["previewWidth"], p["previewHeight"]
    u = np.arange(w) * (cols - 1) / w
    v = np.arange(h) * (rows - 1) / h
    c = np.floor(u).astype(int)
    r = np.floor(v).astype(int)
    fx = (u - c)[None, :, None]
    fy = (v - r)[:, None, None]
    c1 = np.minimum(c + 1, cols - 1)
    r1 = np.minimum(r + 1, rows - 1)
    R, C = r[:, None], c[None, :]
    R1, C1 = r1[:, None], c1[None, :]
    gains = ((1 - fy) * (1 - fx) * g[R, C] + (1 - fy) * fx * g[R, C1] + fy * (1 - fx) * g[R1, C]
             + fy * fx * g[R1, C1])[..., :3]
    data = rgb.reshape(h, w, 3).astype(np.float64)
    return np.minimum(np.trunc(data * gains), 65535).astype(np.uint16)


def tiles(p, mosaic):
    s, W, H = p["tileSize"], p["width"], p["height"]
    data = mosaic.reshape(p["rows"], p["rowLength"]).astype(np.int64)
    r0, c0 = p["startRow"], p["startColumn"]
    block = data[r0:r0 + H * s, c0:c0 + W * s].reshape(H, s, W, s)
    out = np.zeros((H, W, 4), dtype=np.int64)
    for k, (dr, dc) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        sums = block[:, dr::2, :, dc::2].sum(axis=(1, 3))
        out[..., k] = np.maximum(sums // (s * s // 4) - p["black"], 0)
    return out.astype(np.uint16)


def main():
    kind, params = sys.argv[1], json.load(open(sys.argv[2]))
    if kind == "gain":
        gain_map(params).astype(np.float64).tofile(sys.argv[3])
        return
    data = np.fromfile(sys.argv[3], dtype=np.uint16)
    result = {"crop": crop, "preview": preview, "tiles": tiles}[kind](params, data)
    result.tofile(sys.argv[4])


if __name__ == "__main__":
    main()
