#!/usr/bin/env bash
# The main job on simulated cards, on an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${ZIR_BUILD_DIR:-build}/bin

echo "Built programs:"
for program in "$bin"/*; do
    [ -x "$program" ] || continue
    case "$(basename "$program")" in
        *_test|*_bench) continue ;;
    esac
    echo "  $(basename "$program")"
done
