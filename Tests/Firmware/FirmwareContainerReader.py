#!/usr/bin/python3
"""An independent reader of a back's firmware image containers, written from the layout alone.

    FirmwareContainerReader.py CONSTANTS_HEADER CONTAINER...

Descrambles each container's directory with the key byte read from the C++ header and prints it
in the form the tests compare with the engine's reader, one item a line:

    container <version> <slots S> <count N> <text, hex>
    entry <index> <id> <size> <value> <payload offset> <name, hex>
    refused <count N> <block length>                  (a directory that is not valid)
"""
import re
import struct
import sys

DIRECTORY = 968
ENTRIES = 88
ENTRY = 44


def key_byte(header_path):
    text = open(header_path, encoding="utf-8").read()
    match = re.search(r"kFirmwareContainerKey\s*=\s*(0x[0-9A-Fa-f]+|\d+)[uU]?\s*;", text)
    if not match:
        raise SystemExit("no kFirmwareContainerKey in %s" % header_path)
    return int(match.group(1), 0)


def describe(block, key):
    stored = block[:DIRECTORY]
    directory = bytearray(stored[:8]) + bytearray(b ^ key for b in stored[8:])
    directory += bytes(DIRECTORY - len(directory))
    version, slots, count = struct.unpack_from("<3I", directory, 40)
    if count > 19 or len(block) <= DIRECTORY or len(block) < ENTRIES + ENTRY * count:
        return ["refused %d %d" % (count, len(block))]
    lines = ["container %d %d %d %s" % (version, slots, count, directory[8:40].hex())]
    payload = ENTRIES + ENTRY * slots
    for index in range(count):
        at = ENTRIES + ENTRY * index
        ident, size, value = struct.unpack_from("<3I", directory, at)
        name = directory[at + 12:at + 44]
        lines.append("entry %d %d %d %d %d %s" % (index, ident, size, value, payload, name.hex()))
        payload += size
    return lines


def main():
    key = key_byte(sys.argv[1])
    for path in sys.argv[2:]:
        with open(path, "rb") as handle:
            print("\n".join(describe(handle.read(), key)))


if __name__ == "__main__":
    main()
