#!/usr/bin/env python3
"""Checks the shape of the documentation: README.md and docs/.

    scripts/check-docs.py [ROOT]             check, print one line per problem, exit 1 if any
    scripts/check-docs.py --write [ROOT]     rewrite the generated table of areas in docs/architecture.md

ROOT (default: the folder above this script) holds README.md, docs/ and Levels.txt. Checked:
- README.md has at most README_LINES lines, none longer than LINE_LENGTH characters;
- every relative link of README.md and of each Markdown file under docs/ names a file or folder
  that exists, and its #anchor (if any) a heading of the Markdown file it names;
- every Markdown file under docs/ opens with a "# " title and then a paragraph saying what it is for;
- the areas and levels in docs/architecture.md are the ones Levels.txt gives (the block between
  the LEVELS_BEGIN and LEVELS_END lines is generated from it: --write makes it again).
"""
import functools
import os
import re
import sys

README_LINES = 300
LINE_LENGTH = 160
LEVELS_BEGIN = "<!-- levels: generated from Levels.txt by scripts/check-docs.py --write; do not edit by hand -->"
LEVELS_END = "<!-- end of levels -->"

LINK = re.compile(r"(?<!\!)\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)|!\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")
CODE_SPAN = re.compile(r"`[^`]*`")


def markdown_files(root):
    files = [os.path.join(root, "README.md")]
    for folder, subfolders, names in os.walk(os.path.join(root, "docs")):
        subfolders.sort()
        files += [os.path.join(folder, name) for name in sorted(names) if name.endswith(".md")]
    return files


def prose_lines(text):
    """(number, line) of the lines outside fenced code, with code spans blanked."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line.strip()):
            fenced = not fenced
            continue
        if not fenced:
            yield number, CODE_SPAN.sub("``", line)


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    seen, result = {}, set()
    with open(path, encoding="utf-8") as file:
        for _, line in prose_lines(file.read()):
            match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if match:
                base = slug(match.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                result.add(base if count == 0 else f"{base}-{count}")
    return result


def check_links(root, path, text):
    problems = []
    shown = os.path.relpath(path, root)
    for number, line in prose_lines(text):
        for match in LINK.finditer(line):
            target = match.group(1) or match.group(2)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):
                continue    # a web address or mail link: not the tree's to check
            name, _, anchor = target.partition("#")
            goal = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(goal):
                problems.append(f"{shown}:{number}: the link {target} names nothing that exists")
            elif anchor and goal.endswith(".md") and anchor not in anchors(goal):
                problems.append(f"{shown}:{number}: the link {target} names no heading of {os.path.relpath(goal, root)}")
    return problems


def check_opening(root, path, text):
    shown = os.path.relpath(path, root)
    lines = [line for line in text.split("\n")]
    if not lines or not lines[0].startswith("# "):
        return [f"{shown}:1: does not open with a '# ' title"]
    rest = [line for line in lines[1:] if line.strip()]
    if not rest or re.match(r"^(#|\||- |\* |```|<!--)", rest[0]):
        return [f"{shown}: the title is not followed by a paragraph saying what the page is for"]
    return []


def check_readme(root):
    path = os.path.join(root, "README.md")
    with open(path, encoding="utf-8") as file:
        lines = file.read().rstrip("\n").split("\n")
    problems = []
    if len(lines) > README_LINES:
        problems.append(f"README.md: {len(lines)} lines, more than {README_LINES}: move the detail into docs/")
    problems += [f"README.md:{number}: {len(line)} characters, more than {LINE_LENGTH}"
                 for number, line in enumerate(lines, 1) if len(line) > LINE_LENGTH]
    return problems


def read_areas(path):
    """The rows of Levels.txt's [areas] as (name, level, what it holds)."""
    rows, section = [], None
    with open(path, encoding="utf-8") as file:
        for line in file:
            text = line.split("#", 1)[0].strip()
            if text.startswith("[") and text.endswith("]"):
                section = text[1:-1]
            elif text and section == "areas":
                fields = text.split(None, 2)
                rows.append((fields[0], fields[1], fields[2] if len(fields) > 2 else ""))
    return rows


def levels_block(root):
    """The table of areas and levels, made from Levels.txt's [areas]. The units above their folder
    and the includes that go up are read in Levels.txt itself, where each has its reason: copying
    them here would make every new row a change of two files."""
    rows = read_areas(os.path.join(root, "Levels.txt"))
    out = [LEVELS_BEGIN, "", "| Level | Area | What it holds |", "|---|---|---|"]
    for name, level, reason in sorted(rows, key=lambda row: (int(row[1]), row[0])):
        folder = f"`{name}/`" if name in ("Mac", "Tools", "App") else f"`Cross/Source/{name}`"
        out.append(f"| {level} | {folder} | {reason} |")
    out += ["", LEVELS_END]
    return "\n".join(out)


def check_levels(root, write=False):
    path = os.path.join(root, "docs", "architecture.md")
    if not os.path.exists(path):
        return ["docs/architecture.md: missing"]
    with open(path, encoding="utf-8") as file:
        text = file.read()
    begin, end = text.find(LEVELS_BEGIN), text.find(LEVELS_END)
    if begin < 0 or end < begin:
        return ["docs/architecture.md: the generated block of levels is missing (its two marker lines)"]
    current, wanted = text[begin:end + len(LEVELS_END)], levels_block(root)
    if current == wanted:
        return []
    if write:
        with open(path, "w", encoding="utf-8") as file:
            file.write(text[:begin] + wanted + text[end + len(LEVELS_END):])
        return []
    return ["docs/architecture.md: the areas and levels differ from Levels.txt "
            "(run scripts/check-docs.py --write)"]


def check(root, write=False):
    anchors.cache_clear()
    problems = check_readme(root) + check_levels(root, write)
    for path in markdown_files(root):
        with open(path, encoding="utf-8") as file:
            text = file.read()
        problems += check_links(root, path, text)
        if os.path.dirname(path) != root:
            problems += check_opening(root, path, text)
    return problems


def main():
    arguments = sys.argv[1:]
    write = "--write" in arguments
    arguments = [argument for argument in arguments if argument != "--write"]
    root = arguments[0] if arguments else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root), write)
    for problem in problems:
        print(problem)
    print(f"check-docs: {len(markdown_files(os.path.abspath(root)))} files, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
