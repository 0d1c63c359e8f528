#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one over its seeds for a fixed time. A
# crash, a hang, a leak, a heap that outgrows its input or an input changed by reading stops the
# run with a failure; the input that did it is kept in build/fuzz/findings.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     SECONDS per target, 8 by default; every target by default
#
# The targets are built in an optimised configuration of their own (build/fuzz), or, with
# ZR_FUZZ_BUILD=DIR, in the configured build DIR that already holds them (the test command's, whose
# objects the tests use too). The inputs found worth keeping gather in build/fuzz/corpus/<target>,
# which later runs resume from.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    # Every target Fuzz/CMakeLists.txt adds.
    mapfile -t targets < <(sed -n 's/^zr_add_fuzz_target(\([A-Za-z0-9_]*\)).*/\1/p' "$top/Fuzz/CMakeLists.txt")
fi
jobs=$(nproc 2>/dev/null || echo 2)

bash "$top/scripts/install-packages.sh"
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zevrin-ccache}
build=${ZR_FUZZ_BUILD:-$top/build/fuzz}
if [ -z "${ZR_FUZZ_BUILD:-}" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_FUZZ=ON -DZR_TESTS=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
runs="$top/build/fuzz"

dictionary() {
    case "$1" in
    FuzzTiffReader | FuzzLayeredDocument) echo "$top/Fuzz/dictionaries/tiff.dict" ;;
    FuzzLosslessJpeg | FuzzLosslessStreamReader) echo "$top/Fuzz/dictionaries/lossless.dict" ;;
    FuzzPropertyList | FuzzKeyFile) echo "$top/Fuzz/dictionaries/plist.dict" ;;
    FuzzStringsFile) echo "$top/Fuzz/dictionaries/strings.dict" ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$runs/findings"
# One target's run; its summary (or, on a finding, the log's tail) goes to stdout when it ends.
fuzz_one() {
    local target=$1 corpus="$runs/corpus/$1" dict
    mkdir -p "$corpus"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
                   -artifact_prefix="$runs/findings/$target-")
    if dict=$(dictionary "$target") && [ -n "$dict" ]; then
        options+=(-dict="$dict")
    fi
    local seeds=("$corpus")
    if [ -d "$top/Fuzz/corpus/$target" ]; then
        seeds+=("$top/Fuzz/corpus/$target")
    fi
    # Printed in one piece, so that the summaries of targets ending together do not mix.
    if "$build/Fuzz/$target" "${options[@]}" "${seeds[@]}" >"$runs/$target.log" 2>&1; then
        printf '%s\n' "$(echo "-- $target"; grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$runs/$target.log")"
    else
        printf '%s\n' "$(tail -n 60 "$runs/$target.log"; echo "$target: a finding, kept in $runs/findings")" >&2
        return 1
    fi
}
# Each target runs on one core, so as many run at once as there are cores: each still gets its
# whole time on a core of its own.
failed=0
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    echo "== $target for ${seconds}s"
    fuzz_one "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
if [ "$failed" != 0 ]; then
    exit 1
fi
echo "${#targets[@]} fuzz targets run, ${seconds}s each"
