#!/usr/bin/env bash
# Installs the Debian packages only the benchmarks need: the anchor programs they measure
# against that neither the build, the tests nor the demo use. Called by `scripts/build.sh bench`
# after install-packages.sh. Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
    darktable
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing for the benchmarks: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
