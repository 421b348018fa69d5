#!/usr/bin/env bash
# Installs what is missing, builds the app and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)"
if [ -x build/tulvex ]; then exec ./build/tulvex; else exec ./build/tulvex-bridge; fi
