#!/usr/bin/env bash
# Installs what is missing (Debian packages, as root), builds everything and
# runs every test: the Release build, the sanitizer build, bounded fuzzing,
# the browser page in Chromium and Firefox, the release workflow checked by
# actionlint, the release made, checked (hardening, lintian) and used as a
# user would, the Windows programs, built and released, tested under Wine,
# the release made twice more in clean folders with the same bytes, and the
# source archive built and tested on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" \
    "${RELEASE_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" "${WEB_TEST_PACKAGES[@]}"

# The programs are tested in Japanese and German locales too.
bash scripts/make_locales.sh

echo "== Release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-sanitize -j "$(nproc)"
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"

echo "== Bounded fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

bash scripts/web_tests.sh

echo "== The release workflow, checked by actionlint"
bash scripts/workflow_check.sh

echo "== Release packages, made, checked and used"
bash scripts/release.sh
bash scripts/package_tests.sh

version="$(project_version)"
bash scripts/wine_tests.sh "build-release-windows/unzipped/velquor-orvenel-$version-win64"

echo "== The release made twice in clean folders: the same bytes"
bash scripts/reproducible_check.sh

echo "== The source archive, unpacked on its own, built and tested"
bash scripts/source_archive_check.sh
