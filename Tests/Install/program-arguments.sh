#!/usr/bin/env bash
# Every program answers --help and --version on standard output with status 0, without a display
# (the application opens no window for them), and refuses an unknown option with its usage on the
# error stream and status 2.
set -uo pipefail
build=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/zr-arguments-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
mkdir -p "$HOME"
# No display: a program that tried to open its window here would fail instead of answering.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
failed=0
check() {
    local program=$1 argument=$2 expected=$3 stream=$4
    "$program" "$argument" >"$work/out" 2>"$work/err" </dev/null
    local status=$?
    local name; name=$(basename "$program")
    if [ "$status" != "$expected" ]; then
        echo "FAILED: $name $argument exited with $status, $expected expected"; cat "$work/err"; failed=1
    elif [ ! -s "$work/$stream" ] || ! grep -qi "usage\|version\|$name" "$work/$stream"; then
        echo "FAILED: $name $argument printed nothing useful on its $stream stream"; failed=1
    else
        echo "ok: $name $argument -> $status"
    fi
}
for program in App/ZevrinRazar App/ZevrinCardAgent Tools/ZevrinImport/ZevrinImport Tools/ZevrinExport/ZevrinExport \
               Tools/ZevrinTether/ZevrinTether Tools/CaptureGenerator/ZevrinMakeCard Tools/ZevrinIFDReport \
               Tools/ZevrinScsiCheck Tools/ZevrinConsole/ZevrinConsole; do
    path="$build/$program"
    [ -x "$path" ] || { echo "FAILED: $program is not built"; failed=1; continue; }
    check "$path" --help 0 out
    check "$path" --version 0 out
    check "$path" --no-such-option 2 err
done
grep -q -- "--capture-folder" <("$build/App/ZevrinRazar" --help) || { echo "FAILED: the application's usage lacks its options"; failed=1; }
exit $failed
