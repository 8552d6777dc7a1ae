#!/usr/bin/env bash
# Writes a sample P31 image: every slot starts with a line naming its track and
# sector, padded with spaces to 256 bytes, and ends in 256 zero bytes.
set -euo pipefail
output="$1"
{
    for track in $(seq 0 79); do
        for sector in $(seq 1 16); do
            printf '%-256s' "Sample disk, track $track, sector $sector."
            printf '\0%.0s' {1..256}
        done
    done
} > "$output"
