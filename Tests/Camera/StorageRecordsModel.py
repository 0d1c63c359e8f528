#!/usr/bin/python3
"""Blocks of a camera back's card, written from the record layouts, and this script's own
decoding of each, for the storage-record and image-directory tests.

A record block is packed in its logical little-endian layout, then every byte pair is swapped
as the back stores it; the preview that follows an image record is stored as it is. A FAT block
holds directory entries of 48, 49 or 57 bytes with the path at byte 20 or 28.

Usage: StorageRecordsModel.py <output folder>. Writes <name>.bin blocks and records.json.
"""
import json
import os
import struct
import sys


def swap_pairs(logical):
    data = bytearray(logical)
    if len(data) % 2:
        data.append(0)
    for k in range(0, len(data), 2):
        data[k], data[k + 1] = data[k + 1], data[k]
    return bytes(data)


# ---- file and image records -------------------------------------------------------------------

def file_record(r):
    """The 66 logical bytes of a file record."""
    date = struct.pack('<h5B', *r['date'])
    name = r['name'].encode('ascii')[:32].ljust(32, b'\0')
    return struct.pack('<BBiiiB7s32siii', r['version'], r['sequence'], r['dirid'], r['imageid'], r['dataloc'],
                       r['shot'], date, name, r['ctrlsn'], r['backsn'], r['ccdsn'])


BASE_IMAGE = {
    'version': 1, 'sequence': 1, 'dirid': 3, 'imageid': 41, 'dataloc': 81920, 'shot': 0,
    'date': [2026, 12, 13, 21, 5, 9], 'name': 'CF000041.KVW', 'ctrlsn': 0x01020304, 'backsn': 12345,
    'ccdsn': -7,
    'storage': [0x11111111, 0x22222222, 0x33333333, 0x4444], 'firmware': [171, 2, 3, 4],
    'body': 99, 'ccdtype': 5, 'temps': [int(31.5 * 256), int(28.25 * 256)], 'aperture': 60, 'exposure': 90,
    'exposurems': 8, 'integrationms': 108, 'rotation': 90 * 64, 'flags': 0x21, 'timing6': 70000,
    'geometry': [4080, 5440, 16, 8, 4064, 5432], 'levels': list(range(100, 132)),
    'kind': 0, 'decimation': 16, 'previewsize': [4, 3], 'iso': 100, 'ctcode': 0xC000 | 5200,
    'gains': [int(2.1 * 4096), 4096, int(1.4 * 4096)],
    'matrix': [int(v * 4096) for v in (1.9, -0.7, -0.2, -0.3, 1.5, -0.2, 0.05, -0.6, 1.55)],
    'timing': [150, 30000, 2400, 2300], 'backmodel': 20, 'backextra': 3, 'settings': [0] * 16,
    'blocks': [b'', b''],
}


def image_record(r):
    """The stored image record block and the preview bytes it carries."""
    logical = bytearray(file_record(r))
    logical += struct.pack('<3I', *r['storage'][:3])
    logical += bytes(90 - len(logical))
    logical += struct.pack('<H4H', r['storage'][3], *r['firmware'])
    logical += struct.pack('<BBHHBBHHHHI', r['body'], r['ccdtype'], r['temps'][0], r['temps'][1], r['aperture'],
                           r['exposure'], r['exposurems'], r['integrationms'], r['rotation'], r['flags'],
                           r['timing6'])
    logical += struct.pack('<6H', *r['geometry'])
    logical += struct.pack('<32H', *r['levels'])
    logical += struct.pack('<BBHHHH', r['kind'], r['decimation'], r['previewsize'][0], r['previewsize'][1], r['iso'],
                           r['ctcode'])
    logical += struct.pack('<3H', *r['gains'])
    logical += struct.pack('<9h', *r['matrix'])
    assert len(logical) == 230
    if r['version'] != 0:
        logical += struct.pack('<4IBB', *r['timing'], r['backmodel'], r['backextra'])
        logical += bytes(r['settings'])
        logical += bytes(306 - len(logical))
    first, second = r['blocks']
    logical += struct.pack('<H', len(first)) + first + struct.pack('<H', len(second)) + second
    logical += bytes(-len(logical) % 4)
    preview_at = len(logical)
    extra = decoded_extra_rows(r)
    width, height = r['previewsize']
    preview = bytes((7 * i + 3) % 251 for i in range(width * height * 3)) if r['kind'] else b''
    stored = swap_pairs(logical) + preview
    stored += bytes(max(568 - len(stored), 0))
    return stored, preview_at, preview, extra


def decoded_extra_rows(r):
    return r['previewsize'][1] // 8 if decoded_back_model(r) == 14 else 0


def decoded_back_model(r):
    model = max(r['backmodel'], 8) if r['version'] != 0 else 8
    if model == 8 and abs(r['backsn']) // 1000 % 10 == 3:
        model = 14
    return model


def decode_image(r):
    """What a reader of the record should make of it."""
    d = {k: r[k] for k in ('version', 'sequence', 'dirid', 'imageid', 'dataloc', 'shot', 'date', 'ctrlsn', 'backsn',
                          'ccdsn', 'storage', 'firmware', 'body', 'ccdtype', 'aperture', 'exposure', 'exposurems',
                          'integrationms', 'kind', 'decimation', 'levels')}
    d['name'] = r['name'][:32]
    d['software'] = str(r['firmware'][0])
    d['temps'] = [t / 256 for t in r['temps']]
    rotation = r['rotation'] / 64
    while rotation >= 315:
        rotation -= 360
    d['rotation'] = rotation
    flags = r['flags']
    if flags & ~0x40 == 0:
        flags |= 4
    d['flags'] = flags
    d['timing6'] = r['timing6'] if r['version'] else 0
    g = r['iso']
    d['iso'] = g if g % 50 <= 25 else (int(10 * g / 9) + 25) // 50 * 50
    stored_gains = [v / 4096 for v in r['gains']]
    matrix = [v / 4096 for v in r['matrix']]
    d['matrix'] = matrix
    d['derived'] = ([matrix[i] * stored_gains[i % 3] for i in range(9)] if r['kind'] > 2
                    else [1.0 if i % 4 == 0 else 0.0 for i in range(9)])
    code = r['ctcode']
    if code >= 0xC000 and 0 in r['gains']:
        code = 4600
    if code & 0xC000 == 0x8000:
        gains = [2.0, 1.0, 1.25]
    elif code & 0x8000 == 0:
        gains = [1.6592, 1.0, 1.9888] if code <= 3999 else [1.952, 1.0, 1.2769] if code <= 4999 else [2.44, 1.0, 1.13]
    else:
        gains = stored_gains
    d['ctcode'] = code
    d['gains'] = gains
    if r['version']:
        d['timing'] = r['timing'][:3] + [max(r['timing'][3], r['timing'][2])]
        d['backextra'] = r['backextra']
    else:
        d['timing'] = [137, 30182, 2297, 2297]
        d['backextra'] = 0
    d['backmodel'] = decoded_back_model(r)
    width, height, left, top, right, bottom = r['geometry']
    extra = decoded_extra_rows(r)
    pw, ph = r['previewsize']
    if d['backmodel'] == 14:
        top = (top + 510) & 0xFFFF
        bottom = (bottom - 510) & 0xFFFF
        ph -= 2 * extra
    if r['ccdtype'] == 4 and left == 35:
        left, right = 37, 4117
    d['geometry'] = [width, height, left, top, right, bottom]
    d['previewsize'] = [pw, ph]
    d['extrarows'] = extra
    d['valid'] = int(1 <= r['sequence'] <= 4 and left <= right and top <= bottom and right <= width and
                     bottom <= height and r['kind'] <= 3 and flags < 128)
    d['settings'] = r['settings']
    return d


def image(**changes):
    r = dict(BASE_IMAGE)
    r.update(changes)
    return r


IMAGES = {
    # Versions 0 and 1 without a preview, then each preview kind with variable blocks whose
    # lengths put the preview at each remainder of 4.
    'image_v1_k0': image(),
    'image_v0_k0': image(version=0, ctcode=5000, flags=0x40, rotation=330 * 64),
    'image_v1_k1': image(kind=1, blocks=[b'\x01\x02\x03', b'']),
    'image_v1_k2': image(kind=2, blocks=[b'abcd', b'xy'], ctcode=0x8000 | 5000),
    'image_v1_k3': image(kind=3, blocks=[b'', b'\x05'], ctcode=0xC000 | 6100, previewsize=[5, 2]),
    'image_v0_k3': image(version=0, kind=3, blocks=[b'12345', b'6789'], ctcode=3900, sequence=4, iso=90),
    # A series-3 back that reports model 8: the preview has rows of the border above and below.
    'image_series3': image(backmodel=8, backsn=53123, kind=1, previewsize=[2, 400], geometry=[4080, 5440, 16, 8, 4064,
                                                                                                5432]),
    # Body settings from a body that reports them, on a back model that takes them.
    'image_settings': image(body=128, backmodel=9, settings=[0x02, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 40, 0x21, 0x10,
                                                             0x20, 1, 2, 3, 4, 5]),
    # A preview that does not fit a 2,048-byte block.
    'image_too_long': image(kind=2, previewsize=[40, 30]),
}


def edge_cases():
    """Records of the edge cases, each changing the base in one place."""
    cases = {}
    for iso in (90, 180, 64, 360):
        cases['iso_%d' % iso] = image(iso=iso)
    cases['ct_zero_blue'] = image(ctcode=0xC000 | 5500, gains=[4096, 4096, 0])
    cases['ct_flash'] = image(ctcode=0x8000 | 5000)
    cases['ct_5000'] = image(ctcode=5000)
    cases['version_0'] = image(version=0, body=128, settings=BASE_IMAGE['settings'])
    cases['rotation_330'] = image(rotation=330 * 64)
    cases['ccd4_left35'] = image(ccdtype=4, geometry=[4200, 4200, 35, 10, 4000, 4100])
    cases['bad_sequence'] = image(sequence=5)
    cases['bad_flags'] = image(flags=0x80 | 0x100)
    cases['bad_kind'] = image(kind=4)
    cases['long_block'] = image(kind=1, blocks=[bytes(4097), b''])
    return cases


def file_records():
    """Records of the files the storage lists by name, each in a 2,048-byte block."""
    names = {'name_p': 'ABC12P0034', 'name_ib': 'IMG0042', 'name_long': 'N' * 40}
    out = {}
    for key, name in names.items():
        r = dict(BASE_IMAGE, name=name, imageid=len(out) + 1)
        out[key] = r
    return out


# ---- FAT blocks -------------------------------------------------------------------------------

FAT_FILES = [
    # attribute byte, path as the card holds it
    (0x20, '\\dcim\\100back\\a0001.kvw'),
    (0x20, '\\DCIM\\100BACK\\B0002.TIF'),
    (0x20, '\\DCIM\\100BACK\\NOEXT'),
    (0x20, '\\DCIM\\D.K\\X'),
    (0x20, '\\DCIM\\100BACK\\E 05.KVW'),
    (0x20, '\\DCIM\\100BACK\\F.KVWX'),
    (0x20, '\\DCIM\\100BACK\\A0001.KVW'),
    (0x10, '\\DCIM'),
    (0x20, '\\DCIM\\100BACK\\G_0007.DNG'),
    (0x20, '\\DCIM\\100BACK\\H0008.JPG'),
    (0x21, '\\DCIM\\101BACK\\I0009.KVW'),
    (0x20, '\\DCIM\\101BACK\\J.0010.KVW'),
]


def parse_path(raw):
    """The listed path, or None."""
    path = []
    length = len(raw)
    extension = None
    for i, c in enumerate(raw):
        if 'a' <= c <= 'z':
            c = c.upper()
        elif c in '\\/':
            if extension is not None:
                return None
            c = '/'
        elif c == '.':
            if length - i - 1 < 4:
                if extension is not None:
                    return None
                extension = i
        elif not (c.isascii() and (c.isalnum() or c == '_')):
            return None
        path.append(c)
    if extension is None:
        return None
    path = ''.join(path)
    return path if path[extension:] in ('.TIF', '.DNG', '.KVW') else None


def fat_block(size, path_at):
    entries = bytearray()
    listed, messages, seen = [], [], set()
    for i, (attribute, path) in enumerate(FAT_FILES):
        entry = bytearray(size)
        word4, file_size, word12 = 0x0A0B0C00 + i, 1000 * (i + 1), 0x5A00 + i
        struct.pack_into('<BBBBIIH', entry, 0, attribute, 0x11, 0x22, i, word4, file_size, word12)
        entry[14:20] = bytes(range(14 + i, 20 + i))
        raw = path.encode('ascii')[:min(28, size - path_at)]
        entry[path_at:path_at + len(raw)] = raw
        if size >= 49:
            entry[size - 1] = 0xE0 + i
        entries += entry
        word0 = struct.unpack_from('<I', entry, 0)[0]
        if attribute & 0x1E:
            messages.append('UpdateFromFAT() file%d has attribute 0x%x\n' % (i, word0))
            continue
        parsed = parse_path(raw.decode('ascii'))
        if parsed is None or parsed in seen:
            continue
        seen.add(parsed)
        listed.append({'path': parsed, 'size': file_size, 'position': i, 'attributes': word0, 'word4': word4,
                       'word12': word12, 'last': entry[size - 1] if size >= 49 else 0,
                       'bytes14': list(entry[14:20])})
    entries += bytes(-len(entries) % 512)
    return bytes(entries), listed, messages


def transfer_buffer(volume, listed):
    """The proxy's buffer of the listed entries: volume name, count, 64-byte entries."""
    out = bytearray(volume.encode('ascii').ljust(32, b'\0')) + struct.pack('<i', len(listed))
    for e in listed:
        out += struct.pack('<IIIH6s28sB3xIII', e['attributes'], e['word4'], e['size'], e['word12'],
                           bytes(e['bytes14']), e['path'].encode('ascii'), e['last'], e['position'], 0, 0)
    return bytes(out)


def main():
    folder = sys.argv[1]
    expected = {'images': {}, 'edges': {}, 'files': {}, 'fats': {}}

    def write(name, data):
        with open(os.path.join(folder, name + '.bin'), 'wb') as out:
            out.write(data)

    for group, records in (('images', IMAGES), ('edges', edge_cases())):
        for name, r in records.items():
            stored, preview_at, preview, extra = image_record(r)
            write(name, stored)
            d = decode_image(r)
            d['length'] = len(stored)
            d['preview_at'] = preview_at
            d['preview'] = list(preview)
            expected[group][name] = d

    # The file record alone, 88 bytes.
    r = dict(BASE_IMAGE, name='FOLDER_0001', sequence=0, version=0, shot=2, date=[2025, 1, 2, 3, 4, 5])
    write('file_record', swap_pairs(file_record(r)).ljust(88, b'\0'))
    expected['file_record'] = {k: r[k] for k in ('version', 'sequence', 'dirid', 'imageid', 'dataloc', 'shot', 'date',
                                                 'name', 'ctrlsn', 'backsn', 'ccdsn')}

    for name, r in file_records().items():
        write(name, swap_pairs(file_record(r)).ljust(2048, b'\0'))
        expected['files'][name] = r['name'][:32]

    for size, path_at in ((48, 20), (49, 20), (57, 28)):
        block, listed, messages = fat_block(size, path_at)
        name = 'fat_%d_%d' % (size, path_at)
        write(name, block)
        expected['fats'][name] = {'size': size, 'path_at': path_at, 'count': len(FAT_FILES), 'listed': listed,
                                  'messages': ''.join(messages)}
        if size == 57:
            write('transfer', transfer_buffer('CARD-01', listed))

    with open(os.path.join(folder, 'records.json'), 'w') as out:
        json.dump(expected, out)


if __name__ == '__main__':
    main()
