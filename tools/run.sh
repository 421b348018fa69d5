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

# The server's errors go to the terminal and to a file, so that the window can say why it did not start.
server_log=$(mktemp -t tulvex-server.XXXXXX)
./build-local/tulvex-server --domain localhost --tunnel-listen 127.0.0.1:8080 --http-listen 127.0.0.1:8081 \
  --streams --tcp-ports 40000-40099 --tcp-listen-host 127.0.0.1 2> >(tee "$server_log" >&2) &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$server_log"' EXIT
# A server that cannot listen ends at once; one still running after a second is taken as started.
for _ in $(seq 10); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
# Whether a tulvex-server already serves these ports (another tools/run.sh): its public side says so.
ours_already() {
  local answer
  answer=$(timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8081 &&
    printf "GET / HTTP/1.0\r\nHost: localhost:8081\r\n\r\n" >&3 && cat <&3' 2>/dev/null) || return 1
  [[ $answer == *"No tunnel at localhost:8081"* ]]
}
notice=""
if ! kill -0 "$server" 2>/dev/null && ours_already; then
  echo "run.sh: a tulvex-server already serves ports 8080 and 8081 (another tools/run.sh?); the app uses it" >&2
elif ! kill -0 "$server" 2>/dev/null; then
  sleep 0.1  # the last line of its errors may still be on its way through tee
  reason=$(grep -v '^[[:space:]]*$' "$server_log" | tail -n 1)
  reason=${reason#tulvex-server: }
  notice="The local tulvex-server did not start: ${reason:-it ended without saying why}.
Tunnels on ws://127.0.0.1:8080 fail until it runs: free ports 8080 and 8081 (or stop the program that holds them), then start tools/run.sh again."
  echo "run.sh: the local tulvex-server did not start (${reason:-no reason given}); the app starts without it" >&2
fi
status=0
if [ -x build-local/tulvex ]; then
  TULVEX_START_NOTICE="$notice" ./build-local/tulvex || status=$?
else
  ./build-local/tulvex-bridge || status=$?
fi
exit "$status"
