#!/usr/bin/env bash
# Sets the AMWA NMOS Testing Tool up once for the conformance tests: its
# folder may be read-only (a shared copy), so what setup.sh makes goes to
# STATE_DIR. Exit 77 (skipped) when the tool is not there.
#   setup_tool.sh TOOL_DIR STATE_DIR
set -euo pipefail
tool=$1 state=$2
if [[ ! -x $tool/setup.sh && ! -f $tool/setup.sh ]]; then
    echo "the AMWA NMOS Testing Tool is not at $tool: its tests skip"
    exit 77
fi
mkdir -p "$state"
NMOS_TESTING_CACHE=$state/cache NMOS_TESTING_TOOLS=$state/tools exec /bin/bash "$tool/setup.sh"
