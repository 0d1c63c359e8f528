#!/usr/bin/env bash
# Installs the Debian packages a mode needs (idempotent, quiet when everything is already there):
#   install-packages.sh run    what the application, its tools and the demo need to be built and run
#   install-packages.sh test   the same, and what the tests need: the compilers and sanitizers they
#                              build with, the test frameworks, the independent readers and oracles
#                              that judge our output, the virtual display, the fakes of the desktop's
#                              services and the packaging tools (the default)
# The anchor programs only the benchmarks run are in install-bench-packages.sh.
set -euo pipefail
mode=${1:-test}

run_packages=(
    build-essential cmake ninja-build ccache pkg-config
    libexpat1-dev libexempi-dev libicu-dev liblcms2-dev libraw-dev
    libtiff-dev libjpeg62-turbo-dev libpng-dev libexiv2-dev uuid-dev libcurl4-openssl-dev
    libglib2.0-dev libblkid-dev libudev-dev libsystemd-dev
    qt6-base-dev fonts-dejavu-core
    python3
    dosfstools mtools fusefat mount
)
test_packages=(
    clang libclang-rt-14-dev lld
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    liblcms2-utils python3-numpy python3-scipy python3-skimage libfftw3-dev
    dcmtk libraw-bin libtiff-tools libimage-exiftool-perl python3-pil python3-tifffile
    python3-psd-tools imagemagick libjpeg-turbo-progs exiv2
    libglib2.0-bin shared-mime-info dbus python3-dbus python3-dbusmock
    python3-opencv libopencv-dev
    libxml2-utils locales
    python3-babel xvfb x11-utils libx11-dev xdotool
    desktop-file-utils appstream umockdev
    help2man dpkg-dev
)

case "$mode" in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
