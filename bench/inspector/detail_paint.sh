#!/usr/bin/env bash
# Inspector benchmark, the page's side: builds the page and runs detail_paint.mjs on it (selecting
# exchanges with 1 MiB bodies). Given a git revision, builds that revision's page too and runs the same
# rounds on it first, for a figure of the same run to compare with (the machine's load moves absolute
# times a lot).
#
#   bench/inspector/detail_paint.sh [REVISION] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${2:-15}
(cd ui && npm run build >/dev/null)
if [[ -n "${1:-}" ]]; then
  old=$(mktemp -d)
  trap 'rm -rf "$old"' EXIT
  git archive "$1" ui | tar -x -C "$old"
  ln -s "$PWD/ui/node_modules" "$old/ui/node_modules"
  (cd "$old/ui" && npx vite build --outDir "$old/dist" >/dev/null 2>&1)
  echo "== $1"
  UI_DIST="$old/dist" node bench/inspector/detail_paint.mjs "$rounds"
fi
echo "== this tree"
node bench/inspector/detail_paint.mjs "$rounds"
