#!/usr/bin/env bash
# The Windows programs: cross-builds Velquor.exe and Orvenel.exe with
# MinGW-w64, shows that each carries its icon and manifest, runs the unit tests
# under Wine, then drives the real programs under Wine and Xvfb and compares
# their outputs with those of the Linux programs. Given a folder that holds
# another Velquor.exe and Orvenel.exe (the unzipped release), drives those too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
released="${1:+$(cd "$1" && pwd)}"
cd "$root"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
bash scripts/make_locales.sh

echo "== Windows cross-build"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-windows -j "$(nproc)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$(nproc)" --target velquor orvenel >/dev/null

version="$(project_version)"
for exe in Velquor Orvenel; do
    file="build-windows/$exe.exe"
    headers="$(x86_64-w64-mingw32-objdump -p "$file")"
    grep -q 'Magic.*PE32+' <<<"$headers" || { echo "$exe.exe is not 64-bit" >&2; exit 1; }
    grep -q 'Subsystem.*Windows GUI' <<<"$headers" || { echo "$exe.exe is not a graphical-subsystem program" >&2; exit 1; }
    unexpected="$(grep 'DLL Name' <<<"$headers" | awk '{print toupper($3)}' \
        | grep -vxE 'KERNEL32.DLL|USER32.DLL|SHLWAPI.DLL|SHELL32.DLL|MSVCRT.DLL' || true)"
    [ -z "$unexpected" ] || { echo "$exe.exe imports $unexpected" >&2; exit 1; }
    # Names go to the system through the wide functions only: no code-page (A)
    # function of the system's DLLs is imported.
    narrow="$(awk '/DLL Name:/ { dll = toupper($3) } /^[ \t]*$/ { dll = "" }
        dll ~ /^(KERNEL32|USER32|SHLWAPI|SHELL32)\.DLL$/ && NF == 3 && $2 ~ /^[0-9]+$/ && $3 ~ /A$/ { print $3 }' <<<"$headers")"
    [ -z "$narrow" ] || { echo "$exe.exe imports code-page functions: $narrow" >&2; exit 1; }
    resources="$(wrestool -l "$file")"
    grep -q 'type=icon' <<<"$resources" && grep -q 'type=group_icon' <<<"$resources" \
        || { echo "$exe.exe has no icon" >&2; exit 1; }
    icon="$(mktemp)"
    wrestool -x -t 14 "$file" -o "$icon"
    icotool -l "$icon" | grep -q -- '--width=32 --height=32 --bit-depth=4' \
        || { echo "$exe.exe's icon is not 32 x 32 in 16 colours" >&2; exit 1; }
    manifest="$(wrestool -x --raw -t 24 "$file")"
    for element in 'level="asInvoker" uiAccess="false"' \
        'supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"' 'supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"' \
        'supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"' 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' \
        '>true</dpiAware>' '>PerMonitorV2, System</dpiAwareness>' '>true</longPathAware>' \
        'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'; do
        grep -qF "$element" <<<"$manifest" || { echo "$exe.exe's manifest lacks $element" >&2; exit 1; }
    done
    # The version resource, its strings in UTF-16.
    version_strings="$(wrestool -x --raw -t 16 "$file" | strings -el)"
    for field in FileDescription ProductName LegalCopyright "OriginalFilename $exe.exe" "FileVersion $version" \
        "ProductVersion $version"; do
        tr '\n' ' ' <<<"$version_strings" | grep -qF "$field" \
            || { echo "$exe.exe's version resource lacks $field" >&2; exit 1; }
    done
    echo "$exe.exe: 64-bit, graphical subsystem, system DLLs only, 32 x 32 16-colour icon," \
        "manifest (asInvoker, Windows 7 to 11, DPI-aware, long paths, Common Controls 6), version $version"
done

scratch="$(mktemp -d)"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's Recycle Bin is the freedesktop.org trash: one of the run's own.
export XDG_DATA_HOME="$scratch/data"
# A Western code page, as on most Windows machines: names outside it reach the
# programs only through the wide functions.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export scratch released

# Fixtures, and what the Linux programs make of them and tell of them on
# standard error (NAME.stderr), which the boxes must tell too.
mkdir -p "$scratch/fixtures/velquor" "$scratch/fixtures/orvenel"
bash scripts/make_sample_p31.sh "$scratch/fixtures/velquor/DISK.P31"
build/velquor "$scratch/fixtures/velquor/DISK.P31" >/dev/null 2>"$scratch/fixtures/velquor/DISK.P31.stderr"
cp "$scratch/fixtures/velquor/DISK.D88" "$scratch/fixtures/orvenel/DISK.D88"
head -c 100000 "$scratch/fixtures/velquor/DISK.D88" > "$scratch/fixtures/orvenel/SHORT.D88"
# A 2D image whose last track is past the end of the file (a track is 4,352 bytes).
head -c $((174768 - 4352)) "$scratch/fixtures/velquor/DISK.D88" > "$scratch/fixtures/orvenel/MISSING.D88"
# A P31 image given the D88 extension.
cp "$scratch/fixtures/velquor/DISK.P31" "$scratch/fixtures/orvenel/NOT-D88.D88"
for image in DISK SHORT MISSING NOT-D88; do
    build/orvenel "$scratch/fixtures/orvenel/$image.D88" >/dev/null 2>"$scratch/fixtures/orvenel/$image.D88.stderr"
done
# Three files dropped at once: the drop target converts the first and counts
# the two others in its box (the Linux command converts each in turn, so the
# line is the drop target's own).
{ cat "$scratch/fixtures/velquor/DISK.P31.stderr"
  echo "Mandrast: Left alone: 2 more files given after the first; one file is converted a run."
} >"$scratch/fixtures/velquor/SEVERAL.stderr"
# What the Linux program says in Japanese, which the box must say on a
# Japanese Windows (scripts/make_locales.sh makes the locale).
mkdir "$scratch/japanese"
cp "$scratch/fixtures/velquor/DISK.P31" "$scratch/japanese/DISK.P31"
LANG=ja_JP.UTF-8 LC_ALL= LANGUAGE= build/velquor "$scratch/japanese/DISK.P31" \
    >"$scratch/fixtures/velquor/JAPANESE.stdout" 2>"$scratch/fixtures/velquor/JAPANESE.stderr"
grep -q 'イメージを作成しました' "$scratch/fixtures/velquor/JAPANESE.stdout" \
    || { echo "the Linux program did not speak Japanese in ja_JP.UTF-8" >&2; exit 1; }

# A drive of 900 KiB, for the cases of a full disk (root can mount it; others
# skip those cases).
small_drive=""
mkdir -p "$scratch/small"
if mount -t tmpfs -o size=900k none "$scratch/small" 2>/dev/null; then
    trap 'wineserver -k 2>/dev/null || true; umount "$scratch/small" 2>/dev/null || true; rm -rf "$scratch"' EXIT
    small_drive="$scratch/small"
fi
export small_drive

echo "== What the Windows programs ask of the system, from Wine's trace"
# A path beyond 260 units reaches every file function in extended-length form,
# and the final move asks for write-through and replaces nothing.
deep="$scratch/trace/$(printf 'e%.0s' {1..120})/$(printf 'f%.0s' {1..120})"
mkdir -p "$deep"
cp "$scratch/fixtures/velquor/DISK.P31" "$deep/GAME.P31"
timeout 300 wineboot -i >/dev/null 2>&1 || true
# Named through drive Z:, Wine's view of /, by hand: winepath cuts names at 260.
DISPLAY= WINEDEBUG=trace+file timeout 120 wine build-windows/Velquor.exe "Z:${deep//\//\\}\\GAME.P31" \
    2>"$scratch/trace.txt" >/dev/null || true
cmp "$deep/GAME.D88" "$scratch/fixtures/velquor/DISK.D88" || { echo "the traced run wrote no image" >&2; exit 1; }
calls="$(grep -E 'trace:file:(CreateFileW|GetFileAttributesW|MoveFileWithProgressW|DeleteFileW) .*eeeeeeeeee' \
    "$scratch/trace.txt" || true)"
[ -n "$calls" ] || { echo "no file function was traced" >&2; exit 1; }
short_form="$(grep -vF 'L"\\\\?\\' <<<"$calls" || true)"
[ -z "$short_form" ] || { echo "a long path reached the system in its short form:" >&2; echo "$short_form" >&2; exit 1; }
moves="$(grep 'MoveFileWithProgressW' <<<"$calls")"
# MOVEFILE_WRITE_THROUGH (8) alone: never MOVEFILE_REPLACE_EXISTING (1).
grep -qE ',0008\)$' <<<"$moves" || { echo "the final move is not write-through alone: $moves" >&2; exit 1; }
echo "$(wc -l <<<"$calls") file calls on a path beyond 260 units, all in extended-length form;" \
    "the move writes through and replaces nothing"
# The next runs show boxes: they need a Wine started with the display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

echo "== Unit tests and the programs under Wine"
# Everything Wine does happens on one virtual display, so that its desktop,
# started with the prefix, can show the message boxes.
timeout 1200 xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    timeout 300 wineboot -i >/dev/null 2>&1 || true
    timeout 300 wine build-windows/tests/unit_tests.exe --gtest_brief=1
    drive() {
        echo "-- the drop driver on $1"
        timeout 400 wine build-windows/tests/drop_driver.exe \
            "$(winepath -w "$1/Velquor.exe")" "$(winepath -w "$1/Orvenel.exe")" \
            "$(winepath -w "$scratch/fixtures")" "$(winepath -w "$scratch/$2")" \
            ${small_drive:+"$(winepath -w "$small_drive")"}
        # The two outputs that replaced a different file (one of them with a
        # second hard link) went to the Recycle Bin, whole, each with a
        # record of where it stood; nothing else did.
        trash="$XDG_DATA_HOME/Trash"
        [ "$(ls "$trash/files" | wc -l)" = 2 ] || { echo "not ok not two files were recycled:" $(ls "$trash/files") >&2; return 1; }
        for case in "velquor%20replaces%20an%20existing%20output" "velquor%20hard-linked%20output"; do
            record="$(grep -l "^Path=.*/$case/GAME.D88$" "$trash"/info/*.trashinfo)" \
                || { echo "not ok the Recycle Bin does not know where the output of $case stood" >&2; return 1; }
            cmp "$trash/files/$(basename "$record" .trashinfo)" "$scratch/fixtures/orvenel/SHORT.D88" \
                || { echo "not ok the output of $case is not whole in the Recycle Bin" >&2; return 1; }
        done
        echo "ok the replaced outputs are in the Recycle Bin"
        rm -rf "$XDG_DATA_HOME/Trash"
    }
    drive build-windows work
    echo "-- the box in Japanese, Wine in a Japanese locale"
    LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 timeout 200 wine build-windows/tests/drop_driver.exe --japanese \
        "$(winepath -w build-windows/Velquor.exe)" "$(winepath -w "$scratch/fixtures")" \
        "$(winepath -w "$scratch/work-japanese")"
    if [ -n "$released" ]; then
        drive "$released" work-released
    fi
    wineserver -k || true
' wine-stage
