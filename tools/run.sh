#!/usr/bin/env bash
# Installs what is missing, builds the app for trying it on this machine and starts it beside a local
# tulvex-server for the domain `localhost` (tunnels on ws://127.0.0.1:8080, public requests on
# http://<subdomain>.localhost:8081/, TCP tunnels on ports 40000-40099), which the app's default settings
# point at in this build. Closing the window ends the server too.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh
cmake --preset local
cmake --build --preset local -j"$(nproc)"

./build-local/tulvex-server --domain localhost --tunnel-listen 127.0.0.1:8080 --http-listen 127.0.0.1:8081 \
  --streams --tcp-ports 40000-40099 --tcp-listen-host 127.0.0.1 &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
sleep 0.3
if ! kill -0 "$server" 2>/dev/null; then
  echo "run.sh: the local tulvex-server did not start (ports 8080/8081 taken?); the app starts without it" >&2
fi
status=0
if [ -x build-local/tulvex ]; then ./build-local/tulvex || status=$?; else ./build-local/tulvex-bridge || status=$?; fi
exit "$status"
