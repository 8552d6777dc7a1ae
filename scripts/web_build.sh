#!/usr/bin/env bash
# Builds the browser page from the programs' own sources: the front end, both
# conversions with their profiles, and the browser's platform layer and
# start-up code, compiled by Debian's Emscripten into one WebAssembly module.
# The page is web/ as it stands plus converters.js, which carries the module
# (in base64), its JavaScript and the worker's start-up code as one function,
# and the page's language code (web/language.js) with its Japanese texts.
#   bash scripts/web_build.sh                the page in build-web/page/
#   bash scripts/web_build.sh --zip FOLDER   also FOLDER/velquor-orvenel-VERSION-web.zip,
#                                            the page in a folder of that name
# The zip's member times are SOURCE_DATE_EPOCH, or the last commit's time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${WEB_BUILD_PACKAGES[@]}"
# Debian's emcc finds its acorn module there when node is not Debian's own.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

out="$root/build-web"
mkdir -p "$out/module" "$out/catalog"
# The Japanese texts, for the programs and for the page.
python3 tools/catalog.py header po/ja.po "$out/catalog/catalog_ja.h"
python3 tools/catalog.py script po/ja.po "$out/catalog/catalog.js"
em++ -std=c++17 -Os -fno-exceptions -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -Icommon -Icommon/os -Ivelquor -Iorvenel -I"$out/catalog" \
    common/front_end.cpp common/report_text.cpp common/failure_reason.cpp common/os/streams.cpp \
    common/language.cpp common/os/language_browser.cpp \
    common/os/platform_browser.cpp entry/program_entry_browser.cpp \
    velquor/p31_to_d88.cpp velquor/p31_survey.cpp velquor/velquor_profile.cpp \
    orvenel/d88_reader.cpp orvenel/d88_to_p31.cpp orvenel/d88_survey.cpp orvenel/orvenel_profile.cpp \
    -sENVIRONMENT=worker -sMODULARIZE=1 -sEXPORT_NAME=createConverterModule \
    -sINCOMING_MODULE_JS_API=wasmBinary -sDYNAMIC_EXECUTION=0 -sFILESYSTEM=0 -sMALLOC=emmalloc \
    -sINITIAL_MEMORY=4MB -sTOTAL_STACK=128KB \
    -sEXPORTED_FUNCTIONS=_StartProgram,_RunDroppedFile,_DescribeDroppedInput,_ChoosePageLanguage -sEXPORTED_RUNTIME_METHODS=ccall \
    -o "$out/module/converters.js"

page="$out/page"
rm -rf "$page"
mkdir -p "$page"
cp web/index.html web/page.css web/page.js "$page/"
{
    echo "// The converters' Web Worker: the WebAssembly module built from the programs'"
    echo "// sources, its JavaScript, and the worker's start-up code (web/worker.js)."
    echo "// Made by scripts/web_build.sh."
    echo "function converterWorker() {"
    printf 'var CONVERTER_WASM = "%s";\n' "$(base64 -w0 "$out/module/converters.wasm")"
    cat "$out/module/converters.js" web/worker.js
    echo "}"
    # The page's language and its Japanese texts, before page.js runs.
    cat "$out/catalog/catalog.js" web/language.js
} > "$page/converters.js"
echo "The page is in $page ($(du -cb "$page"/* | tail -1 | cut -f1) bytes)"

if [ "${1:-}" = "--zip" ]; then
    destination="$(cd "${2:?name the folder for the zip}" && pwd)"
    name="velquor-orvenel-$(project_version)-web"
    staging="$out/zip"
    rm -rf "$staging"
    mkdir -p "$staging/$name"
    cp "$page"/* "$staging/$name/"
    cp LICENSE "$staging/$name/LICENSE.txt"
    # The same sources give the same zip: fixed times, modes and order.
    epoch="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
    chmod 755 "$staging/$name"
    chmod 644 "$staging/$name"/*
    find "$staging/$name" -exec touch -h -d "@$epoch" {} +
    rm -f "$destination/$name.zip"
    (cd "$staging" && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$destination/$name.zip")
    echo "The web zip is $destination/$name.zip"
fi
