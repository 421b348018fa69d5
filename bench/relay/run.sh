#!/usr/bin/env bash
# Relay benchmark: builds in Release, serves 100 B, 1 MiB and 16 MiB files with nginx on loopback,
# forwards nginx through a private sshd with `ssh -N -R` for comparison, and runs relay-bench, which
# drives the real client (tulvex-bridge) from a stand-in tunnel server and prints the ratios.
# Extra arguments go to relay-bench (for example --seconds 3 --rounds 5 --idle-tunnels 500).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULVEX_SHELL=OFF -DTULVEX_TESTS=OFF \
  -DTULVEX_BENCH=ON >/dev/null
cmake --build "$build" --target tulvex-bridge relay-bench -j2 >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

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
if [[ -x /usr/sbin/sshd ]] && command -v ssh >/dev/null; then
  mkdir -p "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
  cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
  sshd_port=$(free_port)
  fwd_port=$(free_port)
  cat >"$work/ssh/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
CONF
  /usr/sbin/sshd -f "$work/ssh/sshd_config" -D -e 2>"$work/ssh/sshd.log" &
  pids+=($!)
  wait_port "$sshd_port"
  ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -i "$work/ssh/user_key" -p "$sshd_port" -R "127.0.0.1:$fwd_port:127.0.0.1:$nginx_port" "$(id -un)@127.0.0.1" &
  pids+=($!)
  wait_port "$fwd_port"
  ssh_args=(--ssh-port "$fwd_port")
fi

ulimit -n 8192
${BENCH_WRAP:-} "$build/bench/relay-bench" --bridge "$build/tulvex-bridge" --nginx-port "$nginx_port" "${ssh_args[@]}" "$@"
