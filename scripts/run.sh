#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the main job on
# simulated cards (in a private installation root unless ZIR_ROOT is set).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec scripts/demo.sh
