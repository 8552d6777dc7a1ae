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
# A home and a trash of the script's own: no run reaches the user's.
mkdir -p "$work/home" "$work/data"
export HOME="$work/home" XDG_DATA_HOME="$work/data"
"$bin/make_d88_fixtures" regular "$work"
"$bin/make_d88_fixtures" worst "$work" "$worst_mib"

peak_kib() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "== Whole programs, durable (fsync before the rename), against cp and a durable copy (dd conv=fsync)"
echo "   $runs paired runs each, medians; the ratios are medians of the ratios within each pair; $(nproc) cores, $(uname -m)"
printf '%-50s %10s %8s %8s %9s %9s %12s %8s\n' input program_us cp_us dd_us ratio_cp ratio_dd program_KiB cp_KiB
# The three commands of a pair are started one after the other by one process
# that reads a monotonic clock around each, so that no shell's own forks are
# counted.
measure() {
    local program="$1" input="$2"
    local times
    times="$(python3 - "$runs" "$bin/$program" "$input" "$work/copy" <<'PYTHON'
import statistics, subprocess, sys, time
runs, program, source, copy = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def timed(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1e6
pairs = [(timed([program, source]), timed(["cp", source, copy]),
          timed(["dd", "if=" + source, "of=" + copy, "bs=1M", "conv=fsync", "status=none"])) for _ in range(runs)]
median = lambda values: statistics.median(values)
print("%.0f %.0f %.0f %.2f %.2f" % (median([p for p, _, _ in pairs]), median([c for _, c, _ in pairs]),
      median([d for _, _, d in pairs]), median([p / c for p, c, _ in pairs]), median([p / d for p, _, d in pairs])))
PYTHON
)"
    read -r program_us cp_us dd_us ratio_cp ratio_dd <<<"$times"
    printf '%-50s %10s %8s %8s %9s %9s %12s %8s\n' \
        "$program $(basename "$input") ($(( $(stat -c %s "$input") / 1024 )) KiB)" \
        "$program_us" "$cp_us" "$dd_us" "$ratio_cp" "$ratio_dd" \
        "$(peak_kib "$bin/$program" "$input")" "$(peak_kib cp "$input" "$work/copy")"
}
measure velquor "$work/DISK.P31"
measure orvenel "$work/REGULAR-2D.D88"
for file in "$work"/[a-z]*.D88; do
    measure orvenel "$file"
done
