#!/usr/bin/python3
"""An independent reader of camera-body firmware packages, written from the file layout alone.

    QPKReader.py CONSTANTS_HEADER PACKAGE...
    QPKReader.py CONSTANTS_HEADER --bulk FILE[,FILE...] PACKAGE

Deciphers each package with the key-stream multiplier and modulus read from the C++ header and
prints what it holds, one item a line, in the form the tests compare with the engine's reader:

    package <format version> <year>-<month>-<day> <hour>:<minute> <number> <package version>
    name <text> / description <text>
    sequences <highest index> <upgrade start> <test start>           (versions 5 to 7)
    element <index> <type> <parameter> <next> <next when false>
    test <index> <type> <record offset> <fields of the record by type>
    file <index> <module> <type> <total size> <description>
    block <file> <start> <length> <data offset> <first data byte or ->

A package that cannot be read prints "refused <why>" and the reader exits with 1.

With --bulk it prints instead, in hex and a line each, the blocks that hand the files to the back:
the text, both sizes, memory (the file's type), module and first header at 48, then each block's
12-byte header (start, length, next header or 0) and data, headers on 4-byte boundaries, the
whole zero-filled to a multiple of 512.
"""
import re
import struct
import sys


def constants(header_path):
    text = open(header_path, encoding="utf-8").read()
    values = {}
    for name in ("kQPKRandomMultiplier", "kQPKRandomModulus"):
        match = re.search(name + r"\s*=\s*([^;]+);", text)
        if not match:
            raise SystemExit("no %s in %s" % (name, header_path))
        expression = re.sub(r"uint(8|16|32|64)_t\s*\(([^)]*)\)", r"(\2)", match.group(1))
        expression = re.sub(r"(0x[0-9A-Fa-f]+|\d+)[uUlL]+", r"\1", expression)
        if not re.fullmatch(r"[0-9A-Fa-fx()<>+*\-\s]+", expression):
            raise SystemExit("cannot evaluate %s = %s" % (name, expression))
        values[name] = eval(expression)
    return values["kQPKRandomMultiplier"], values["kQPKRandomModulus"]


class Refused(Exception):
    pass


class Package:
    def __init__(self, data, multiplier, modulus):
        self.data = bytearray(data)
        if self.data[0:4] != b"VQLM":
            raise Refused("identifier")
        self.version = struct.unpack_from("<H", self.data, 4)[0]
        if self.version > 7:
            raise Refused("version")
        if self.version >= 4:
            # The state starts as bytes 8 to 11 read most significant first; each byte from 12 on
            # is XORed with the low byte of the next state.
            state = int.from_bytes(self.data[8:12], "big")
            for i in range(12, len(self.data)):
                state = state * multiplier % modulus
                self.data[i] ^= state & 0xFF

    def u8(self, at):
        if at < 0 or at + 1 > len(self.data):
            raise Refused("byte at %d" % at)
        return self.data[at]

    def u16(self, at):
        if at < 0 or at + 2 > len(self.data):
            raise Refused("16 bits at %d" % at)
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        if at < 0 or at + 4 > len(self.data):
            raise Refused("32 bits at %d" % at)
        return struct.unpack_from("<I", self.data, at)[0]

    def text(self, offset):
        end = self.data.find(b"\0", offset)
        if offset >= len(self.data) or end < 0:
            raise Refused("text at %d" % offset)
        return self.data[offset:end].decode("latin-1")

    def lines(self):
        d = self.data
        out = []
        year = self.u16(6)
        out.append("package %d %d-%d-%d %d:%d %d %d" % (self.version, year, d[8], d[9], d[10], d[11],
                                                      self.u32(12), self.u32(16)))
        elements = []
        if self.version >= 5:
            descriptor = self.u32(20)
            if self.version >= 6:
                descriptor += 8
            name, description = self.u32(descriptor), self.u32(descriptor + 4)
            table = self.u32(descriptor + 8)
            highest = self.u16(table)
            out.append("name " + self.text(name))
            out.append("description " + self.text(description))
            out.append("sequences %d %d %d" % (highest, self.u16(descriptor + 12), self.u16(descriptor + 14)))
            for n in range(highest + 1):
                at = table + 2 + 6 * n
                out.append("element %d %d %d %d %d" % (n, self.u8(at), self.u8(at + 1), self.u16(at + 2),
                                                       self.u16(at + 4)))
        else:
            out.append("name " + self.text(self.u32(20)))
            out.append("description " + self.text(self.u32(24)))

        tests = self.u32(28)
        for n in range(self.u8(tests)):
            entry = tests + 1 + 5 * n
            kind, r = self.u8(entry), self.u32(entry + 1)
            out.append("test %d %d %d %s" % (n, kind, r, self.record(kind, r)))

        files = self.u32(32)
        for n in range(self.u8(files)):
            entry = files + 1 + 14 * n
            out.append("file %d %d %d %d %s" % (n, self.u8(entry), self.u8(entry + 1), self.u32(entry + 2),
                                                self.text(self.u32(entry + 6))))
            block = self.u32(entry + 10)
            walked = 0
            while True:
                walked += 1
                if walked > len(d) // 16:
                    raise Refused("chain of file %d" % n)
                start, length, data, following = (self.u32(block), self.u32(block + 4), self.u32(block + 8),
                                                  self.u32(block + 12))
                if data + length > len(d):
                    raise Refused("data of block at %d" % block)
                first = "%d" % d[data] if length else "-"
                out.append("block %d %d %d %d %s" % (n, start, length, data, first))
                if following == 0:
                    break
                block = following
        return out

    def bulk(self, n):
        entry = self.u32(32) + 1 + 14 * n
        module, kind, total = self.u8(entry), self.u8(entry + 1), self.u32(entry + 2)
        blocks = []
        block = self.u32(entry + 10)
        while True:
            blocks.append((self.u32(block), self.u32(block + 4), self.u32(block + 8)))
            block = self.u32(block + 12)
            if block == 0:
                break
        size = 48 + 16 * len(blocks) + total
        out = bytearray((size + 511) // 512 * 512)
        out[0:31] = b"QUELLMARIN CAMERA BULK DOWNLOAD"
        struct.pack_into("<IIBBxxI", out, 32, total + 12 * len(blocks), total, kind, module, 48)
        at = 48
        for i, (start, length, data) in enumerate(blocks):
            following = (at + 12 + length + 3) // 4 * 4
            struct.pack_into("<III", out, at, start, length, following if i + 1 < len(blocks) else 0)
            out[at + 12:at + 12 + length] = self.data[data:data + length]
            at = following
        return out.hex()

    def record(self, kind, r):
        if kind == 0:
            return "%d %d %d %d %d %d %d %d %d %s" % (
                self.u8(r), self.u8(r + 1), self.u8(r + 2), self.u8(r + 3), self.u8(r + 4), self.u32(r + 5),
                self.u32(r + 9), self.u8(r + 13), self.u8(r + 14), self.text(self.u32(r + 15)))
        if kind == 1:
            return "%s %d %s" % (self.text(self.u32(r)), self.u8(r + 4), self.text(self.u32(r + 5)))
        if kind == 2:
            return "%d %d %d %s" % (self.u8(r), self.u8(r + 1), self.u8(r + 2), self.text(self.u32(r + 3)))
        if kind in (3, 6):
            return self.text(self.u32(r))
        if kind == 4:
            return "%s|%s|%s" % (self.text(self.u32(r)), self.text(self.u32(r + 4)), self.text(self.u32(r + 8)))
        if kind == 5:
            return "%d %d %d %d %d %d %d %d %d" % (
                self.u8(r), self.u32(r + 1), self.u32(r + 5), self.u32(r + 9), self.u32(r + 13), self.u8(r + 17),
                self.u32(r + 18), self.u8(r + 22), self.u8(r + 23))
        if kind == 7:
            return "%d %d %d" % (self.u32(r), self.u32(r + 4), self.u8(r + 8))
        if kind == 8:
            return "%d %d" % (self.u8(r), self.u32(r + 1))
        return "-"


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    multiplier, modulus = constants(sys.argv[1])
    if sys.argv[2] == "--bulk":
        with open(sys.argv[4], "rb") as file:
            package = Package(file.read(), multiplier, modulus)
        for n in sys.argv[3].split(","):
            print(package.bulk(int(n)))
        return
    status = 0
    for path in sys.argv[2:]:
        with open(path, "rb") as file:
            data = file.read()
        try:
            print("\n".join(Package(data, multiplier, modulus).lines()))
        except Refused as why:
            print("refused %s" % why)
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
