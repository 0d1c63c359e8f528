#!/usr/bin/env bash
# Times CI as a fresh machine would run it: clones the tree afresh, empties a private compiler
# cache, runs .ci/run on a few cores and prints the wall time of building and of testing.
#
#   scripts/ci-time.sh [COMMIT]      COMMIT of this repository, HEAD by default
#
#   ZR_CI_CPUS=0,1      the cores .ci/run is held to (taskset's list)
#   ZR_CI_WARM=1        keep the private cache of the previous run instead of emptying it
#   ZR_CI_WORK=DIR      where the clone, the cache and the log go (${TMPDIR:-/tmp}/zevrin-ci-time)
#
# Building is every compile and link (of the sanitized tests and fuzz targets, and of the optimised
# tests); testing is the two test runs and the fuzz runs. The whole output, each line stamped with its second, is kept in
# DIR/ci.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$top" rev-parse --verify "${1:-HEAD}^{commit}")
cpus=${ZR_CI_CPUS:-0,1}
work=${ZR_CI_WORK:-${TMPDIR:-/tmp}/zevrin-ci-time}

mkdir -p "$work"
rm -rf "$work/tree"
git clone --quiet --no-local --no-checkout "$top" "$work/tree"
git -C "$work/tree" checkout --quiet --detach "$commit"
if [ "${ZR_CI_WARM:-0}" != 1 ]; then
    rm -rf "$work/ccache"
fi
mkdir -p "$work/ccache"
export CCACHE_DIR="$work/ccache"
ccache --zero-stats >/dev/null

echo "Running .ci/run of $(git -C "$work/tree" log -1 --format='%h %s' "$commit")"
echo "on cores $cpus ($(taskset -c "$cpus" nproc) of them), cache $CCACHE_DIR ($([ "${ZR_CI_WARM:-0}" = 1 ] && echo warm || echo empty))"
log="$work/ci.log"
start=$EPOCHREALTIME
set +e
taskset -c "$cpus" "$work/tree/.ci/run" 2>&1 |
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done >"$log"
status=${PIPESTATUS[0]}
set -e
end=$EPOCHREALTIME

# A phase of testing begins at ctest's first line or a fuzz target's run and ends at ctest's
# total or the next compile; everything else is building.
awk -v start="$start" -v end="$end" -v status="$status" '
    function close_phase(t) { if (testing) { tests += t - since; testing = 0 } }
    function open_phase(t)  { if (!testing) { since = t; testing = 1 } }
    {
        t = $1; $1 = ""; line = substr($0, 2)
        if (line ~ /^Test project /)                  open_phase(t)
        else if (line ~ /^Total Test time/)            close_phase(t)
        else if (line ~ /^== Fuzz[A-Za-z0-9]* for /)  { open_phase(t); fuzzed++ }
        else if (line ~ /^\[[0-9]+\/[0-9]+\] /)       close_phase(t)
        if (line ~ /tests passed, [0-9]+ tests failed out of [0-9]+/) {
            n = line; sub(/.*out of /, "", n); count = count == "" ? n : count " + " n
        }
    }
    END {
        close_phase(end)
        whole = end - start
        printf "exit status %d\n", status
        printf "wall time:  %6.1f min in all\n", whole / 60
        printf "  building: %6.1f min\n", (whole - tests) / 60
        printf "  testing:  %6.1f min\n", tests / 60
        printf "test suites run by ctest: %s\n", count == "" ? "none reported" : count " (sanitized + optimised)"
        printf "fuzz targets run:   %d\n", fuzzed
    }' "$log"
ccache --show-stats | grep -E "Hits|Misses|Cache size" || true
echo "log: $log"
exit "$status"
