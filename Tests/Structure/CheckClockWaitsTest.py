#!/usr/bin/env python3
"""The clock-wait check on a copy of the tree's checked files, clean and with planted calls."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "scripts", "check-clock-waits.py")
ROOT = os.path.abspath(os.path.join(os.path.dirname(CHECKER), ".."))
spec = importlib.util.spec_from_file_location("check_clock_waits", CHECKER)
check_clock_waits = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_clock_waits)

PLANTED = "Cross/Source/Device/UCameraHW.cpp"


def copy_of_the_tree():
    """A temporary folder holding a copy of every file the check reads in the real tree."""
    folder = tempfile.TemporaryDirectory()
    for path in check_clock_waits.files_to_check(ROOT):
        relative = os.path.relpath(path, ROOT)
        os.makedirs(os.path.dirname(os.path.join(folder.name, relative)), exist_ok=True)
        shutil.copyfile(path, os.path.join(folder.name, relative))
    return folder


def plant(root, relative, text):
    """Appends `text` to a file of the copy (made if missing); the number of its last line."""
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as file:
        file.write(text)
    with open(path, encoding="utf-8") as file:
        return file.read().count("\n")


class CheckClockWaitsTest(unittest.TestCase):
    def test_the_copy_is_clean(self):
        with copy_of_the_tree() as root:
            problems, files = check_clock_waits.check(root)
        self.assertEqual(problems, [])
        self.assertGreater(files, 0)

    def test_planted_calls(self):
        cases = [
            ("sleep_for", PLANTED, "void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }\n",
             "sleep_for"),
            ("sleep_until", PLANTED, "void Pause() { std::this_thread::sleep_until(until); }\n", "sleep_until"),
            ("steady clock", "Cross/Source/Firmware/UFlash.cpp", "auto t = std::chrono::steady_clock::now();\n",
             "steady_clock"),
            ("timed condition wait", "Mac/UScsiTaskRegistry.cpp", "fDone.wait_for(lock, timeout, ready);\n",
             "wait_for"),
            ("posix sleep", "Cross/Source/Camera/UCaptureFetcher.cpp", "    usleep(1000);\n", "usleep"),
            ("bare sleep", PLANTED, "    sleep(1);\n", "sleep("),
        ]
        for name, relative, text, call in cases:
            with self.subTest(name), copy_of_the_tree() as root:
                line = plant(root, relative, text)
                problems, _ = check_clock_waits.check(root)
                self.assertEqual(problems, [f"{relative}:{line}: {call} outside the clock"])

    def test_comments_strings_the_clock_and_other_folders_are_left_alone(self):
        with copy_of_the_tree() as root:
            plant(root, PLANTED, "// no sleep_for here\n/* nor steady_clock\n here */\n"
                                 'const char* kText = "sleep_until";\nvoid F() { CurrentClock().Sleep(5); }\n')
            plant(root, "Cross/Source/Foundation/UClock.cpp", "std::this_thread::sleep_for(x);\n")
            plant(root, "Cross/Source/Camera/UCameraData.cpp", "std::this_thread::sleep_for(x);\n")
            self.assertEqual(check_clock_waits.check(root)[0], [])

    def test_the_script_fails_and_names_the_line(self):
        with copy_of_the_tree() as root:
            line = plant(root, PLANTED, "std::this_thread::sleep_for(x);\n")
            run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"{PLANTED}:{line}: sleep_for outside the clock", run.stdout)


if __name__ == "__main__":
    unittest.main()
