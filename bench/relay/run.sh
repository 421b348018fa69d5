#!/usr/bin/env bash
# Relay benchmark: builds in Release, serves 100 B, 1 MiB and 16 MiB files with nginx on loopback,
# forwards nginx through a private sshd with `ssh -N -R` for comparison, and runs relay-bench, which
# drives the real client (tulvex-bridge) from a stand-in tunnel server and prints the ratios.
# Extra arguments go to relay-bench (for example --seconds 3 --rounds 5 --idle-tunnels 500).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-release
cmake --preset release >/dev/null
cmake --build "$build" --target tulvex-bridge relay-bench -j2 >/dev/null

# shellcheck source=bench/lib.sh
source bench/lib.sh


# nginx with the three files.
mkdir -p "$work/www"
head -c 100 /dev/urandom >"$work/www/small"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m"
head -c $((16 << 20)) /dev/urandom >"$work/www/16m"
start_nginx 1024

# A private sshd and `ssh -N -R` forwarding a second port to nginx.
ssh_args=()
if start_ssh_forward "$nginx_port"; then ssh_args=(--ssh-port "$ssh_fwd_port"); fi

ulimit -n 8192
${BENCH_WRAP:-} "$build/bench/relay-bench" --bridge "$build/tulvex-bridge" --nginx-port "$nginx_port" "${ssh_args[@]}" "$@"
