#!/usr/bin/env bash
# Makes the release twice, each time in a clean copy of the last commit in a
# folder of its own (at different paths, a while apart, under another umask
# and time zone), with no SOURCE_DATE_EPOCH given, and checks that both give
# the same SHA256SUMS. Without git (an unpacked source archive) the two copies
# are made of the folder's files instead, leaving out build and dist folders.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}" unzip

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH

clean_copy() {
    local folder="$1"
    mkdir -p "$(dirname "$folder")"
    if [ -e .git ]; then
        git clone -q --no-hardlinks "$root" "$folder"
    else
        mkdir "$folder"
        tar -c --exclude='./build*' --exclude=./dist . | tar -x -C "$folder"
    fi
}

first="$scratch/first/velquor-orvenel"
second="$scratch/second/a/longer/path/elsewhere"
[ -e .git ] && ! git diff --quiet HEAD && echo "note: the copies hold the last commit, not the uncommitted changes"
clean_copy "$first"
echo "== Release in $first"
(cd "$first" && umask 022 && TZ=UTC RELEASE_CHECKS=0 bash scripts/release.sh >/dev/null)
(umask 077 && clean_copy "$second")
echo "== Release in $second"
(cd "$second" && umask 077 && TZ=JST-9 RELEASE_CHECKS=0 bash scripts/release.sh >/dev/null)

if cmp -s "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
    cat "$first/dist/SHA256SUMS"
    echo "the two releases are identical"
    exit 0
fi
# Where they differ, as far as listings show it.
diff "$first/dist/SHA256SUMS" "$second/dist/SHA256SUMS" || true
for file in "$first"/dist/*; do
    name="$(basename "$file")"
    cmp -s "$file" "$second/dist/$name" && continue
    echo "-- $name differs"
    case "$name" in
        *.tar.gz) diff <(tar -tvzf "$file") <(tar -tvzf "$second/dist/$name") || true ;;
        *.zip) diff <(zipinfo -v "$file") <(zipinfo -v "$second/dist/$name") | head -40 || true ;;
        *.deb) diff <(dpkg-deb -c "$file") <(dpkg-deb -c "$second/dist/$name") || true ;;
    esac
done
echo "the two releases differ" >&2
exit 1
