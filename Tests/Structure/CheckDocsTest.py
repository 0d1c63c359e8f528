#!/usr/bin/env python3
"""The documentation check on small trees: each case plants a fault and expects the check's verdict."""
import importlib.util
import os
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-docs.py")
spec = importlib.util.spec_from_file_location("check_docs", CHECKER)
check_docs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_docs)

LEVELS = """# a comment
[areas]
Low     0   the bottom
Mac     20  platform
[units]
Low/UTall   20   sits above its folder
[edges]
Low/UCaller.cpp   Mac/UTop.h   a call the design makes from below
"""

README = """# Tree

What it is. [Architecture](docs/architecture.md#areas-and-levels), [a page](docs/page.md),
[the web](https://example.invalid/x), `[not a link](nowhere.md)`.

```sh
[inside a fence](nowhere.md)
```
"""

PAGE = """# A page

What this page is for, with a [link back](../README.md#tree) and [a picture](images/shot.png).

## Second heading

See [the heading](#second-heading) and [the other](page.md#second-heading).
"""


class CheckDocsTest(unittest.TestCase):
    def verdict(self, changes):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs", "images"))
            open(os.path.join(root, "docs", "images", "shot.png"), "wb").close()
            with open(os.path.join(root, "Levels.txt"), "w") as file:
                file.write(LEVELS)
            architecture = ("# Architecture\n\nWhat the tree is made of.\n\n## Areas and levels\n\n"
                            f"{check_docs.LEVELS_BEGIN}\n{check_docs.LEVELS_END}\n")
            files = {"README.md": README, "docs/page.md": PAGE, "docs/architecture.md": architecture}
            for path, text in files.items():
                with open(os.path.join(root, path), "w") as file:
                    file.write(text)
            check_docs.check(root, write=True)      # the generated block, as --write makes it
            for path, edit in changes.items():
                with open(os.path.join(root, path), encoding="utf-8") as file:
                    text = file.read()
                with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                    file.write(edit(text))
            return check_docs.check(root)

    def test_cases(self):
        cases = [
            ("clean tree", {}, []),
            ("a link to a missing file",
             {"docs/page.md": lambda t: t + "\n[gone](gone.md)\n"},
             ["docs/page.md:9: the link gone.md names nothing that exists"]),
            ("a link to a missing heading",
             {"README.md": lambda t: t.replace("#areas-and-levels", "#areas")},
             ["README.md:3: the link docs/architecture.md#areas names no heading of docs/architecture.md"]),
            ("a missing heading in the same page",
             {"docs/page.md": lambda t: t.replace("(#second-heading)", "(#third-heading)")},
             ["docs/page.md:7: the link #third-heading names no heading of docs/page.md"]),
            ("a missing picture",
             {"docs/page.md": lambda t: t.replace("images/shot.png", "images/other.png")},
             ["docs/page.md:3: the link images/other.png names nothing that exists"]),
            ("a long README",
             {"README.md": lambda t: t + "line\n" * check_docs.README_LINES},
             [f"README.md: {check_docs.README_LINES + 8} lines, more than {check_docs.README_LINES}: "
              "move the detail into docs/"]),
            ("a long README line",
             {"README.md": lambda t: t + "x" * (check_docs.LINE_LENGTH + 1) + "\n"},
             [f"README.md:9: {check_docs.LINE_LENGTH + 1} characters, more than {check_docs.LINE_LENGTH}"]),
            ("a page without its purpose",
             {"docs/page.md": lambda t: t.replace("What this page is for, with", "## At once\n\nWith")},
             ["docs/page.md: the title is not followed by a paragraph saying what the page is for"]),
            ("a page without a title",
             {"docs/page.md": lambda t: t.replace("# A page\n", "Untitled\n")},
             ["docs/page.md:1: does not open with a '# ' title"]),
            ("levels edited by hand",
             {"docs/architecture.md": lambda t: t.replace("| 0 |", "| 1 |")},
             ["docs/architecture.md: the areas and levels differ from Levels.txt (run scripts/check-docs.py --write)"]),
            ("a new unit above its folder needs no change of the docs",
             {"Levels.txt": lambda t: t.replace("[edges]", "Low/UOther  20  sits above it too\n[edges]")},
             []),
            ("a new area without the docs made again",
             {"Levels.txt": lambda t: t.replace("Mac     20", "High    1   above it\nMac     20")},
             ["docs/architecture.md: the areas and levels differ from Levels.txt (run scripts/check-docs.py --write)"]),
            ("the generated block removed",
             {"docs/architecture.md": lambda t: t.replace(check_docs.LEVELS_END, "")},
             ["docs/architecture.md: the generated block of levels is missing (its two marker lines)"]),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.verdict(changes), expected)

    def test_generated_levels(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "Levels.txt"), "w") as file:
                file.write(LEVELS)
            block = check_docs.levels_block(root)
        self.assertIn("| 0 | `Cross/Source/Low` | the bottom |", block)
        self.assertIn("| 20 | `Mac/` | platform |", block)
        self.assertNotIn("UTall", block)      # units stay in Levels.txt alone


if __name__ == "__main__":
    unittest.main()
