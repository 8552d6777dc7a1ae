#!/usr/bin/env bash
# Takes the source archive in dist/ (from scripts/release.sh) as a packager
# would: checks that it holds one top folder, velquor-orvenel-VERSION, with
# every file of the commit and nothing else, then unpacks it on its own (no
# git, no build folders), builds it and runs the unit tests there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

version="$(project_version)"
top="velquor-orvenel-$version"
archive="dist/$top.tar.gz"
if [ ! -e "$archive" ]; then
    echo "no $archive (release.sh makes it only in a git clone): nothing to check"
    exit 0
fi
fail() { echo "source archive check failed: $*" >&2; exit 1; }

members="$(tar -tzf "$archive")"
outside="$(grep -v "^$top/" <<<"$members" || true)"
[ -z "$outside" ] || fail "members outside $top/: $outside"
if [ -e .git ]; then
    diff <(git ls-tree -r --name-only HEAD | LC_ALL=C sort) \
        <(sed -n "s|^$top/||p" <<<"$members" | grep -v '/$' | grep -v '^$' | LC_ALL=C sort) \
        || fail "the archive's files are not the commit's"
fi
echo "$archive: one top folder, $top/, with $(grep -vc '/$' <<<"$members") files"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
tar -xzf "$archive" -C "$scratch"
source="$scratch/$top"
cmake -S "$source" -B "$source/build" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$source/build" -j "$(nproc)" >/dev/null
ctest --test-dir "$source/build" -j "$(nproc)" --output-on-failure >"$scratch/ctest.log" 2>&1 \
    || { cat "$scratch/ctest.log"; fail "the tests fail in the unpacked archive"; }
grep -E 'tests passed|Total Test time' "$scratch/ctest.log"
