#!/usr/bin/env bash
# Makes the release in dist/, with a SHA256SUMS file:
#   velquor-orvenel-VERSION.tar.gz               the source, from the last commit
#   velquor-orvenel_VERSION_amd64.deb            Debian and Ubuntu
#   velquor-orvenel-VERSION-Linux-x86_64.tar.gz  README, LICENSE, bin/ and share/
#   velquor-orvenel-VERSION-win64.zip            Velquor.exe, Orvenel.exe, README.txt, LICENSE.txt
#   velquor-orvenel-VERSION-web.zip              the browser page (scripts/web_build.sh)
# The version is the one in CMakeLists.txt. Then checks the Linux programs'
# hardening and the Debian package with lintian (scripts/release_checks.sh;
# RELEASE_CHECKS=0 leaves that out).
#
# Reproducible: the same commit gives the same bytes, wherever it is built
# (scripts/reproducible_check.sh shows it). Every time stamp is
# SOURCE_DATE_EPOCH: as the caller sets it, else the last commit's time, else
# (no git, as in an unpacked source archive) the time of CMakeLists.txt, which
# unpacking the source archive sets to the commit's time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}"

version="$(project_version)"
SOURCE_DATE_EPOCH="$(release_time)"
export SOURCE_DATE_EPOCH
# Nothing of the machine's settings reaches the files: permissions, the time
# zone of zip's time stamps, the order of names.
umask 022
export TZ=UTC LC_ALL=C

# Packs FOLDER (its name becomes the archive's one top folder) into an archive
# whose bytes depend only on the files' names, contents and modes.
pack_tar_gz() {
    local folder="$1" archive="$2"
    tar --create --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
        --owner=0 --group=0 --numeric-owner -C "$(dirname "$folder")" "$(basename "$folder")" \
        | gzip -9n > "$archive"
}
pack_zip() {
    local folder="$1" archive="$2"
    find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    rm -f "$archive"
    (cd "$(dirname "$folder")" && find "$(basename "$folder")" -type f | sort \
        | zip -q -X -D -9 "$archive" -@)
}
# Release builds start from an empty build folder: nothing of an earlier
# build, or of its time stamp, is carried over.
configure_afresh() {
    local build="$1"
    shift
    rm -rf "$build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON "$@" >/dev/null
}
# A stripped install of BUILD into a fresh FOLDER.
install_into() {
    local build="$1" folder="$2"
    rm -rf "$folder"
    cmake --install "$build" --strip --prefix "$folder" >/dev/null
}

make_source_archive() {
    echo "== Source archive"
    if [ ! -e .git ]; then
        echo "not a git clone: no source archive (it is made from a commit)"
        return
    fi
    git diff --quiet HEAD || echo "note: the source archive holds the last commit, not the uncommitted changes"
    git -c tar.umask=022 archive --format=tar --prefix="velquor-orvenel-$version/" HEAD \
        | gzip -9n > "dist/velquor-orvenel-$version.tar.gz"
}

make_linux_packages() {
    echo "== Linux packages"
    # Debian's hardening flags, and two more where the compiler has them:
    # stack clash protection and control-flow protection (endbr64 marks).
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    local extra_flags=() flag
    for flag in -fstack-clash-protection -fcf-protection; do
        if echo 'int main() { return 0; }' | "${CXX:-c++}" -x c++ -Werror "$flag" -o /dev/null - 2>/dev/null; then
            extra_flags+=("$flag")
        fi
    done
    configure_afresh build-release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) ${extra_flags[*]}" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    cmake --build build-release -j "$(nproc)" >/dev/null
    (cd build-release && cpack >/dev/null)
    cp build-release/packages/*.deb dist/

    local name="velquor-orvenel-$version-$(uname -s)-$(uname -m)"
    local folder="build-release/tarball/$name"
    install_into build-release "$folder"
    install -m 644 build-release/README LICENSE "$folder/"
    pack_tar_gz "$folder" "dist/$name.tar.gz"
}

make_windows_zip() {
    echo "== Windows zip"
    # The linker stamps the programs' headers with SOURCE_DATE_EPOCH.
    configure_afresh build-release-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
    cmake --build build-release-windows -j "$(nproc)" >/dev/null
    local name="velquor-orvenel-$version-win64"
    local folder="build-release-windows/zip/$name"
    install_into build-release-windows "$folder"
    pack_zip "$folder" "$root/dist/$name.zip"
}

make_web_zip() {
    echo "== Web zip"
    bash scripts/web_build.sh --zip dist >/dev/null
}

# Each step puts its files in dist/; SHA256SUMS covers whatever is there.
rm -rf dist
mkdir dist
make_source_archive
make_linux_packages
make_windows_zip
make_web_zip
(cd dist && sha256sum -- * > SHA256SUMS)

if [ "${RELEASE_CHECKS:-1}" != 0 ]; then
    bash scripts/release_checks.sh
fi
echo "Release in dist/ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd dist && ls -l -- *)
