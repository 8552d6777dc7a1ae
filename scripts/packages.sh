# Installs the named Debian packages that are missing (apt-get, as root), and
# tells the project's version and the release's time. Sourced by the other
# scripts.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]} (run as root, or install them first)" >&2
        return 1
    fi
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(cmake make g++ libc6-dev libacl1-dev libattr1-dev)
TEST_PACKAGES=(libgtest-dev python3)
FUZZ_PACKAGES=(clang libclang-rt-dev)
BENCH_PACKAGES=(libbenchmark-dev time python3)
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 python3)
WINDOWS_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" googletest wine wine64 xvfb xauth icoutils)
RELEASE_PACKAGES=(dpkg-dev lintian gzip zip devscripts)
PACKAGE_TEST_PACKAGES=(man-db unzip)
WEB_BUILD_PACKAGES=(emscripten zip)
WEB_TEST_PACKAGES=("${WEB_BUILD_PACKAGES[@]}" chromium firefox-esr nodejs python3 unzip)

# The version, set once in CMakeLists.txt.
project_version() {
    sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}

# The time every file of a release is stamped with, in seconds since 1970:
# SOURCE_DATE_EPOCH as the caller sets it, else the last commit's time, else
# (no git, as in an unpacked source archive) the time of CMakeLists.txt, which
# unpacking the source archive sets to the commit's time.
release_time() {
    local root
    root="$(dirname "${BASH_SOURCE[0]}")/.."
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
        echo "$SOURCE_DATE_EPOCH"
    elif [ -e "$root/.git" ]; then
        git -C "$root" log -1 --format=%ct
    else
        stat -c %Y "$root/CMakeLists.txt"
    fi
}
