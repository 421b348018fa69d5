#!/usr/bin/env bash
# Installs everything the build, the app and the tests need on Debian 12 (run as root).
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libssl-dev libbrotli-dev libnghttp2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  # desktop shell
  libwebkit2gtk-4.1-dev libgtk-3-dev libgl1-mesa-dri fonts-dejavu-core
  # settings kept on request: the token in the desktop's Secret Service; gnome-keyring for its test
  libsecret-1-dev gnome-keyring libsecret-tools
  # UI toolchain and browser tests
  chromium chromium-driver
  # window tests
  xvfb xauth x11-utils xdotool xclip imagemagick webkit2gtk-driver python3-selenium python3-pil
  # tunnel tests and benchmarks
  python3 python3-pytest python3-websockets nginx-light openssh-server openssh-client ca-certificates openssl
  dpkg-dev file
  # the Debian packages: manual pages written from --help, and their check
  help2man lintian
  # several servers sharing one registry (the server links hiredis; the cluster tests start Redis, and
  # HAProxy in front of the nodes)
  libhiredis-dev redis-server haproxy
  # a network cut between two network namespaces of a test's own (ip, unshare, nsenter)
  iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

# The UI toolchain needs Node.js 20 and npm; the machines come with them, Debian's own are a fallback.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
