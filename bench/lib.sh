# Helpers shared by the benchmark scripts. Sourcing it makes `work`, a scratch folder removed on exit,
# and `pids`, an array of processes ended on exit.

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

# start_ssh_forward TARGET_PORT: a private sshd on loopback and `ssh -N -R` forwarding a fresh port to
# 127.0.0.1:TARGET_PORT. Sets `ssh_fwd_port`; returns 1 when OpenSSH is not installed.
start_ssh_forward() {
  [[ -x /usr/sbin/sshd ]] && command -v ssh >/dev/null || return 1
  mkdir -p "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
  cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
  local sshd_port
  sshd_port=$(free_port)
  ssh_fwd_port=$(free_port)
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
    -i "$work/ssh/user_key" -p "$sshd_port" -R "127.0.0.1:$ssh_fwd_port:127.0.0.1:$1" "$(id -un)@127.0.0.1" &
  pids+=($!)
  wait_port "$ssh_fwd_port"
}

# start_nginx WORKER_CONNECTIONS [HTTP_DIRECTIVE...]: nginx serving $work/www on a fresh loopback port,
# with the given extra directives in its http block. Sets `nginx_port`.
start_nginx() {
  local connections=$1
  shift
  mkdir -p "$work/nginx"
  chmod 755 "$work" && chmod -R a+rX "$work/www"  # nginx workers run unprivileged
  nginx_port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nodelay on;
  $*
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_port "$nginx_port"
}
