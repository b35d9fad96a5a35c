#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A new warning in our code fails here, where it appears; a later
# -DZIR_WERROR=OFF among the arguments turns that off.
scripts/build.sh -DZIR_WERROR=ON "$@"
build_dir=${ZIR_BUILD_DIR:-build}
# A core a test, and beside each a test that mostly waits (cmake/ZirHelpers.cmake
# says which take a waiting slot): twice as many jobs as cores, bounded by
# the slots of this resource file.
cores=$(nproc)
resources="$(realpath "$build_dir")/ctest_resources.json"
printf '{"version": {"major": 1, "minor": 0},\n "local": [{"cores": [{"id": "0", "slots": %d}],\n            "waits": [{"id": "0", "slots": %d}]}]}\n' \
    "$cores" "$cores" > "$resources"
ctest --test-dir "$build_dir" -j "$((2 * cores))" --resource-spec-file "$resources" \
    --output-on-failure --timeout 300
