#!/usr/bin/env bash
# Builds the two programs and converts a file: a .P31 with velquor, a .D88
# with orvenel. With no file named, makes a sample P31 image in a temporary
# folder and takes it through both programs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

cmake -S "$root" -B "$root/build-run" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-run" -j "$(nproc)" >/dev/null
velquor="$root/build-run/velquor"
orvenel="$root/build-run/orvenel"

if [ $# -gt 0 ]; then
    case "${1,,}" in
        *.p31) exec "$velquor" "$1" ;;
        *.d88) exec "$orvenel" "$1" ;;
        *) echo "Name a .P31 file (for velquor) or a .D88 file (for orvenel)." >&2; exit 1 ;;
    esac
fi

sample="$(mktemp -d)"
"$root/scripts/make_sample_p31.sh" "$sample/SAMPLE.P31"
echo "Sample P31 image: $sample/SAMPLE.P31 ($(stat -c %s "$sample/SAMPLE.P31") bytes)"

"$velquor" "$sample/SAMPLE.P31"
echo "D88 image: $sample/SAMPLE.D88 ($(stat -c %s "$sample/SAMPLE.D88") bytes); its first sector record and data:"
od -A d -t x1z -j 688 -N 64 "$sample/SAMPLE.D88"

if [ -x "$orvenel" ]; then
    mkdir "$sample/back"
    cp "$sample/SAMPLE.D88" "$sample/back/SAMPLE.D88"
    "$orvenel" "$sample/back/SAMPLE.D88"
    echo "P31 image back: $sample/back/SAMPLE.P31 ($(stat -c %s "$sample/back/SAMPLE.P31") bytes)"
    echo "Track 0 slot 0 and track 1 slot 0 of the image that came back (odd tracks are not carried):"
    od -A d -t x1z -N 48 "$sample/back/SAMPLE.P31"
    od -A d -t x1z -j 8192 -N 16 "$sample/back/SAMPLE.P31"
fi
echo "Files are in $sample"
