#!/usr/bin/env python3
"""Checks every include line of Cross/, Mac/, App/ and Tools/ against the level table.

    scripts/check-levels.py [ROOT]

ROOT (default: the folder above this script) holds Levels.txt and the source folders. Prints one
line per include the table does not allow, naming file and line, and exits with 1 if there is
any; exits with 2 if the table itself cannot be read.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
ENGINE = os.path.join("Cross", "Source")
OUTSIDE = ("Mac", "Tools", "App")


class TableError(Exception):
    pass


def read_table(path):
    areas, units, edges = {}, {}, set()
    section = None
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if text.startswith("[") and text.endswith("]"):
                section = text[1:-1]
                if section not in ("areas", "units", "edges"):
                    raise TableError(f"{path}:{number}: unknown section [{section}]")
                continue
            fields = text.split()
            try:
                if section == "areas" and len(fields) >= 2:
                    areas[fields[0]] = int(fields[1])
                elif section == "units" and len(fields) >= 3 and "/" in fields[0]:
                    units[fields[0]] = int(fields[1])
                elif section == "edges" and len(fields) >= 3 and "/" in fields[0] and "/" in fields[1]:
                    edges.add((fields[0], fields[1]))
                else:
                    raise ValueError
            except ValueError:
                raise TableError(f"{path}:{number}: cannot read this row (a reason is required)")
    return areas, units, edges


def source_files(root):
    """(area, name inside the area, path relative to root) of every checked file."""
    tops = [(os.path.join(ENGINE, area), area) for area in sorted(os.listdir(os.path.join(root, ENGINE)))
            if os.path.isdir(os.path.join(root, ENGINE, area))] if os.path.isdir(os.path.join(root, ENGINE)) else []
    tops += [(folder, folder) for folder in OUTSIDE if os.path.isdir(os.path.join(root, folder))]
    for top, area in tops:
        for folder, subfolders, names in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.relpath(os.path.join(folder, name), root)
                    yield area, os.path.relpath(os.path.join(folder, name), os.path.join(root, top)), path


def check(root, table_path=None):
    """The list of problems, each a printable line; empty when every include is allowed."""
    areas, units, edges = read_table(table_path or os.path.join(root, "Levels.txt"))
    files = list(source_files(root))
    problems = []

    missing = sorted({area for area, _, _ in files} - set(areas))
    problems += [f"{area}: the folder has no row in Levels.txt" for area in missing]

    by_name = {}
    for area, inner, path in files:
        by_name.setdefault(os.path.basename(inner), []).append((area, inner, path))
    for name, owners in sorted(by_name.items()):
        if len(owners) > 1:
            problems.append(f"{name}: one bare name for {len(owners)} files ({', '.join(o[2] for o in owners)})")

    def level(area, inner):
        unit = area + "/" + os.path.splitext(inner)[0]
        return units.get(unit, areas.get(area, 0))

    lines = 0
    for area, inner, path in files:
        if area in missing:
            continue
        own = level(area, inner)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            for number, line in enumerate(file, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                lines += 1
                owners = by_name.get(os.path.basename(match.group(1)))
                if not owners or len(owners) > 1:
                    continue  # a system header, or a name already reported above
                target_area, target_inner, target_path = owners[0]
                if target_area in missing or target_path == path:
                    continue
                if area not in OUTSIDE and target_area in OUTSIDE:
                    problems.append(f"{path}:{number}: the engine includes {target_path} of {target_area}/")
                    continue
                target = level(target_area, target_inner)
                if target <= own:
                    continue
                if (area + "/" + inner, target_area + "/" + target_inner) in edges:
                    continue
                problems.append(f"{path}:{number}: includes {target_path} (level {target}) from level {own}")
    return problems, len(files), lines


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        problems, files, lines = check(root)
    except (OSError, TableError) as error:
        print(f"check-levels: {error}", file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    print(f"check-levels: {files} files, {lines} include lines, {len(problems)} not allowed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
