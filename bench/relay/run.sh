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

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh


# nginx with the three files.
mkdir -p "$work/www" "$work/nginx"
head -c 100 /dev/urandom >"$work/www/small"
head -c $((1 << 20)) /dev/urandom >"$work/www/1m"
head -c $((16 << 20)) /dev/urandom >"$work/www/16m"
chmod 755 "$work" && chmod -R a+rX "$work/www"  # nginx workers run unprivileged
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nodelay on;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

# A private sshd and `ssh -N -R` forwarding a second port to nginx.
ssh_args=()
if start_ssh_forward "$nginx_port"; then ssh_args=(--ssh-port "$ssh_fwd_port"); fi

ulimit -n 8192
${BENCH_WRAP:-} "$build/bench/relay-bench" --bridge "$build/tulvex-bridge" --nginx-port "$nginx_port" "${ssh_args[@]}" "$@"
