#!/usr/bin/env bash
# The browser page, built and tested in Debian's Chromium and Firefox ESR
# (headless, driven by puppeteer-core from web/tests, installed with npm ci;
# Chromium over its DevTools protocol, Firefox over WebDriver BiDi): every
# output compared byte for byte with the Linux programs', batches of several
# files and their zip, what's inside as --info says it, refusals, a 2 GiB
# sparse D88, no request once loaded, the page from a folder, an
# accessibility check. Leaves a screenshot per browser in
# build-web/test-artifacts/. WEB_BROWSERS="chromium" (say) tests only those.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${WEB_TEST_PACKAGES[@]}"
command -v npm >/dev/null || ensure_packages npm

echo "== Browser page: build"
bash scripts/web_build.sh
# The programs whose outputs the page must match, and the fixture generator.
cmake -S . -B build-web/linux -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-web/linux -j "$(nproc)" --target velquor orvenel >/dev/null
mkdir -p build-web/tools
g++ -std=c++17 -O2 -Wall -Wextra -Werror -Itests -Icommon -Icommon/os tools/make_d88_fixtures.cpp \
    -o build-web/tools/make_d88_fixtures

(cd web/tests && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
for browser in ${WEB_BROWSERS:-chromium firefox}; do
    case "$browser" in
        chromium) version="$(/usr/bin/chromium --version 2>/dev/null)" ;;
        firefox) version="$(/usr/bin/firefox-esr --version 2>/dev/null)" ;;
        *) echo "No browser $browser: chromium or firefox" >&2; exit 1 ;;
    esac
    echo "== Browser page: tests in $browser ($version)"
    (cd web/tests && WEB_BROWSER="$browser" timeout 600 node --test --test-concurrency=1 --test-reporter=spec page.test.mjs language.test.mjs)
done
