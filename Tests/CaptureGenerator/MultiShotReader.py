#!/usr/bin/python3
# Reads the generator's uncompressed multi-shot documents from their bytes alone (TIFF header,
# directories, the raw strip and the maker-note tables) and compares every sample with the scene
# written beside each document (STEM.json, STEM.rgb). Arguments: the stems; each STEM.vxf is read.
# Prints "ALL SHOTS MATCH" when every check held, else what differed, and exits with 1.
import json
import struct
import sys

import numpy as np

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4}
FORMATS = {1: 'B', 2: 'B', 3: 'H', 4: 'I', 6: 'b', 7: 'B', 8: 'h', 9: 'i', 13: 'I'}


class Tiff:
    def __init__(self, data):
        if data[:2] not in (b'II', b'MM'):
            raise ValueError('not a TIFF file')
        self.data = data
        self.order = '<' if data[:2] == b'II' else '>'
        if self.u16(2) != 42:
            raise ValueError('no 42 after the byte order mark')

    def u16(self, at):
        return struct.unpack_from(self.order + 'H', self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from(self.order + 'I', self.data, at)[0]

    def directory(self, at):
        entries = {}
        for i in range(self.u16(at)):
            e = at + 2 + 12 * i
            kind, count = self.u16(e + 2), self.u32(e + 4)
            size = TYPE_SIZES[kind] * count
            entries[self.u16(e)] = (kind, count, e + 8 if size <= 4 else self.u32(e + 8))
        return entries

    def values(self, entry):
        kind, count, where = entry
        return list(struct.unpack_from(self.order + FORMATS[kind] * count, self.data, where))


def bilinear(truth, v, u, c):
    v0, u0 = np.floor(v).astype(int), np.floor(u).astype(int)
    a, b = u - u0, v - v0
    return ((1 - a) * (1 - b) * truth[v0, u0, c] + a * (1 - b) * truth[v0, u0 + 1, c] +
            (1 - a) * b * truth[v0 + 1, u0, c] + a * b * truth[v0 + 1, u0 + 1, c])


def check(stem, problems):
    scene = json.load(open(stem + '.json'))
    m = scene['truthMargin']
    ow, oh = scene['outputWidth'], scene['outputHeight']
    truth = np.fromfile(stem + '.rgb', dtype='<u2').astype(np.int64).reshape(oh + 2 * m, ow + 2 * m, 3)
    black = scene['blackLevel']
    tiff = Tiff(open(stem + '.vxf', 'rb').read())
    ifd0 = tiff.directory(tiff.u32(4))
    raw = tiff.directory(tiff.values(ifd0[330])[0])
    exif = tiff.directory(tiff.values(ifd0[34665])[0])
    note = tiff.directory(exif[37500][2])
    w, h = tiff.values(raw[256])[0], tiff.values(raw[257])[0]
    spp = tiff.values(raw[277])[0]
    if tiff.values(raw[259])[0] != 1:
        problems.append(stem + ': compressed')
        return
    offset = tiff.values(raw[273])[0]
    stored = np.frombuffer(tiff.data, dtype=tiff.order + 'u2', count=w * h * spp, offset=offset)
    stored = stored.astype(np.int64).reshape(h, w, spp)
    ys, xs = np.mgrid[0:h, 0:w]
    site = np.where((xs % 2 == 0) & (ys % 2 == 0), 0, np.where((xs % 2 == 1) & (ys % 2 == 1), 2, 1))

    if spp == 3:
        expected = truth[m:m + oh, m:m + ow] + black
        if stored.shape != expected.shape or not (stored == expected).all():
            problems.append(stem + ': the merged picture is not the scene')
        return
    if spp == 1:
        ox, oy = scene['offsets'][0]
        t = scene['step']
        expected = truth[t * ys + oy + m, t * xs + ox + m, site] + black
        if not (stored[:, :, 0] == expected).all():
            problems.append(stem + ': the single shot is not shot 0')
        return

    n = spp
    t = 1 if n == 4 else 2
    # The shot positions the document records, as the development converts its default ones.
    raw_positions = tiff.values(note[63])
    offsets = []
    for k in range(n):
        x, y = raw_positions[2 * k], raw_positions[2 * k + 1]
        offsets.append([x // 2 + 1, y // 2 - 1] if n == 4 else [x, y - 2])
    if offsets != scene['offsets']:
        problems.append(stem + ': the recorded positions give %s, the scene says %s' % (offsets, scene['offsets']))
    shot_count = tiff.values(note[33])
    if shot_count[0] != n or shot_count[1:] != raw_positions:
        problems.append(stem + ': tag 33 is %s' % shot_count)
    table = tiff.values(note[59])
    if len(table) != 192:
        problems.append(stem + ': a level table of %d values' % len(table))
        return
    level_offset, scale, divisor = [np.array(table[i:i + 64]) for i in (0, 64, 128)]

    damaged = np.zeros((h, w), dtype=bool)
    for column in tiff.values(note[60]) if 60 in note else []:
        damaged[:, column] = True
    values = tiff.values(note[61]) if 61 in note else []
    i, row = 0, 0
    while i + 1 < len(values):
        count = values[i + 1]
        for e in range(count):
            damaged[row, values[i + 2 + 2 * e] & 0xFFFF] = True
        i, row = i + 2 + 2 * count, row + 1
    values = tiff.values(note[62]) if 62 in note else []
    i, row = 0, 0
    while i < len(values):
        count = values[i]
        for column in values[i + 1:i + 1 + count]:
            damaged[row, column] = True
        i, row = i + 1 + count, row + 1
    for x, y in scene['blemishes'] + scene['hotPixels']:
        if not damaged[y, x]:
            problems.append(stem + ': the tables do not list the damaged site %d, %d' % (x, y))
    for column in scene['badColumns']:
        if not damaged[:, column].all():
            problems.append(stem + ': the tables do not list the bad column %d' % column)

    moved = {s: (dx, dy) for s, dx, dy in scene['misregistration']}
    phase = 2 * (ys % 2) + xs % 2
    for k in range(n):
        j = 4 * k + phase

        def levelled_back(value):
            return np.clip((value * divisor[j] + scale[j] // 2) // scale[j] - level_offset[j], 0, 65535)

        ox, oy = offsets[k]
        expected = levelled_back(truth[t * ys + oy + m, t * xs + ox + m, site] + black)
        shot = stored[:, :, k]
        if k not in moved and not (shot[damaged] > expected[damaged]).all():
            problems.append(stem + ': shot %d is not brighter at every damaged site' % k)
        if k not in moved:
            if not (shot[~damaged] == expected[~damaged]).all():
                bad = np.argwhere((shot != expected) & ~damaged)[:5]
                problems.append(stem + ': shot %d differs from the scene at %s' % (k, bad.tolist()))
            continue
        dx, dy = moved[k]
        shifted = levelled_back(np.rint(bilinear(truth, t * ys + oy + m + dy, t * xs + ox + m + dx, site)).astype(np.int64)
                                + black)
        still = np.abs(shot - expected)[~damaged].mean()
        along = np.abs(shot - shifted)[~damaged].mean()
        if not along < 0.3 * still:
            problems.append(stem + ': misregistered shot %d is not the moved scene (%.1f against %.1f)' % (k, along, still))


def main():
    problems = []
    for stem in sys.argv[1:]:
        try:
            check(stem, problems)
        except Exception as error:       # a file we cannot parse is a failure, not a crash
            problems.append('%s: %s' % (stem, error))
    for p in problems:
        print(p)
    if problems or len(sys.argv) < 2:
        sys.exit(1)
    print('ALL SHOTS MATCH')


if __name__ == '__main__':
    main()
