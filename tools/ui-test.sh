#!/usr/bin/env bash
# Runs the UI's unit tests and its browser tests (Debian's Chromium), installing node modules when needed.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm test
