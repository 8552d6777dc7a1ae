#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (default 60 seconds; pass another number of seconds to run longer, or set
# FUZZ_RUNS=N to run each for N executions instead). The
# inputs in fuzz/regressions/ are run first, every time. A crash leaves its
# input in build-fuzz/ as crash-*: copy it to fuzz/regressions/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
seconds="${1:-60}"

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZING=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

cd build-fuzz
rm -rf seeds-d88 seeds-p31
./make_d88_fixtures seeds seeds-d88 seeds-p31
for format in d88 p31; do
    # The P31 conversion's path does not depend on the bytes it carries: 32 KiB
    # reach whole tracks, a short track and the end of the input, and keep the
    # fuzzer from copying 640 KiB inputs around on every execution.
    case "$format" in
        d88) target=fuzz_d88_to_p31 limits=() ;;
        p31) target=fuzz_p31_to_d88 limits=(-max_len=32768) ;;
    esac
    if [ -n "${FUZZ_RUNS:-}" ]; then
        bound=(-runs="$FUZZ_RUNS")
    else
        bound=(-max_total_time="$seconds")
    fi
    mkdir -p "corpus-$format"
    echo "Fuzzing $target (${bound[*]})"
    ./"$target" "${bound[@]}" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "corpus-$format" "seeds-$format" "../fuzz/regressions/$format" 2>"$target.log" || {
        tail -40 "$target.log"
        echo "$target failed: see build-fuzz/$target.log" >&2
        exit 1
    }
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$target.log" || true
done
