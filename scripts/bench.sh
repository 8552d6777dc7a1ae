#!/usr/bin/env bash
# Speed and memory: the Google Benchmark suite of the conversion routines,
# then the whole programs timed against cp of the same input, each run
# several times, printing medians, ratios and peak memory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
runs="${RUNS:-31}"
worst_mib="${WORST_MIB:-32}"

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" >/dev/null
bin="$root/build-bench"

echo "== Conversion routines"
"$bin/bench_conversions" --benchmark_min_time=0.2 "$@"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/make_d88_fixtures" regular "$work"
"$bin/make_d88_fixtures" worst "$work" "$worst_mib"

# Median wall time in microseconds of running a command $runs times.
median_us() {
    local times=()
    local start end
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(( (end - start) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "== Whole programs against cp of the same input ($runs runs each, medians; $(nproc) cores, $(uname -m))"
printf '%-44s %10s %10s %7s %12s %12s\n' input program_us cp_us ratio program_KiB cp_KiB
measure() {
    local program="$1" input="$2"
    local program_us cp_us
    program_us=$(median_us "$bin/$program" "$input")
    cp_us=$(median_us cp "$input" "$work/copy")
    printf '%-44s %10s %10s %7s %12s %12s\n' "$program $(basename "$input") ($(( $(stat -c %s "$input") / 1024 )) KiB)" \
        "$program_us" "$cp_us" "$(awk -v a="$program_us" -v b="$cp_us" 'BEGIN { printf "%.2f", a / b }')" \
        "$(peak_kib "$bin/$program" "$input")" "$(peak_kib cp "$input" "$work/copy")"
}
measure velquor "$work/DISK.P31"
measure orvenel "$work/REGULAR-2D.D88"
for file in "$work"/[a-z]*.D88; do
    measure orvenel "$file"
done
