#!/usr/bin/env bash
# Uses the packages in dist/ (from scripts/release.sh) as a user would: installs
# the Debian package with dpkg, runs both programs from PATH, finds the manual
# pages and the desktop entries and file types (valid, and taken up by the
# system's databases), removes the package and checks that nothing of it is
# left; unpacks the tarball, checks the same and runs its programs; unzips the
# Windows zip into build-release-windows/unzipped/ for the Wine stage. Every
# output is compared with the build's own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${PACKAGE_TEST_PACKAGES[@]}"

version="$(project_version)"
deb="$(ls dist/velquor-orvenel_"$version"_*.deb)"
tarball="$(ls dist/velquor-orvenel-"$version"-Linux-*.tar.gz)"
zip="$(ls dist/velquor-orvenel-"$version"-win64.zip)"
(cd dist && sha256sum --quiet -c SHA256SUMS)

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A home and a trash of the script's own: no run reaches the user's.
mkdir -p "$scratch/home" "$scratch/data"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
fail() { echo "package test failed: $*" >&2; exit 1; }

# What the build's own programs make of a sample image, there and back.
mkdir -p "$scratch/expected/back"
bash scripts/make_sample_p31.sh "$scratch/expected/DISK.P31"
build-release/velquor "$scratch/expected/DISK.P31" >/dev/null
cp "$scratch/expected/DISK.D88" "$scratch/expected/back/DISK.D88"
build-release/orvenel "$scratch/expected/back/DISK.D88" >/dev/null

# Converts the sample with the two programs in a fresh folder and compares.
convert_and_compare() {
    local velquor="$1" orvenel="$2" where="$3"
    mkdir -p "$where/back"
    cp "$scratch/expected/DISK.P31" "$where/DISK.P31"
    [ "$("$velquor" "$where/DISK.P31")" = "Mandrast: the D88 image created." ] || fail "$velquor did not create"
    cmp "$where/DISK.D88" "$scratch/expected/DISK.D88" || fail "$velquor's D88 differs"
    cp "$where/DISK.D88" "$where/back/DISK.D88"
    [ "$("$orvenel" "$where/back/DISK.D88")" = "Orvenel: the P31 image created." ] || fail "$orvenel did not create"
    cmp "$where/back/DISK.P31" "$scratch/expected/back/DISK.P31" || fail "$orvenel's P31 differs"
    [ "$("$velquor" --version | head -1)" = "velquor $version" ] || fail "$velquor --version"
    [ "$("$orvenel" --version | head -1)" = "orvenel $version" ] || fail "$orvenel --version"
    "$velquor" --help | head -1 | grep -qxF 'Usage: velquor [OPTION]... FILE.P31...' || fail "$velquor --help"
    "$orvenel" --help | head -1 | grep -qxF 'Usage: orvenel [OPTION]... FILE.D88...' || fail "$orvenel --help"
}

# The desktop entries under SHARE (a share/ folder) pass desktop-file-validate,
# and its file types, added to the shared database's own in a scratch copy,
# give each extension its type.
check_desktop_files() {
    local share="$1" where="$2"
    desktop-file-validate "$share/applications/velquor.desktop" "$share/applications/orvenel.desktop" \
        || fail "a desktop entry is not valid"
    mkdir -p "$where/mime/packages"
    cp /usr/share/mime/packages/freedesktop.org.xml "$share/mime/packages/velquor-orvenel.xml" "$where/mime/packages/"
    XDG_DATA_DIRS="$where" update-mime-database "$where/mime" || fail "update-mime-database refuses the file types"
    local glob
    for glob in 'x-p31-disk-image:\*\.p31' 'x-d88-disk-image:\*\.d88' 'x-d77-disk-image:\*\.d77'; do
        grep -q "^[0-9]*:application/$glob\$" "$where/mime/globs2" || fail "no type for $glob"
    done
    grep -qx 'application/x-p31-disk-image application/x-raw-floppy-disk-image' "$where/mime/subclasses" \
        || fail "a P31 image is not a raw floppy-disk image"
}

echo "== The Debian package"
# A package that was installed before the tests is the user's: the .deb is then
# installed into a scratch root of its own, with a dpkg database of its own,
# and the user's installation is never touched.
root_dir=""
dpkg_options=()
if [ "$(dpkg-query -W -f='${Status}' velquor-orvenel 2>/dev/null)" = "install ok installed" ]; then
    root_dir="$scratch/root"
    mkdir -p "$root_dir/var/lib/dpkg/info" "$root_dir/var/lib/dpkg/updates"
    touch "$root_dir/var/lib/dpkg/status"
    dpkg_options=(--root="$root_dir" --log=/dev/null --force-depends --force-script-chrootless)
    echo "(velquor-orvenel is installed already: testing the .deb in a scratch root)"
fi
dpkg "${dpkg_options[@]}" -i "$deb" >/dev/null
# man, reading the scratch root's pages where the .deb went there.
man_pages() {
    if [ -n "$root_dir" ]; then MANPATH="$root_dir/usr/share/man" man "$@"; else man "$@"; fi
}
if [ -z "$root_dir" ]; then
    [ "$(command -v velquor)" = /usr/bin/velquor ] && [ "$(command -v orvenel)" = /usr/bin/orvenel ] \
        || fail "the programs are not on PATH"
    convert_and_compare velquor orvenel "$scratch/from-deb"
else
    convert_and_compare "$root_dir/usr/bin/velquor" "$root_dir/usr/bin/orvenel" "$scratch/from-deb"
fi
[ "$(man_pages -w velquor)" = "$root_dir/usr/share/man/man1/velquor.1.gz" ] || fail "man -w velquor"
[ "$(man_pages -w orvenel)" = "$root_dir/usr/share/man/man1/orvenel.1.gz" ] || fail "man -w orvenel"
man_pages velquor 2>/dev/null | grep -q -- '--version' || fail "man velquor does not mention --version"
cmp "$root_dir/usr/share/doc/velquor-orvenel/copyright" build-release/copyright || fail "copyright file"
check_desktop_files "$root_dir/usr/share" "$scratch/deb-mime"
if [ -z "$root_dir" ]; then
    # dpkg's triggers took them up: a file manager offers each program for its type.
    grep -q '^[0-9]*:application/x-d88-disk-image:\*\.d88$' /usr/share/mime/globs2 \
        || fail "the system's MIME database lacks D88"
    grep -q '^application/x-p31-disk-image=.*velquor\.desktop' /usr/share/applications/mimeinfo.cache \
        || fail "the desktop database does not offer velquor for P31"
    grep -q '^application/x-d88-disk-image=.*orvenel\.desktop' /usr/share/applications/mimeinfo.cache \
        || fail "the desktop database does not offer orvenel for D88"
fi
installed_files="$(dpkg "${dpkg_options[@]}" -L velquor-orvenel)"
dpkg "${dpkg_options[@]}" --purge velquor-orvenel >/dev/null
! dpkg "${dpkg_options[@]}" -s velquor-orvenel >/dev/null 2>&1 || fail "the package is still known to dpkg"
while read -r path; do
    [ -d "$root_dir$path" ] || [ ! -e "$root_dir$path" ] || fail "$path is left after removal"
done <<<"$installed_files"
[ ! -e "$root_dir/usr/share/doc/velquor-orvenel" ] || fail "the package's doc folder is left"
if [ -z "$root_dir" ]; then
    ! grep -q 'x-d88-disk-image' /usr/share/mime/globs2 || fail "the D88 type is left in the MIME database"
    ! grep -q 'orvenel\.desktop' /usr/share/applications/mimeinfo.cache 2>/dev/null \
        || fail "orvenel is left in the desktop database"
fi
echo "installed, used, manual pages and desktop entries found, removed without a trace"

echo "== The tarball"
mkdir "$scratch/tarball"
tar -xzf "$tarball" -C "$scratch/tarball"
unpacked="$(echo "$scratch"/tarball/velquor-orvenel-"$version"-*)"
for file in README LICENSE bin/velquor bin/orvenel share/man/man1/velquor.1.gz share/man/man1/orvenel.1.gz \
    share/doc/velquor-orvenel/copyright share/doc/velquor-orvenel/changelog.gz \
    share/applications/velquor.desktop share/applications/orvenel.desktop share/mime/packages/velquor-orvenel.xml; do
    [ -f "$unpacked/$file" ] || fail "the tarball lacks $file"
done
check_desktop_files "$unpacked/share" "$scratch/tarball-mime"
convert_and_compare "$unpacked/bin/velquor" "$unpacked/bin/orvenel" "$scratch/from-tarball"
echo "unpacked, its programs run"

echo "== The Windows zip"
rm -rf build-release-windows/unzipped
mkdir -p build-release-windows/unzipped
unzip -q "$zip" -d build-release-windows/unzipped
for file in Velquor.exe Orvenel.exe README.txt LICENSE.txt; do
    [ -f "build-release-windows/unzipped/velquor-orvenel-$version-win64/$file" ] || fail "the zip lacks $file"
done
grep -q $'\r$' "build-release-windows/unzipped/velquor-orvenel-$version-win64/README.txt" \
    || fail "README.txt lacks Windows line ends"
echo "unzipped into build-release-windows/unzipped; the Wine stage drives its programs"
