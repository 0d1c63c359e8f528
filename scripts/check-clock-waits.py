#!/usr/bin/env python3
"""Checks that device code measures and waits on device time only through the one clock.

    scripts/check-clock-waits.py [ROOT]

Device, firmware and the device units of Mac/ and Camera/ read "now" and wait through
CurrentClock() (UClock.h), DelayMilliseconds or the driver's time source, so that a test's virtual
clock carries every wait. The clock itself (Cross/Source/Foundation/UClock) is the one place
these calls belong. In the files below this script finds the calls that bypass it: the
standard library's sleeps, its steady clock, the POSIX sleeps and timed condition waits. Comments
and string literals are not searched. Prints one line per call, naming file and line, and exits
with 1 if there is any.

Every later unit that talks to a device joins the lists: a folder in FOLDERS is searched whole, a
unit in UNITS is its .h and .cpp (a unit not written yet is skipped).
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

FOLDERS = (
    "Cross/Source/Device",
    "Cross/Source/Firmware",
)

UNITS = (
    # the transport and its registry
    "Mac/UHWInterfaceSCSITaskMac",
    "Mac/UScsiTaskRegistry",
    "Mac/UScsiPassThrough",
    # the Linux SCSI transport, discovery and the device manager
    "Mac/USgIoPassThrough",
    "Mac/UUdevDeviceSource",
    "Mac/UDeviceManagerMac",
    # the camera units that talk to a back
    "Mac/UCameraMac",
    "Cross/Source/Camera/UCaptureData",
    "Cross/Source/Camera/UCaptureFetcher",
    "Cross/Source/Camera/UCaptureFetcherKvw",
    "Cross/Source/Camera/UCaptureManager",
    "Cross/Source/Camera/UVideoCamera",
    "Cross/Source/Camera/UCameraCalibration",
    "Cross/Source/Camera/UCameraCFShot",
    "Cross/Source/Camera/UCameraCFShotScript",
)

FORBIDDEN = re.compile(
    r"\b(?:sleep_for|sleep_until|steady_clock|high_resolution_clock|wait_for|wait_until"
    r"|try_lock_for|try_lock_until|usleep|nanosleep|clock_nanosleep|pthread_cond_timedwait"
    r"|pthread_cond_clockwait)\b"
    r"|(?<![\w.>:])sleep\s*\(|::sleep\s*\(")

# Comments and literals, replaced by blanks that keep the line numbers.
CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def files_to_check(root):
    found = []
    for folder in FOLDERS:
        top = os.path.join(root, folder)
        for directory, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.join(directory, name))
    for unit in UNITS:
        for suffix in (".h", ".cpp"):
            path = os.path.join(root, unit + suffix)
            if os.path.isfile(path):
                found.append(path)
    return sorted(set(found))


def check(root):
    """The calls that bypass the clock, as "path:line: call" lines, and the count of files read."""
    problems = []
    paths = files_to_check(root)
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as file:
            code = CODE_NOISE.sub(blank, file.read())
        for number, line in enumerate(code.split("\n"), 1):
            for match in FORBIDDEN.finditer(line):
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                problems.append(f"{relative}:{number}: {match.group(0).strip()} outside the clock")
    return problems, len(paths)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems, files = check(root)
    for problem in problems:
        print(problem)
    print(f"check-clock-waits: {files} files, {len(problems)} calls outside the clock")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
