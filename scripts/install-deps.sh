#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their peers need.
# Idempotent: packages already present are left alone and the package lists
# are refreshed once per run. Run as root or as a user who may use sudo.
set -euo pipefail

# Root installs directly (a minimal Debian has no sudo); a user goes
# through sudo, for the installing commands only.
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    SUDO=(sudo -E)
fi

need_privileges() {
    if [ "${#SUDO[@]}" -gt 0 ] && ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: missing Debian packages ($*) and no sudo: run this as root, or install sudo" >&2
        exit 1
    fi
}

build_packages=(
    build-essential cmake ninja-build pkg-config git
    libspdlog-dev libfmt-dev nlohmann-json3-dev
    libcurl4-openssl-dev libssl-dev uuid-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcpp-httplib-dev libasio-dev libboost-dev libavahi-client-dev
    qt6-base-dev qt6-base-dev-tools
    clang-format clang libclang-rt-14-dev
    libavcodec-dev libswscale-dev
)

test_peer_packages=(
    ffmpeg
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    tshark tcpdump linuxptp iputils-ping iproute2 procps
    avahi-daemon dbus python3-jsonschema
    chromium nginx
    xvfb xauth
    nodejs
)

missing=()
for p in "${build_packages[@]}" "${test_peer_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# Some images ship a Node.js build that bundles npm and conflicts with
# Debian's npm package; only ask for Debian's npm when no npm is present.
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    need_privileges "${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${SUDO[@]}" apt-get update -q
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
    echo "install-deps: all Debian packages present"
fi

# SDP conformance checker used by the NMOS tests; skipped quietly when npm
# cannot reach its registry so that the C++ build still proceeds.
if command -v npm >/dev/null 2>&1 && ! command -v sdpoker >/dev/null 2>&1 \
    && { [ "${#SUDO[@]}" -eq 0 ] || command -v sudo >/dev/null 2>&1; }; then
    "${SUDO[@]}" npm install -g --no-fund --no-audit sdpoker >/dev/null 2>&1 \
        || echo "install-deps: sdpoker not installed (npm registry unreachable); SDP conformance tests will skip"
fi
