#!/usr/bin/env python3
"""The include check on small trees: each case plants files and expects the check's verdict."""
import importlib.util
import os
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-levels.py")
spec = importlib.util.spec_from_file_location("check_levels", CHECKER)
check_levels = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_levels)

TABLE = """
[areas]
Low     0   the bottom
High    1   above it
Mac     20  platform
App     22  front end
[units]
Low/UTall   1   sits above its folder
[edges]
Low/UCaller.cpp   High/UTop.h   a call the design makes from below
"""

# A clean tree: downward includes, a system header, an unknown quoted name, a listed edge.
CLEAN = {
    "Cross/Source/Low/UBase.h": '#include <vector>\n#include "generated.h"\n',
    "Cross/Source/Low/UCaller.cpp": '#include "UBase.h"\n#include "UTop.h"\n',
    "Cross/Source/Low/UTall.h": '#include "UTop.h"\n',
    "Cross/Source/High/UTop.h": '#include "UBase.h"\n',
    "Mac/UTopMac.h": '#include "UTop.h"\n',
    "App/main.cpp": '#include "UTopMac.h"\n#include "UTall.h"\n',
}


class CheckLevelsTest(unittest.TestCase):
    def verdict(self, extra, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **extra}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as file:
                    file.write(text)
            with open(os.path.join(root, "Levels.txt"), "w") as file:
                file.write(table)
            problems, _, _ = check_levels.check(root)
            return problems

    def test_cases(self):
        cases = [
            ("clean tree", {}, []),
            ("planted upward include",
             {"Cross/Source/Low/UBase.cpp": '#include "UBase.h"\n\n#include "UTop.h"\n'},
             ["Cross/Source/Low/UBase.cpp:3: includes Cross/Source/High/UTop.h (level 1) from level 0"]),
            ("a unit above its folder is above it for its includers too",
             {"Cross/Source/Low/UBase.cpp": '  #  include "UTall.h"\n'},
             ["Cross/Source/Low/UBase.cpp:1: includes Cross/Source/Low/UTall.h (level 1) from level 0"]),
            ("the engine never includes the platform layer",
             {"Cross/Source/High/UTop.cpp": '#include "UTopMac.h"\n'},
             ["Cross/Source/High/UTop.cpp:1: the engine includes Mac/UTopMac.h of Mac/"]),
            ("an area without a row",
             {"Cross/Source/New/UNew.h": '#include "UTop.h"\n'},
             ["New: the folder has no row in Levels.txt"]),
            ("one bare name for two files",
             {"Cross/Source/High/UBase.h": ""},
             ["UBase.h: one bare name for 2 files (Cross/Source/High/UBase.h, Cross/Source/Low/UBase.h)"]),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.verdict(extra), expected)

    def test_the_platform_layer_cannot_be_let_into_the_engine(self):
        table = TABLE + "Low/UBase.h   Mac/UTopMac.h   not even when listed\n"
        self.assertEqual(self.verdict({"Cross/Source/Low/UBase.h": '#include "UTopMac.h"\n'}, table),
                         ["Cross/Source/Low/UBase.h:1: the engine includes Mac/UTopMac.h of Mac/"])

    def test_a_row_without_a_reason_is_refused(self):
        with self.assertRaises(check_levels.TableError):
            self.verdict({}, TABLE + "High/UOther.cpp   Low/UBase.h\n")

    def test_the_script_fails_and_names_the_line(self):
        import subprocess
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, "Cross/Source/Low/UBase.cpp": '#include "UTop.h"\n'}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as file:
                    file.write(text)
            with open(os.path.join(root, "Levels.txt"), "w") as file:
                file.write(TABLE)
            run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("Cross/Source/Low/UBase.cpp:1: includes", run.stdout)


if __name__ == "__main__":
    unittest.main()
