#!/usr/bin/python3
"""Previews stored on a camera back's card and what their development into 8-bit RGB gives,
written from the description of the back's preview encodings, for the preview tests.

Each case is an image record block (packed by StorageRecordsModel.py) whose encoded preview
bytes this script chooses, with the 16-bit rows the decoding gives and the 8-bit preview the
square-root rendering makes of them. Previews made from raw pixels are cases of their own:
a Bayer mosaic and the 8-bit preview of its decimated blocks.

Usage: StoragePreviewModel.py <output folder>. Writes <case>.block, <case>.rows (16-bit
little-endian), <case>.preview, raw_<case>.raw and raw_<case>.preview, and cases.json.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import StorageRecordsModel as records  # noqa: E402


# ---- the decoding curves ----------------------------------------------------------------------

def curve_a(b):
    if b <= 15:
        v = b * 16
    elif b <= 27:
        v = b * 32 - 256
    elif b <= 47:
        v = b * 64 - 1024
    elif b <= 95:
        v = b * 128 - 4096
    elif b <= 191:
        v = b * 256 - 16384
    else:
        v = b * 512
    return v % 65536


def curve_b(b):
    steps = [(15, 16, 0), (39, 32, -256), (119, 64, -1536), (167, 128, -9216), (215, 256, -30720),
             (231, 512, -86016), (247, 1024, -204800), (255, 2048, 0)]
    for top, scale, offset in steps:
        if b <= top:
            return (b * scale + offset) % 65536
    raise ValueError(b)


def encode(i):
    if i <= 63:
        return i >> 4
    if i <= 255:
        return (i >> 5) + 2
    if i <= 1023:
        return (i * 160 >> 13) + 5
    if i <= 3583:
        return (i >> 6) + 9
    if i <= 7167:
        return (i * 96 >> 13) + 23
    if i <= 12287:
        return (i >> 7) + 51
    if i <= 18435:
        return (i * 40 >> 13) + 87
    if i <= 20479:
        return (i >> 8) + 105
    if i <= 26623:
        return (i * 24 >> 13) + 125
    if i <= 45055:
        return (i >> 9) + 151
    if i <= 57343:
        return (i >> 10) + 195
    return (i >> 11) + 223


def inverse_encoding():
    table = {}
    for i in range(65536):
        table.setdefault(encode(i), i)
    return [table[c] for c in range(255)] + [65535]


INVERSE = inverse_encoding()


# ---- the record's values ----------------------------------------------------------------------

def f32(values):
    return [float(np.float32(v)) for v in values]


def record_values(r):
    """The values the development reads, in the single precision the record keeps them."""
    d = records.decode_image(r)
    matrix = f32(d['matrix'])
    stored_gains = f32([g / 4096 for g in r['gains']])
    gains = f32(d['gains'])
    if r['kind'] > 2:
        derived = [float(np.float32(np.float32(matrix[k]) * np.float32(stored_gains[k % 3]))) for k in range(9)]
    else:
        derived = [1.0 if k % 4 == 0 else 0.0 for k in range(9)]
    width, height = d['previewsize']
    return {'matrix': matrix, 'gains': gains, 'derived': derived, 'backmodel': d['backmodel'],
            'firmware': r['firmware'][0], 'kind': r['kind'], 'width': width, 'height': height,
            'extra': d['extrarows']}


def mode_of(v):
    f = v['firmware']
    if v['kind'] == 1:
        return 1 if f & 0xFF <= 14 else 2
    if v['kind'] != 3:
        return 0
    if f & 0xE0 == 0xE0:
        return 5
    return 4 if v['backmodel'] == 13 else 3


def trunc_sample(x):
    """A linear value as a 16-bit sample: truncated, at most 65535; below 0 it is 0."""
    if x >= 65535:
        return 65535
    if x <= 0:
        return 0
    return int(math.trunc(x))


def repaired_green(r, g, b):
    if g >= 233 and r <= 253 and b <= 253:
        if r == 253 and b == 253:
            return (r + b) >> 1
        if r == 253 and b >= 233:
            return r
        if b == 253 and r >= 233:
            return b
    return g


def develop_rows(v, stored):
    """The 16-bit RGB rows of an encoded preview."""
    mode = mode_of(v)
    w, h = v['width'], v['height']
    g = v['gains']
    rows = np.zeros((h, w, 3), dtype=np.int64)
    if mode in (1, 2):
        decode = curve_a if mode == 1 else curve_b
        if mode == 1:
            scale = [624, None, 289]
        else:
            scale = [int(math.trunc(gc * 256 + 0.5)) for gc in g]
        for i in range(h):
            b = stored[i * 3 * w:(i + 1) * 3 * w]
            for j in range(w):
                codes = [b[2 * j], b[2 * j + 1], b[2 * w + j]]
                for c in range(3):
                    value = decode(codes[c])
                    if scale[c] is not None:
                        value = min(65535, ((value & 0xFFF0) * scale[c]) >> 8)
                    rows[i, j, c] = value
        return rows
    derived = np.array(v['derived'], dtype=np.float64).reshape(3, 3)
    # A matrix without an inverse (a record without colour matrix) is taken as the identity.
    n = np.linalg.inv(derived) if np.linalg.det(derived) != 0 else np.identity(3)
    for r in range(3):
        n[r, :] *= g[r]
    decode = INVERSE.__getitem__ if mode == 5 else curve_b
    repair = v['matrix'][0] > 2
    for i in range(h):
        for j in range(w):
            if mode == 4:
                at = i * 3 * w + 3 * j
                codes = [stored[at + c] for c in range(3)]
            else:
                at = (i + v['extra']) * 3 * w + 3 * j
                codes = []
                for c in range(3):
                    k = (at + c) ^ 1
                    codes.append(stored[k] if k < len(stored) else 0)
                if repair:
                    codes[1] = repaired_green(*codes)
            x = [float(decode(c)) for c in codes]
            for r in range(3):
                rows[i, j, r] = trunc_sample(n[r, 0] * x[0] + n[r, 1] * x[1] + n[r, 2] * x[2])
    return rows


def render_matrix(v):
    return [v['matrix'][k] * v['gains'][k % 3] / 65535 for k in range(9)]


def tone(s):
    if not s > 0:
        return 0
    return min(255, int(math.trunc(255 * math.sqrt(s))))


def render(v, rows):
    """The 8-bit preview of 16-bit rows: the square root of the gained colour matrix's product."""
    k = render_matrix(v)
    h, w = rows.shape[:2]
    out = np.zeros((h, w, 3), dtype=np.uint8)
    for i in range(h):
        for j in range(w):
            x = [float(c) for c in rows[i, j]]
            for r in range(3):
                out[i, j, r] = tone(k[3 * r] * x[0] + k[3 * r + 1] * x[1] + k[3 * r + 2] * x[2])
    return out


# ---- previews from raw pixels -----------------------------------------------------------------

def colour_at(y, x):
    if y % 2 == 0:
        return 0 if x % 2 == 0 else 1
    return 1 if x % 2 == 0 else 2


def preview_from_raw(v, raw, geometry, d):
    width, height, left, top = geometry[:4]
    w, h = v['width'], v['height']
    k = render_matrix(v)
    if d % 2 == 0:
        for r in range(3):
            k[3 * r] /= (d * d) // 4
            k[3 * r + 1] /= (d * d) // 2
            k[3 * r + 2] /= (d * d) // 4
    out = np.zeros((h, w, 3), dtype=np.uint8)
    for i in range(h):
        for j in range(w):
            sums = [0, 0, 0]
            counts = [0, 0, 0]
            for y in range(top + d * i, top + d * i + d):
                for x in range(left + d * j, left + d * j + d):
                    c = colour_at(y, x)
                    sums[c] += int(raw[y, x])
                    counts[c] += 1
            if d % 2 == 0:
                x3 = [float(s) for s in sums]
            else:
                x3 = [s / n if n else 0.0 for s, n in zip(sums, counts)]
            for r in range(3):
                out[i, j, r] = tone(k[3 * r] * x3[0] + k[3 * r + 1] * x3[1] + k[3 * r + 2] * x3[2])
    return out


# ---- the cases --------------------------------------------------------------------------------

MATRIX = [int(x * 4096) for x in (1.9, -0.7, -0.2, -0.3, 1.5, -0.2, 0.05, -0.6, 1.55)]
STRONG_MATRIX = [int(x * 4096) for x in (2.4, -1.1, -0.3, -0.35, 1.6, -0.25, 0.05, -0.7, 1.65)]
MIXING_MATRIX = [int(x * 4096) for x in (0.7, 0.25, 0.05, 0.2, 0.7, 0.1, 0.05, 0.25, 0.7)]
MILD_MATRIX = [int(x * 4096) for x in (1.5, -0.35, -0.15, -0.2, 1.4, -0.2, 0.0, -0.4, 1.4)]
MILD_GAINS = [int(1.3 * 4096), 4096, int(1.2 * 4096)]
GAINS = [int(2.1 * 4096), 4096, int(1.4 * 4096)]


def codes(rng, count, bright):
    """Codes spread over the whole range, with a share near the top where the repair acts."""
    out = rng.integers(0, 256, count)
    high = rng.random(count) < bright
    out[high] = rng.integers(228, 256, int(high.sum()))
    return [int(c) for c in out]


def repair_pixels():
    """Interleaved logical codes (r, g, b) for each branch of the repair and beside it."""
    return [(253, 240, 253), (253, 233, 240), (236, 250, 253), (253, 232, 253), (254, 240, 253),
            (253, 240, 254), (253, 240, 232), (232, 240, 253), (100, 250, 120), (253, 255, 253)]


def swap_pairs_exact(logical):
    """Stored bytes of logical ones, stored byte k holding logical byte k ^ 1. With an odd count
    the last logical byte has no stored place (it is lost) and the last stored byte is 0."""
    stored = bytearray(len(logical))
    for k in range(len(logical)):
        if (k ^ 1) < len(logical):
            stored[k] = logical[k ^ 1]
    return bytes(stored)


def preview_cases(rng):
    base = dict(kind=1, ctcode=0xC000 | 5200, gains=GAINS, matrix=MATRIX, backmodel=20, firmware=[12, 1, 2, 3],
                geometry=[4080, 5440, 16, 8, 4064, 5432])
    cases = {
        'mode1': dict(base, previewsize=[6, 4]),
        'mode2': dict(base, firmware=[171, 1, 2, 3], previewsize=[5, 4]),
        # A temperature code from the table: the record's gains are the table's, not the stored ones.
        'mode2_table_gains': dict(base, firmware=[15, 0, 0, 0], ctcode=5000, previewsize=[4, 3]),
        'mode4': dict(base, kind=3, firmware=[171, 1, 2, 3], backmodel=13, previewsize=[5, 4]),
        # A colour matrix whose inverse has negative elements: colours outside the camera's
        # range give components below 0, which stay dark.
        'mode4_negative': dict(base, kind=3, firmware=[171, 1, 2, 3], backmodel=13, matrix=MIXING_MATRIX,
                               previewsize=[6, 5]),
        'mode4_singular': dict(base, kind=3, firmware=[171, 1, 2, 3], backmodel=13, matrix=[0] * 9,
                               previewsize=[3, 2]),
        'mode4_table_gains': dict(base, kind=3, firmware=[171, 1, 2, 3], backmodel=13, ctcode=5000,
                                  previewsize=[3, 3]),
        # An odd number of stored bytes: the last logical byte has no stored place and reads as 0.
        'mode3_repair': dict(base, kind=3, firmware=[171, 1, 2, 3], matrix=STRONG_MATRIX, previewsize=[5, 3]),
        'mode3_plain': dict(base, kind=3, firmware=[171, 1, 2, 3], previewsize=[6, 4]),
        # A series-3 back: the preview proper lies between extra rows.
        'mode3_extra_rows': dict(base, kind=3, firmware=[171, 1, 2, 3], backmodel=8, backsn=53123,
                                 matrix=STRONG_MATRIX, previewsize=[4, 17]),
        'mode5': dict(base, kind=3, firmware=[0xE7, 1, 2, 3], matrix=STRONG_MATRIX, previewsize=[6, 4]),
        # A back's moderate matrix and gains, with which greys are stored without clipping.
        'mode5_scene': dict(base, kind=3, firmware=[0xE7, 1, 2, 3], matrix=MILD_MATRIX, gains=MILD_GAINS,
                            previewsize=[4, 3]),
        'mode5_model13': dict(base, kind=3, firmware=[0xF3, 1, 2, 3], backmodel=13, previewsize=[4, 4]),
    }
    out = {}
    for name, changes in cases.items():
        r = records.image(**changes)
        v = record_values(r)
        w = v['width']
        total = w * (v['height'] + 2 * v['extra']) * 3
        if r['kind'] == 3 and mode_of(v) != 4:
            logical = codes(rng, total, 0.4)
            if name == 'mode3_repair' or name == 'mode5':
                for p, pixel in enumerate(repair_pixels()[:total // 3]):
                    logical[3 * p:3 * p + 3] = pixel
            stored = list(swap_pairs_exact(bytes(logical)))
        else:
            stored = codes(rng, total, 0.2)
            if name == 'mode1':
                stored[0], stored[2] = 191, 100          # red codes of the first two pixels
        head, preview_at, _, _ = records.image_record(r)
        block = head[:preview_at] + bytes(stored)
        block += bytes(max(568 - len(block), 0))
        rows = develop_rows(v, stored)
        out[name] = {'mode': mode_of(v), 'width': w, 'height': v['height'], 'block': block,
                     'rows': rows, 'preview': render(v, rows)}
    return out


def raw_cases(rng):
    out = {}
    for d in (1, 2, 3, 4, 5):
        for left, top in ((0, 0), (1, 0), (0, 1), (1, 1)):
            w, h = 3, 2
            width, height = left + d * w + 2, top + d * h + 1
            geometry = [width, height, left, top, left + d * w, top + d * h]
            r = records.image(kind=0, decimation=d, previewsize=[w, h], geometry=geometry, matrix=MATRIX,
                              gains=GAINS, ctcode=0xC000 | 5200)
            v = record_values(r)
            raw = rng.integers(0, 65536, (height, width)).astype(np.uint16)
            head, _, _, _ = records.image_record(r)
            name = 'raw_d%d_%d%d' % (d, left, top)
            out[name] = {'decimation': d, 'left': left, 'top': top, 'width': w, 'height': h, 'block': head,
                         'raw': raw, 'preview': preview_from_raw(v, raw, geometry, d)}
    return out


def main():
    folder = sys.argv[1]
    rng = np.random.default_rng(214)
    summary = {'previews': [], 'raw': [], 'inverse': INVERSE,
               'curveA': [curve_a(b) for b in range(256)], 'curveB': [curve_b(b) for b in range(256)]}
    for name, c in preview_cases(rng).items():
        with open(os.path.join(folder, name + '.block'), 'wb') as f:
            f.write(c['block'])
        with open(os.path.join(folder, name + '.rows'), 'wb') as f:
            f.write(c['rows'].astype('<u2').tobytes())
        with open(os.path.join(folder, name + '.preview'), 'wb') as f:
            f.write(c['preview'].tobytes())
        summary['previews'].append({'name': name, 'mode': c['mode'], 'width': c['width'], 'height': c['height']})
    for name, c in raw_cases(rng).items():
        with open(os.path.join(folder, name + '.block'), 'wb') as f:
            f.write(c['block'])
        with open(os.path.join(folder, name + '.raw'), 'wb') as f:
            f.write(c['raw'].astype('<u2').tobytes())
        with open(os.path.join(folder, name + '.preview'), 'wb') as f:
            f.write(c['preview'].tobytes())
        summary['raw'].append({'name': name, 'decimation': c['decimation'], 'left': c['left'], 'top': c['top'],
                               'width': c['width'], 'height': c['height']})
    with open(os.path.join(folder, 'cases.json'), 'w') as f:
        json.dump(summary, f)


if __name__ == '__main__':
    main()
