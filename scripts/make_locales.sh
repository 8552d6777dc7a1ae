#!/usr/bin/env bash
# Generates the locales the tests run the programs in (ja_JP.UTF-8 and
# de_DE.UTF-8), where they are missing. As root; needs Debian's locales.
set -euo pipefail
source "$(dirname "$0")/packages.sh"
ensure_packages locales
for locale in ja_JP de_DE; do
    if ! locale -a | grep -qx "${locale}.utf8"; then
        echo "Generating ${locale}.UTF-8"
        localedef -i "$locale" -f UTF-8 "${locale}.UTF-8"
    fi
done
