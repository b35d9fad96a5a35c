#!/usr/bin/env bash
# Configures and builds the whole tree into ./build (or $ZIR_BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DZIR_SANITIZE=thread.
# CMAKE_BUILD_PARALLEL_LEVEL=N builds with N jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ZIR_BUILD_DIR:-build}
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build_dir/Makefile" ]; then
    generator=(-G Ninja)
fi
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
# CMAKE_BUILD_PARALLEL_LEVEL (read by cmake itself) sets the number of jobs,
# so a loaded or small machine can build with fewer; every core otherwise.
jobs=(-j "$(nproc)")
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    jobs=()
fi
cmake --build "$build_dir" "${jobs[@]}"
