#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed programs with the source and build
# trees hidden (a private mount namespace lays empty folders over them): the application reports
# the installed resources, and a small card is imported and exported from the installed tools.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/zr-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "FAILED: $*" >&2; exit 1; }
for program in ZevrinRazar ZevrinCardAgent ZevrinImport ZevrinExport ZevrinTether ZevrinMakeCard ZevrinIFDReport \
               ZevrinScsiCheck ZevrinConsole; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
share="$prefix/share"
for file in zevrin-razar/English.lproj/Localizable.strings "zevrin-razar/Profiles/Quellmarin RGB" \
            applications/com.zevrin.Razar.desktop metainfo/com.zevrin.Razar.metainfo.xml \
            icons/hicolor/scalable/apps/com.zevrin.Razar.svg icons/hicolor/48x48/apps/com.zevrin.Razar.png \
            icons/hicolor/256x256/apps/com.zevrin.Razar.png; do
    [ -f "$share/$file" ] || fail "share/$file is not installed"
done
[ -f "$prefix/lib/udev/rules.d/70-zevrin-razar-backs.rules" ] || fail "the udev rule is not installed"
grep -qx "Icon=com.zevrin.Razar" "$share/applications/com.zevrin.Razar.desktop" || fail "the desktop entry names no icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$share/applications/com.zevrin.Razar.desktop"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$share/metainfo/com.zevrin.Razar.metainfo.xml" >"$work/appstream.log" ||
        { cat "$work/appstream.log"; fail "appstreamcli refuses the metainfo file"; }
else
    echo "appstreamcli is not installed: the metainfo file is not validated"
fi
if command -v help2man >/dev/null; then
    for program in ZevrinRazar ZevrinImport ZevrinExport; do
        [ -s "$share/man/man1/$program.1" ] || fail "no manual page for $program"
    done
    grep -qF -- 'capture\-folder' "$share/man/man1/ZevrinRazar.1" || fail "the application's manual page lacks its options"
fi

# The card is written before the trees are hidden, by the installed generator.
card="$work/card"
"$prefix/bin/ZevrinMakeCard" --card "$card" --divide 8 --types 4 >/dev/null
python3 - "$card" <<'PY'
import os, plistlib, sys
card = sys.argv[1]
with open(os.path.join(card, "Manifest.plist"), "rb") as f:
    captures = plistlib.load(f)["Captures"]
kept = [c["Path"] for c in captures if c["ExpectedOutcome"] == "imported"][:2]
for c in captures:
    if c["Path"] not in kept:
        os.remove(os.path.join(card, c["Path"]))
PY

if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "A private mount namespace cannot be made here (needs root and unshare): the trees stay in sight"
    exit 77
fi
cat >"$work/hidden.sh" <<'SH'
set -euo pipefail
prefix=$1 work=$2 card=$3
shift 3
for tree in "$@"; do mount -t tmpfs -o size=1m,mode=0755 hidden "$tree"; done
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
unset ZR_RESOURCES DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
version=$("$prefix/bin/ZevrinRazar" --version)
echo "$version"
grep -qx "Resources: *$prefix/share/zevrin-razar" <<<"$version" ||
    { echo "FAILED: the application does not find the installed resources" >&2; exit 1; }
"$prefix/bin/ZevrinImport" "$card/QM_CARD" "$work/Captures"
"$prefix/bin/ZevrinExport" --preset dng --preset full --preset half --preset preview "$work/Captures" "$work/Exports"
SH
# The build tree may lie inside the source tree: hide it first, then the source tree.
trees=("$build")
case "$build/" in "$source"/*) trees=("$build" "$source") ;; *) trees+=("$source") ;; esac
unshare --mount --propagation private bash "$work/hidden.sh" "$prefix" "$work" "$card" "${trees[@]}"

vxf=$(find "$work/Captures" -name '*.vxf' | wc -l)
[ "$vxf" = 2 ] || fail "$vxf VXF files imported, 2 expected"
for kind in dng jpg; do
    [ -n "$(find "$work/Exports" -iname "*.$kind" -size +1k)" ] || fail "no .$kind exported"
done
if command -v djpeg >/dev/null; then
    while IFS= read -r -d '' jpeg; do
        djpeg "$jpeg" >/dev/null || fail "djpeg cannot read $jpeg"
    done < <(find "$work/Exports" -iname '*.jpg' -print0)
fi
echo "The installed programs imported and exported the card without the source and build trees."
