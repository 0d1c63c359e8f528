#!/usr/bin/env bash
# One entry for newcomers and CI:
#   scripts/build.sh run [DESTINATION]
#                           installs what is missing, builds the optimised program and runs it,
#                           then writes a card of synthetic captures, imports it and exports the
#                           imported captures with the four export presets (and the card's once
#                           more straight from the card, as fast previews)
#   scripts/build.sh test   installs what is missing, builds with sanitizers (clang) and runs every
#                           test, then each fuzz target briefly
#   scripts/build.sh bench  installs what is missing (and the anchor programs only the benchmarks
#                           use), builds the optimised benchmarks and runs them
#   scripts/build.sh fuzz   installs what is missing, builds the fuzz targets and runs each briefly
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)

bash "$top/scripts/install-packages.sh"
# The compiler cache lives outside the tree, so that a fresh clone on this machine reuses it.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zevrin-ccache}

case "$mode" in
run)
    cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZR_TESTS=OFF >/dev/null
    cmake --build "$top/build/release" --target ZevrinRazar ZevrinMakeCard ZevrinImport ZevrinExport -j "$jobs"
    # The application's version and folders; its window needs a desktop (run it there without
    # arguments).
    "$top/build/release/App/ZevrinRazar" --version
    # A card of synthetic captures at the sensors' own sizes, one of each kind of damage among
    # them, imported into DESTINATION or a new folder beside the card's. The card's CMOS dark
    # files stand in the application-support folder of a private data home, so that the user's
    # own stays untouched.
    card=$(mktemp -d "${TMPDIR:-/tmp}/zevrin-card-XXXXXX")
    destination=${2:-$card-imported}
    echo
    echo "Writing a card into $card"
    "$top/build/release/Tools/CaptureGenerator/ZevrinMakeCard" --card "$card" --every-damage
    support="$card/data/Zevrin Razar"
    mkdir -p "$support"
    cp "$card"/Calibration/*.CCD "$support/"
    XDG_DATA_HOME="$card/data" "$top/build/release/Tools/ZevrinImport/ZevrinImport" \
        --manifest "$card/Manifest.plist" "$card/QM_CARD" "$destination"
    # Every imported capture with each export preset, into the preset folders of its month.
    echo
    XDG_DATA_HOME="$card/data" "$top/build/release/Tools/ZevrinExport/ZevrinExport" \
        --manifest "$card/Manifest.plist" "$destination" "$destination"
    # The card's captures once more straight from the card, as the application exports them
    # when raw files are not saved.
    echo
    XDG_DATA_HOME="$card/data" "$top/build/release/Tools/ZevrinExport/ZevrinExport" --preset preview \
        --manifest "$card/Manifest.plist" "$card/QM_CARD" "$card-from-card"
    echo
    echo "Imported and exported files: $destination"
    echo "Fast previews straight from the card: $card-from-card"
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
