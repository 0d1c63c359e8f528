#!/usr/bin/env python3
"""Localised texts files are UTF-16 with a byte-order mark; edit them as UTF-8.

    scripts/strings-file.py decode FILE          prints the file as UTF-8
    scripts/strings-file.py encode FILE < TEXT   writes UTF-8 text as UTF-16LE with a mark
"""
import os
import sys


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("decode", "encode"):
        sys.exit(__doc__)
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "decode":
        with open(path, "rb") as file:
            sys.stdout.write(file.read().decode("utf-16"))
        return
    text = sys.stdin.buffer.read().decode("utf-8")
    if not text.rstrip().endswith(";") or '"zzLanguage"' not in text:
        sys.exit("the text must end with the \"zzLanguage\" entry")
    temporary = path + ".partial"
    with open(temporary, "wb") as file:
        file.write(b"\xff\xfe" + text.encode("utf-16-le"))
    os.replace(temporary, path)


if __name__ == "__main__":
    main()
