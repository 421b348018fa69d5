#!/usr/bin/env bash
# Runs detail_paint_window.py against build/ (the automation build and the UI in it): the inspector's
# detail for exchanges with 1 MiB bodies, timed in the real window.  ROUNDS (default 9) per kind.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ROUNDS=${1:-9} TULVEX_BUILD_DIR=${TULVEX_BUILD_DIR:-$PWD/build} WEBKIT_DISABLE_DMABUF_RENDERER=1
exec /usr/bin/python3 -m pytest -q -s -p no:cacheprovider bench/inspector/detail_paint_window.py
