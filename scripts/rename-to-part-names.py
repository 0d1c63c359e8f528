#!/usr/bin/env python3
"""Renames operations and types to the names the design documents give them.

Each entry of RENAMES is (old, new, scope, home, declaration):
  old, new  whole identifiers (letters, digits, underscore); only whole-identifier matches are
            replaced, so `DecodeRow8` never touches `DecodeRow80` or `fDecodeRow8`.
  scope     None for the whole tree (the source folders, docs/ and README.md), or a list of
            files or folders relative to the repository root: for names that are local to a
            file (a helper in an anonymous namespace, a member of a file-local struct) or that
            are ambiguous elsewhere in the tree.
  home      the file that declares the entity, and
  declaration  the text of its declaration there, with {name} where the name stands. The
            declaration tells a rename still to be done (the home declares the old name) from
            one done before whose old name came back through a later merge (the home declares
            the new name): the second kind renames the remaining uses without a clash check.

Runs are deterministic and idempotent: once an entry is applied its old name is gone from its
scope and a second run changes nothing. A run refuses (exit status 1, listing them) and writes
nothing when a new name already exists where it would clash:
  - for an entry not yet applied (its home still declares the old name), any occurrence of the
    new name inside its scope, or anywhere in the source folders for a whole-tree entry;
  - an entry whose home declares neither name (the declaration moved or changed: check by hand);
  - for a scoped entry, any occurrence of the new name outside its scope in the source folders
    (the entity would meet another one of that name).
Usage: rename-to-part-names.py [--check] [--root DIR] [--list FILE]
  --check   report what would change and exit 0 (1 on a clash) without writing
  --list    read further entries from FILE: lines "old new scope home declaration...",
            scope "-" for the whole tree or paths joined by ","; '#' starts a comment
"""

import argparse
import os
import re
import sys

SOURCE_DIRS = ["Cross", "Mac", "App", "Tools", "Tests", "Bench", "Fuzz"]
DOC_PATHS = ["docs", "README.md"]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm", ".m", ".inc", ".ipp", ".txt",
                   ".cmake", ".py", ".sh", ".json")
DOC_SUFFIXES = (".md",)

RENAMES = [
    # Lossless JPEG reader: the selection-8 row decoder.
    ("DecodeRow8", "DecodePredictor8",
     ["Cross/Source/LosslessJPEG/ULosslessJpegReader.cpp"],
     "Cross/Source/LosslessJPEG/ULosslessJpegReader.cpp", "void {name}(sWordReader& r"),
    # Cosmic-ray detection of the multi-shot hot-pixel repair: the candidate record.
    ("sCosmicCandidate", "CosmicCandidate",
     ["Cross/Source/ImageHandling/UHotPixelMultiNr.cpp"],
     "Cross/Source/ImageHandling/UHotPixelMultiNr.cpp", "struct {name} {"),
    # Six-shot green pass: the row repair, the row ends and the top and bottom rows.
    ("RepairGreenRow", "SixShotRepairGreenRow",
     ["Cross/Source/Camera/UMultiShotSixShot.cpp"],
     "Cross/Source/Camera/UMultiShotSixShot.cpp", "void {name}(int32_t y, int32_t from)"),
    ("GreenRowEnds", "SixShotInterpolGreenLeftRight",
     ["Cross/Source/Camera/UMultiShotSixShot.cpp"],
     "Cross/Source/Camera/UMultiShotSixShot.cpp", "void {name}(int32_t y, bool oddRow, bool leftEnd"),
    ("GreenBorder", "SixShotInterpolGreenTopBot",
     ["Cross/Source/Camera/UMultiShotSixShot.cpp"],
     "Cross/Source/Camera/UMultiShotSixShot.cpp", "void {name}(int32_t first, int32_t end"),
    # Raw document: the XMP packet written into a directory's tag 700.
    ("WriteXMPPacket", "WriteXMPToDirectory", None,
     "Cross/Source/Storage/URawImageFile.h", "int32_t {name}(CImageFileDirectory* tree"),
]


def word(name):
    return re.compile(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])")


def tree_files(root, with_docs):
    found = []
    for top in SOURCE_DIRS + (DOC_PATHS if with_docs else []):
        path = os.path.join(root, top)
        if os.path.isfile(path):
            found.append(top)
            continue
        for base, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in (".git", "build"))
            for f in sorted(files):
                rel = os.path.relpath(os.path.join(base, f), root)
                if rel.endswith(SOURCE_SUFFIXES + DOC_SUFFIXES):
                    found.append(rel)
    return found


def in_scope(rel, scope):
    if scope is None:
        return True
    return any(rel == s or rel.startswith(s.rstrip("/") + "/") for s in scope)


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def parse_list(path):
    entries = []
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split(None, 4)
        if len(parts) < 5:
            sys.exit(f"{path}: bad line (old new scope home declaration): {line}")
        scope = None if parts[2] == "-" else parts[2].split(",")
        entries.append((parts[0], parts[1], scope, parts[3], parts[4]))
    return entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--list")
    args = ap.parse_args()
    root = args.root
    entries = list(RENAMES) + (parse_list(args.list) if args.list else [])
    ident = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
    for old, new, _, _, decl in entries:
        if not ident.match(old) or not ident.match(new) or old == new or "{name}" not in decl:
            sys.exit(f"bad entry: {old} -> {new}")

    files = tree_files(root, True)
    sources = [f for f in files if not f.endswith(DOC_SUFFIXES)]
    texts = {f: read(root, f) for f in files}
    clashes = []
    plan = []
    for old, new, scope, home, decl in entries:
        o, n = word(old), word(new)
        targets = [f for f in files if in_scope(f, scope)]
        pending = [f for f in targets if o.search(texts[f])]
        if not pending:
            continue
        if home not in texts:
            clashes.append(f"{old} -> {new}: its home {home} is missing")
            continue
        declares_old = decl.replace("{name}", old) in texts[home]
        declares_new = decl.replace("{name}", new) in texts[home]
        if declares_old == declares_new:
            clashes.append(f"{old} -> {new}: {home} declares " +
                           ("both names" if declares_old else "neither name") + f" as \"{decl}\"")
            continue
        if declares_old:
            for f in (targets if scope is not None else sources):
                if n.search(texts[f]):
                    clashes.append(f"{old} -> {new}: {new} already in {f}")
        if scope is not None:
            for f in sources:
                if not in_scope(f, scope) and n.search(texts[f]):
                    clashes.append(f"{old} -> {new}: {new} outside its scope in {f}")
        plan.append((old, new, o, pending))

    if clashes:
        print("refused, new names would clash:", file=sys.stderr)
        for c in clashes:
            print("  " + c, file=sys.stderr)
        return 1

    changed = {}
    for old, new, o, pending in plan:
        for f in pending:
            text = changed.get(f, texts[f])
            updated, count = o.subn(new, text)
            if count:
                changed[f] = updated
                print(f"{old} -> {new}: {f} ({count})")
    if not args.check:
        for f in sorted(changed):
            with open(os.path.join(root, f), "w", encoding="utf-8", errors="surrogateescape") as out:
                out.write(changed[f])
    if not plan:
        print("nothing to rename")
    return 0


if __name__ == "__main__":
    sys.exit(main())
