#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need, but
# the anchor programs only the benchmarks run (install-bench-packages.sh, for `build.sh bench`).
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libexpat1-dev libexempi-dev libicu-dev
    liblcms2-dev liblcms2-utils
    python3
    python3-numpy python3-scipy python3-skimage libfftw3-dev
    dcmtk libraw-bin libraw-dev
    libtiff-tools libimage-exiftool-perl python3-pil python3-tifffile
    python3-psd-tools imagemagick libtiff-dev
    libjpeg62-turbo-dev libjpeg-turbo-progs
    libtiff-dev libpng-dev libexiv2-dev exiv2 uuid-dev libcurl4-openssl-dev
    libglib2.0-dev libglib2.0-bin shared-mime-info dbus python3-dbus python3-dbusmock
    python3-opencv libopencv-dev
    libxml2-utils
    clang libclang-rt-14-dev lld
    locales
    qt6-base-dev python3-babel xvfb x11-utils fonts-dejavu-core libx11-dev
    dosfstools mtools fusefat mount xdotool
    libblkid-dev desktop-file-utils
    libudev-dev libsystemd-dev umockdev
    rawtherapee
)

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
