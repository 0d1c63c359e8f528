#!/usr/bin/env bash
# One entry for newcomers and CI:
#   scripts/build.sh run [DESTINATION]
#                           installs what is missing, builds the optimised application, writes a
#                           card of synthetic captures and starts the application on it with
#                           DESTINATION as capture folder: its window where a display can be
#                           opened (the card appears below a private volumes root), else its
#                           headless demonstration, which imports the card and exports it with
#                           each of the four presets, printing each step
#   scripts/build.sh test   installs what is missing, builds with sanitizers (clang) and runs every
#                           test, builds the tests as the run command builds (optimised, no
#                           sanitizers) and runs every test again, then each fuzz target briefly
#   scripts/build.sh bench  installs what is missing (and the anchor programs only the benchmarks
#                           use), builds the optimised benchmarks and runs them
#   scripts/build.sh fuzz   installs what is missing, builds the fuzz targets and runs each briefly
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)

# The run command installs only what the application and its demo need; the other modes also
# what the tests and their independent readers need.
if [ "$mode" = run ]; then
    bash "$top/scripts/install-packages.sh" run
else
    bash "$top/scripts/install-packages.sh" test
fi
# The compiler cache lives outside the tree, so that a fresh clone on this machine reuses it.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zevrin-ccache}

case "$mode" in
run)
    cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_TESTS=OFF >/dev/null
    # The card agent (which starts the application when a card registered for it is inserted)
    # and the maintainers' tools (ZevrinImport, ZevrinExport) are built beside the application.
    cmake --build "$top/build/release" --target ZevrinRazar ZevrinCardAgent ZevrinMakeCard ZevrinImport ZevrinExport -j "$jobs"
    app="$top/build/release/App/ZevrinRazar"
    # A card of synthetic captures (every sensor type, both encodings and byte orders, two
    # months) at a quarter of the sensors' sizes. The captures an import is meant to refuse are
    # left off: this card shows the road that succeeds. The application runs with a private home
    # (preferences, support folder, default capture folder), so that the user's own stay
    # untouched; the card's CMOS dark files stand in its support folder.
    work=$(mktemp -d "${TMPDIR:-/tmp}/zevrin-run-XXXXXX")
    destination=$(realpath -m "${2:-$work/Captures}")
    card="$work/card"
    volumes="$work/volumes"
    echo
    echo "Writing a card into $card"
    "$top/build/release/Tools/CaptureGenerator/ZevrinMakeCard" --card "$card" --divide 4
    python3 - "$card" <<'PY'
import os, plistlib, sys
card = sys.argv[1]
with open(os.path.join(card, "Manifest.plist"), "rb") as f:
    for capture in plistlib.load(f)["Captures"]:
        if capture["ExpectedOutcome"] != "imported":
            os.remove(os.path.join(card, capture["Path"]))
PY
    export XAUTHORITY=${XAUTHORITY:-${HOME:-/root}/.Xauthority}
    export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
    export ZR_VOLUMES_ROOT="$volumes"
    mkdir -p "$XDG_DATA_HOME/Zevrin Razar" "$volumes"
    cp "$card"/Calibration/*.CCD "$XDG_DATA_HOME/Zevrin Razar/"
    "$app" --version
    if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && "$app" --check-display >/dev/null 2>&1; then
        # The window, the card appearing below the volumes root a few seconds after it opens.
        echo
        echo "Capture folder: $destination"
        if [ "$(id -u)" = 0 ] && [ -e /dev/fuse ] && command -v unshare fusefat mkfs.vfat mcopy >/dev/null 2>&1; then
            # As root: the card as a FAT image, mounted read-only by fusefat in a mount
            # namespace of its own, where the application alone sees it.
            image="$work/QM_CARD.img"
            kilobytes=$(( $(du -sk "$card/QM_CARD" | cut -f1) * 5 / 4 + 8192 ))
            mkfs.vfat -C -n QM_CARD "$image" "$kilobytes" >/dev/null
            mcopy -s -m -i "$image" "$card/QM_CARD"/* ::/
            mkdir -p "$volumes/QM_CARD"
            echo "The card image $image is mounted at $volumes/QM_CARD in 3 s (fusefat, read-only)."
            unshare --mount --propagation private bash -c '
                (sleep 3; fusefat -o ro "$1" "$2" >/dev/null 2>&1) &
                "$3" --capture-folder "$4"
                status=$?
                umount "$2" 2>/dev/null || true
                exit $status' _ "$image" "$volumes/QM_CARD" "$app" "$destination"
        else
            # Elsewhere: the card's folder moved below the volumes root, which the watcher takes
            # for a volume.
            echo "The card folder appears at $volumes/QM_CARD in 3 s."
            (sleep 3; mv "$card/QM_CARD" "$volumes/QM_CARD") &
            "$app" --capture-folder "$destination"
        fi
        echo "Imported and exported files: $destination"
    else
        # No display: the same application on Qt's offscreen platform, Import pressed for each
        # preset in turn.
        echo
        echo "No display: the application runs its demonstration on Qt's offscreen platform."
        mv "$card/QM_CARD" "$volumes/QM_CARD"
        QT_QPA_PLATFORM=offscreen "$app" --demo "$destination"
    fi
    ;;
test)
    # One compile of the engine with clang serves both: the test programs and the fuzz targets link
    # the same sanitized objects (the fuzz targets alone link libFuzzer).
    cmake -S "$top" -B "$top/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZR_SANITIZE=ON -DZR_TESTS=ON \
        -DZR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$top/build/test" -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir "$top/build/test" --output-on-failure -j "$jobs"
    # The same tests in the build a photographer runs: the run command's configuration (its
    # compiler, Release, no sanitizers) with the tests, in the run command's build directory, whose
    # engine objects the two share. The sanitized build hides what only this one shows: a race
    # its slower code never loses, or a read of memory nobody wrote that its allocator happens to
    # hand out as zeros. The test programs' own code (not the engine, the application and the
    # tools they run, which are compiled exactly as the run command compiles them) is optimised
    # lightly: at the release level it took half as long again to compile, for nothing the
    # tests check.
    cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_TESTS=ON \
        -DZR_TEST_OPTIMIZATION=-O1 >/dev/null
    cmake --build "$top/build/release" -j "$jobs"
    ctest --test-dir "$top/build/release" --output-on-failure -j "$jobs"
    ZR_FUZZ_BUILD="$top/build/test" exec bash "$top/scripts/fuzz.sh"
    ;;
bench)
    bash "$top/scripts/install-bench-packages.sh"
    cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_TESTS=OFF -DZR_BENCH=ON >/dev/null
    cmake --build "$top/build/bench" --target ZevrinBench -j "$jobs"
    "$top/build/bench/Bench/ZevrinBench" "${@:2}"
    ;;
fuzz)
    exec bash "$top/scripts/fuzz.sh" "${@:2}"
    ;;
*)
    echo "usage: $0 run [DESTINATION]|test|bench|fuzz" >&2
    exit 2
    ;;
esac
