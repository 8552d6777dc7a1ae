#!/usr/bin/env bash
# Speed and size of the browser page, in Debian's Chromium and Firefox ESR: the
# page's weight, the time from opening it until a drop can be converted, the
# conversion of a 640 KiB P31 and of regular D88 images against the Linux
# conversion routines in one process (Google Benchmark), and one image and a
# batch of 20 against the Linux programs' whole processes, on this machine.
# RUNS=N, LOADS=N and BATCHES=N change the number of conversions, page loads
# and batches measured; WEB_BROWSERS="chromium" (say) measures only those.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${WEB_TEST_PACKAGES[@]}"
command -v npm >/dev/null || ensure_packages npm

bash scripts/web_build.sh >/dev/null
cmake -S . -B build-web/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build build-web/bench -j "$(nproc)" --target bench_conversions make_d88_fixtures velquor orvenel >/dev/null
(cd web/tests && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build-web/bench/make_d88_fixtures regular "$work"
build-web/bench/bench_conversions --benchmark_min_time=0.2 --benchmark_format=json \
    --benchmark_filter='BM_ConvertP31ToD88$|BM_ConvertD88ToP31Regular2DD?$' > "$work/native.json"
for browser in ${WEB_BROWSERS:-chromium firefox}; do
    (cd web/tests && WEB_BROWSER="$browser" node bench.mjs "$work/native.json" "$work" "$root/build-web/bench")
done
