#!/usr/bin/env bash
# Makes the release packages in dist/, with a SHA256SUMS file:
#   velquor-orvenel_VERSION_amd64.deb            Debian and Ubuntu (checked with lintian)
#   velquor-orvenel-VERSION-Linux-x86_64.tar.gz  the same files under bin/ and share/
#   velquor-orvenel-VERSION-win64.zip            Velquor.exe, Orvenel.exe, README.txt, LICENSE.txt
# The Linux programs are built with Debian's hardening flags; the Windows ones
# are cross-built with MinGW-w64. The version is the one in CMakeLists.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}"

echo "== Linux packages"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-release -j "$(nproc)" >/dev/null
(cd build-release && rm -rf packages && cpack >/dev/null)

echo "== Windows zip"
cmake -S . -B build-release-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-release-windows -j "$(nproc)" >/dev/null
(cd build-release-windows && rm -rf packages && cpack >/dev/null)

rm -rf dist
mkdir dist
cp build-release/packages/*.deb build-release/packages/*.tar.gz build-release-windows/packages/*.zip dist/
# Clean means no error and no warning; what lintian says as root is noise.
lintian_status=0
lintian_report="$(lintian --fail-on error,warning dist/*.deb 2>&1)" || lintian_status=$?
[ -z "$lintian_report" ] || grep -v 'running with root privileges' <<<"$lintian_report" || true
[ "$lintian_status" -eq 0 ] || { echo "lintian found problems" >&2; exit 1; }
(cd dist && sha256sum -- * > SHA256SUMS)
echo "Packages in dist/:"
(cd dist && ls -l -- *)
