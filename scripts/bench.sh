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

# Wall time in microseconds of one run of a command.
time_us() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "== Whole programs, durable (fsync before the rename), against cp and a durable copy (dd conv=fsync)"
echo "   $runs paired runs each, medians; the ratios are medians of the ratios within each pair; $(nproc) cores, $(uname -m)"
printf '%-44s %10s %8s %8s %9s %9s %12s %8s\n' input program_us cp_us dd_us ratio_cp ratio_dd program_KiB cp_KiB
measure() {
    local program="$1" input="$2"
    local program_times=() cp_times=() dd_times=() cp_ratios=() dd_ratios=()
    local p c d
    for _ in $(seq "$runs"); do
        p=$(time_us "$bin/$program" "$input")
        c=$(time_us cp "$input" "$work/copy")
        d=$(time_us dd if="$input" of="$work/copy" bs=1M conv=fsync status=none)
        program_times+=("$p") cp_times+=("$c") dd_times+=("$d")
        cp_ratios+=("$(awk -v a="$p" -v b="$c" 'BEGIN { print a / b }')")
        dd_ratios+=("$(awk -v a="$p" -v b="$d" 'BEGIN { print a / b }')")
    done
    printf '%-44s %10s %8s %8s %9.2f %9.2f %12s %8s\n' \
        "$program $(basename "$input") ($(( $(stat -c %s "$input") / 1024 )) KiB)" \
        "$(printf '%s\n' "${program_times[@]}" | median)" "$(printf '%s\n' "${cp_times[@]}" | median)" \
        "$(printf '%s\n' "${dd_times[@]}" | median)" \
        "$(printf '%s\n' "${cp_ratios[@]}" | median)" "$(printf '%s\n' "${dd_ratios[@]}" | median)" \
        "$(peak_kib "$bin/$program" "$input")" "$(peak_kib cp "$input" "$work/copy")"
}
measure velquor "$work/DISK.P31"
measure orvenel "$work/REGULAR-2D.D88"
for file in "$work"/[a-z]*.D88; do
    measure orvenel "$file"
done
