#!/usr/bin/env python3
# An independent model of what the import makes of a CCD capture whose back left only the column
# offsets and the per-pixel gains to do: written from the rules of the row correction alone, it
# reads the capture's bytes itself (the TIFF directories, the maker note, the calibration block
# and, for uncompressed captures, the raw samples) and never calls the engine.
#
# Arguments: groups of three, "KVW RAW VXF": the capture, a file of its raw samples as 16-bit
# little-endian values in row order ("-" to read them from an uncompressed capture), and the
# samples the import wrote, in the same form (the stored rows' size: the corrected image in its
# place, the dark samples beside it as stored). One line per capture: "<KVW> equal <n>" or
# "<KVW> differs ..." / "<KVW> unsupported ...". Exit status 0 when every capture is equal.
import struct
import sys

import numpy as np

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8}

# The corrections a calibration block can hold; the flags name those already done.
BLOCK_BITS = 0x4000FDFE
FILTER_BITS = 0x1800            # outlier clip and low-signal filter: the import asks the calibration to leave them out
BLACK, LINEARISE, SMEAR, RAMP, DARK_IMAGE = 0x2, 0x4, 0x8, 0x10, 0x20
COLUMN_OFFSETS, GAIN_IMAGE, CHANNEL_GAINS = 0x40, 0x80, 0x100
DEFECT_PIXELS, DIFFUSION, DEFECT_COLUMNS, TILES = 0x400, 0x2000, 0x4000, 0x8000
CAMERA_CORRECTED = 0x400        # in the capture's flags: the back repaired its pixels (not a whole-frame sensor)


class Unsupported(Exception):
    pass


class Tiff:
    def __init__(self, data):
        if data[:2] not in (b"II", b"MM"):
            raise Unsupported("not a TIFF file")
        self.data = data
        self.order = "<" if data[:2] == b"II" else ">"

    def unpack(self, fmt, at):
        return struct.unpack_from(self.order + fmt, self.data, at)

    def directory(self, offset):
        """Tag -> (type, count, offset of the values)."""
        (count,) = self.unpack("H", offset)
        entries = {}
        for i in range(count):
            at = offset + 2 + 12 * i
            tag, kind, n = self.unpack("HHI", at)
            size = TYPE_SIZES.get(kind, 1) * n
            entries[tag] = (kind, n, at + 8 if size <= 4 else self.unpack("I", at + 8)[0])
        return entries

    def values(self, entries, tag):
        kind, n, at = entries[tag]
        fmt = {1: "B", 3: "H", 4: "I", 7: "B", 8: "h", 9: "i", 13: "I", 16: "Q"}[kind]
        return list(self.unpack(str(n) + fmt, at))

    def raw_bytes(self, entries, tag):
        kind, n, at = entries[tag]
        return self.data[at:at + TYPE_SIZES.get(kind, 1) * n]


class Block:
    """The calibration block: little-endian whatever the capture's order."""

    SECTION_FIELDS = (88, 92, 96, 100, 104, 108, 136, 144)

    def __init__(self, data):
        if data[:4] != b"GAIN":
            raise Unsupported("no calibration block")
        self.data = data
        u16 = lambda at: struct.unpack_from("<H", data, at)[0]
        u32 = lambda at: struct.unpack_from("<I", data, at)[0]
        self.length = min(u32(4), len(data))
        self.version = u16(32)
        if self.version <= 5:
            raise Unsupported("an invalid calibration header")
        self.coded = u32(28) == 1
        self.width, self.height = u16(44), u16(46)
        self.frame_left, self.frame_top = u16(48), u16(50)
        self.image_left, self.image_top = u16(58), u16(60)
        self.ccd_type = u16(66)
        self.gain_shift = data[80] & 0x1F
        self.channel_gains = [u16(82), u16(84), u16(86)]
        self.readouts = u16(160)
        self.gain_base, self.gain_step = u16(162), u16(164)
        self.sections = {at: u32(at) for at in self.SECTION_FIELDS}
        self.sections[192] = u32(192)

    def section(self, field):
        start = self.sections[field]
        if start == 0 or start >= self.length:
            return None
        ends = [o for o in self.sections.values() if start < o < self.length]
        return self.data[start:min(ends + [self.length])]

    def column_offsets(self):
        e = self.section(104)
        if e is None:
            return np.zeros(self.width, np.int64)
        return np.frombuffer(e, "<u2", self.width).astype(np.int64) - 2048

    def gain_image(self):
        """Per stream position of each row: the 16-bit gains, or the 8-bit codes kept as the block
        stores them (byte 2k column k, byte 2k + 1 column width - 1 - k)."""
        b = self.section(92)
        if b is None:
            return None, False
        w, h = self.width, self.height
        if self.version >= 20 and self.gain_base != 0:
            words = np.frombuffer(b, np.uint8, 2 * w * h).reshape(h, w // 2, 2, 2)
            # word 2k + 1 of a row: the gain codes, low byte first
            return words[:, :, 1, :].reshape(h, w).view(np.int8).astype(np.int64), True
        quads = np.frombuffer(b, "<u2", 2 * w * h).reshape(h, w // 2, 4)
        return quads[:, :, 2:4].reshape(h, w).astype(np.int64), False


def model(kvw_path, raw_path):
    tiff = Tiff(open(kvw_path, "rb").read())
    ifd0 = tiff.directory(tiff.unpack("I", 4)[0])
    raw_dir = tiff.directory(tiff.values(ifd0, 330)[0])
    exif = tiff.directory(tiff.values(ifd0, 34665)[0])
    note = tiff.directory(exif[37500][2])
    flags_words = tiff.values(note, 19)
    flags = flags_words[0] | (flags_words[1] << 32 if len(flags_words) > 1 else 0)
    if tiff.values(note, 18)[0] == 13:
        raise Unsupported("a back without calibration")
    block = Block(tiff.raw_bytes(note, 25))
    if not flags & CAMERA_CORRECTED:
        raise Unsupported("a whole-frame sensor")

    # The corrections to run: those of the block the capture does not list as done, less the
    # two filters the import asks the calibration to leave out.
    active = ~(flags | FILTER_BITS) & BLOCK_BITS
    gains, eight_bit = block.gain_image()
    if gains is None:
        active &= ~GAIN_IMAGE
    unsupported = active & (BLACK | LINEARISE | SMEAR | RAMP | DARK_IMAGE | DEFECT_PIXELS | DIFFUSION |
                            DEFECT_COLUMNS | TILES | 0x40000000)
    if unsupported or block.readouts != 1 or block.coded:
        raise Unsupported("corrections 0x%X, %d readouts, coded %d" % (unsupported, block.readouts, block.coded))

    width, height = block.width, block.height
    raw_width, raw_height = tiff.values(raw_dir, 256)[0], tiff.values(raw_dir, 257)[0]
    if raw_path == "-":
        if tiff.values(raw_dir, 259)[0] != 1 or tiff.values(raw_dir, 258)[0] != 16:
            raise Unsupported("compressed raw data without a samples file")
        start = tiff.values(raw_dir, 273)[0]
        raw = np.frombuffer(tiff.data, tiff.order + "u2", raw_width * raw_height, start)
    else:
        raw = np.fromfile(raw_path, "<u2")
    raw = raw.reshape(raw_height, raw_width).astype(np.int64)
    top = block.image_top - block.frame_top
    left = 2 * (block.image_left - block.frame_left)
    if top != 0 or raw_height < height or raw_width < left + width:
        raise Unsupported("a frame of %d x %d for an image of %d x %d" % (raw_width, raw_height, width, height))
    v = raw[:height, left:left + width]

    # The readout kernel: a stream sample above 0xFFFB is a defect; otherwise the column offset
    # (limited to the 16-bit range), then the per-pixel gain in 15 fraction bits, whose product
    # stops at 0xFFFE (never wraps).
    defect = v > 0xFFFB
    if active & COLUMN_OFFSETS:
        v = np.clip(v - block.column_offsets()[None, :], 0, 65535)
    if active & GAIN_IMAGE:
        s = block.gain_shift
        parity = np.arange(width) & 1
        rows = np.arange(height)[:, None] & 1
        if active & CHANNEL_GAINS:
            g = np.array(block.channel_gains + [0], np.int64)[rows + parity[None, :]]
        else:
            g = None
        if eight_bit:
            # a gain code is a signed byte: the base plus the code times the multiplier
            codes = gains
            mult = (g * block.gain_step) >> s if g is not None else block.gain_step
            factor = block.gain_base + codes * mult
        else:
            factor = (gains * g) >> s if g is not None else gains
        product = v * factor
        v = np.where(product > 0x7FFF7FFF, 0xFFFE, product >> 15)
    v = np.where(defect, 0xFFFF, v)

    # The row fetch marks samples above 0xFFFD, and the saturation marks make the marked samples
    # 0xFFFF and every other 0xFFFF a valid 0xFFFE.
    marked = defect | (v > 0xFFFD)
    # The file keeps the stored rows' size: the corrected image in its place, the dark samples
    # beside it as they were stored.
    out = raw.copy()
    out[:height, left:left + width] = np.where(marked, 0xFFFF, np.where(v == 0xFFFF, 0xFFFE, v))
    return out.astype(np.uint16)


def main(arguments):
    failed = False
    for i in range(0, len(arguments) - 2, 3):
        kvw, raw, vxf = arguments[i:i + 3]
        try:
            want = model(kvw, raw)
        except Unsupported as why:
            print(kvw, "unsupported", why)
            failed = True
            continue
        got = np.fromfile(vxf, "<u2")
        if got.size != want.size:
            print(kvw, "differs: %d samples written, %d modelled" % (got.size, want.size))
            failed = True
            continue
        got = got.reshape(want.shape)
        wrong = np.argwhere(got != want)
        if wrong.size:
            y, x = wrong[0]
            print(kvw, "differs: %d of %d samples, the first at row %d column %d: %d written, %d modelled" %
                  (len(wrong), want.size, y, x, got[y, x], want[y, x]))
            failed = True
        else:
            print(kvw, "equal", want.size)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
