#!/usr/bin/env bash
# Makes the Debian package of the build (cpack -G DEB) and checks what dpkg-deb lists: its name,
# version and run-time dependencies, and the programs, resources, desktop entry, metainfo, icon and
# manual pages in their places.
set -euo pipefail
build=$(realpath "$1")
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: the package is not made"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zr-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log") ||
    { cat "$work/cpack.log"; fail "cpack could not make the package"; }
package=$(find "$work" -maxdepth 1 -name 'zevrin-razar_*.deb')
[ -n "$package" ] || fail "no package was made"

info=$(dpkg-deb --info "$package")
echo "$info"
grep -q "^ Package: zevrin-razar$" <<<"$info" || fail "the package is not named zevrin-razar"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -q "^ Version: $version$" <<<"$info" || fail "the package's version is not $version"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for library in libqt6widgets6 libraw libtiff libjpeg62-turbo liblcms2 libexiv2 libexempi libcurl libglib2.0 libudev1 \
               libblkid1 libicu; do
    grep -q "$library" <<<"$depends" || fail "the dependencies lack $library: $depends"
done
for test_only in libgtest libbenchmark python3 dcmtk umockdev; do
    ! grep -q "$test_only" <<<"$depends" || fail "the dependencies name the test-only $test_only"
done

contents=$(dpkg-deb --contents "$package" | awk '{print $6}')
for file in ./usr/bin/ZevrinRazar ./usr/bin/ZevrinCardAgent ./usr/bin/ZevrinImport ./usr/bin/ZevrinExport \
            ./usr/share/zevrin-razar/English.lproj/Localizable.strings "./usr/share/zevrin-razar/Profiles/Quellmarin" \
            ./usr/share/applications/com.zevrin.Razar.desktop ./usr/share/metainfo/com.zevrin.Razar.metainfo.xml \
            ./usr/share/icons/hicolor/scalable/apps/com.zevrin.Razar.svg; do
    grep -q "^$file" <<<"$contents" || fail "the package lacks $file"
done
grep -q '^./usr/lib/udev/rules.d/70-zevrin-razar-backs.rules$' <<<"$contents" || fail "the package lacks the udev rule"
if command -v help2man >/dev/null; then
    grep -q '^./usr/share/man/man1/ZevrinRazar.1' <<<"$contents" || fail "the package lacks the manual pages"
fi
! grep -qE 'Tests|gtest|Bench' <<<"$contents" || fail "the package holds test programs"
echo "The package lists its programs, resources and run-time dependencies."
