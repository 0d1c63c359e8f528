#!/usr/bin/env python3
"""Checks that the table of stand-ins in docs/stand-ins.md and the stand-in lines of the headers agree.

    scripts/check-stand-ins.py [ROOT]

Every header under Cross/Source, Mac, App or Tools with a line "// Stand-in: ...; replaced by
the <family> family." must have a row in the table of docs/stand-ins.md naming its file (the path
below Cross/Source for the engine), and every file the table names must carry such a line.
"""
import os
import re
import sys

PHRASE = re.compile(r"^// Stand-in: .+; replaced by the \S+ family\.$")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    marked, problems = set(), []
    for top in (os.path.join("Cross", "Source"), "Mac", "App", "Tools"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as file:
                    lines = [line.rstrip("\n") for line in file if line.startswith("// Stand-in")]
                if not lines:
                    continue
                relative = os.path.relpath(path, os.path.join(root, top) if top.startswith("Cross") else root)
                relative = relative.replace(os.sep, "/")
                for line in lines:
                    if not PHRASE.match(line):
                        problems.append(f"{relative}: not of the form "
                                        "'// Stand-in: <what it does today>; replaced by the <family> family.'")
                marked.add(relative)

    with open(os.path.join(root, "docs", "stand-ins.md"), encoding="utf-8") as file:
        register = file.read()
    listed = set(re.findall(r"^\|[^|]*\| `([^`]+)` \|", register, re.MULTILINE))

    problems += [f"{path}: a stand-in without a row in docs/stand-ins.md" for path in sorted(marked - listed)]
    problems += [f"{path}: in docs/stand-ins.md but its header has no stand-in line"
                 for path in sorted(listed - marked)]
    for problem in problems:
        print(problem)
    print(f"check-stand-ins: {len(marked)} headers with stand-ins, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
