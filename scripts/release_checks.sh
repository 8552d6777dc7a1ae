#!/usr/bin/env bash
# Checks the release that scripts/release.sh made (it runs this at its end),
# as a distribution's packager would:
# - hardening-check on the packaged Linux programs says yes to PIE, the stack
#   protector, fortified functions, read-only relocations and immediate binding;
# - stack clash and control-flow protection reached the build: every compile
#   command carries -fstack-clash-protection and -fcf-protection, and every
#   global function of the programs' own code starts with endbr64. (In
#   programs this small hardening-check can't see them: no frame is large
#   enough to need probing, and the C runtime's start-up objects carry no
#   control-flow marking, so the program as a whole carries none.)
# - lintian --pedantic -I -E finds nothing at all in the Debian package;
# - the Windows programs' headers are stamped with the release's time.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/packages.sh
ensure_packages "${RELEASE_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}" unzip

version="$(project_version)"
deb="$(ls dist/velquor-orvenel_"$version"_*.deb)"
zip="dist/velquor-orvenel-$version-win64.zip"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "release check failed: $*" >&2; exit 1; }

echo "== hardening-check on the packaged programs"
dpkg-deb -x "$deb" "$scratch/deb"
report="$(hardening-check "$scratch"/deb/usr/bin/velquor "$scratch"/deb/usr/bin/orvenel || true)"
sed "s|$scratch/deb||" <<<"$report"
for feature in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    [ "$(grep -c "^ $feature: yes" <<<"$report")" -eq 2 ] || fail "$feature is not yes for both programs"
done

echo "== Stack clash and control-flow protection in the build"
commands="$(grep -c '"command"' build-release/compile_commands.json)"
[ "$commands" -gt 0 ] || fail "no compile commands"
for flag in -fstack-clash-protection -fcf-protection; do
    [ "$(grep '"command"' build-release/compile_commands.json | grep -c -- " $flag")" -eq "$commands" ] \
        || fail "a compile command lacks $flag"
done
# The global functions defined by the project's own objects, and the first
# instruction of every function in each (unstripped) program.
own_functions="$(find build-release/CMakeFiles -name '*.cpp.o' -exec nm --defined-only --extern-only --format=posix {} + \
    | awk '$2 == "T" { print $1 }' | sort -u)"
for program in velquor orvenel; do
    first_instructions="$(objdump -d --no-show-raw-insn "build-release/$program" \
        | awk '/^[0-9a-f]+ <[^>]+>:$/ { name = substr($2, 2, length($2) - 3); getline; print name, $2 }' | sort)"
    checked="$(join <(echo "$own_functions") <(echo "$first_instructions"))"
    [ "$(wc -l <<<"$checked")" -ge 5 ] || fail "too few of the project's functions found in $program"
    unmarked="$(awk '$2 != "endbr64" { print $1 }' <<<"$checked")"
    [ -z "$unmarked" ] || fail "functions of $program without endbr64: $unmarked"
    echo "$program: all $(wc -l <<<"$checked") global functions of its own code start with endbr64"
done
echo "every compile command ($commands) carries -fstack-clash-protection and -fcf-protection"

echo "== lintian --pedantic -I -E"
lintian_status=0
lintian_report="$(lintian --pedantic -I -E --fail-on error,warning,info,pedantic,experimental "$deb" 2>&1)" \
    || lintian_status=$?
# What lintian says about running as root is about this machine, not the package.
lintian_report="$(grep -v 'running with root privileges' <<<"$lintian_report" || true)"
[ -z "$lintian_report" ] || echo "$lintian_report"
[ -z "$lintian_report" ] && [ "$lintian_status" -eq 0 ] || fail "lintian reports the tags above"
echo "$(basename "$deb"): no tag"

echo "== The Windows programs' time stamps"
release="$(release_time)"
unzip -q "$zip" -d "$scratch/zip"
for exe in "$scratch"/zip/*/*.exe; do
    # The PE header starts where the 32-bit value at 0x3c says; its time stamp
    # is 8 bytes further on.
    header="$(od -An -tu4 -j 60 -N 4 "$exe" | tr -d ' ')"
    stamp="$(od -An -tu4 -j "$((header + 8))" -N 4 "$exe" | tr -d ' ')"
    [ "$stamp" = "$release" ] || fail "$(basename "$exe") is stamped $stamp, not $release"
done
echo "both stamped $release ($(date -u -d "@$release" '+%Y-%m-%d %H:%M:%S UTC'))"
