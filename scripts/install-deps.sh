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
    build-essential cmake ninja-build pkg-config git lld
    libspdlog-dev libfmt-dev nlohmann-json3-dev
    libcurl4-openssl-dev libssl-dev uuid-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcpp-httplib-dev libasio-dev libboost-dev libavahi-client-dev
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
    clang-format clang libclang-rt-14-dev
    libavcodec-dev libswscale-dev
)

test_peer_packages=(
    ffmpeg
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    tshark tcpdump linuxptp iputils-ping iproute2 procps
    avahi-daemon dbus dnsmasq-base python3-jsonschema
    chromium nginx
    xvfb xauth curl
    nodejs
)

# The AMWA NMOS Testing Tool (beside the checkout, in shared/nmos-testing):
# the Python modules its setup.sh looks for, so that the conformance tests'
# fixture never has to install any.
nmos_testing_packages=(
    python3 python3-flask python3-wtforms python3-zeroconf python3-requests
    python3-netifaces python3-git python3-websocket python3-dnslib python3-jinja2 python3-junit.xml
    python3-rfc3987 python3-cryptography python3-paho-mqtt python3-authlib python3-websockets
    python3-flask-cors python3-flask-socketio python3-pycryptodome
    python3-attr python3-click python3-markdown2 python3-yaml python3-six python3-termcolor
    python3-xmltodict
)

missing=()
for p in "${build_packages[@]}" "${test_peer_packages[@]}" "${nmos_testing_packages[@]}"; do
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

# SDP conformance checker used by the NMOS tests: sdpoker 0.3.0 from the
# shared tools tree beside the checkout (the registry's 0.1.0 lacks the newer
# ST 2110 checks); npm fetches only its dependencies. The tests skip with a
# reason when it is missing.
sdpoker_src=""
for d in "$(dirname "$0")/../../shared/tools/sdpoker" "$(dirname "$0")/../../../shared/tools/sdpoker"; do
    if [ -f "$d/package.json" ]; then
        sdpoker_src="$(cd "$d" && pwd)"
        break
    fi
done
sdpoker_version() {
    local root
    root="$(npm root -g 2>/dev/null)" || return 0
    [ -f "$root/sdpoker/package.json" ] && node -p "require('$root/sdpoker/package.json').version" 2>/dev/null
}
if command -v npm >/dev/null 2>&1 && [ -n "$sdpoker_src" ] && [ "$(sdpoker_version)" != "0.3.0" ] \
    && { [ "${#SUDO[@]}" -eq 0 ] || command -v sudo >/dev/null 2>&1; }; then
    "${SUDO[@]}" npm install -g --no-fund --no-audit --install-links "$sdpoker_src" >/dev/null 2>&1 \
        || echo "install-deps: sdpoker 0.3.0 not installed from $sdpoker_src; SDP conformance tests use that folder directly or skip"
fi
