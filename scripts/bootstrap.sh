#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache lld pkg-config clang-16 libclang-rt-16-dev
  libssl-dev openssl libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libldns-dev ldnsutils libarchive-dev libre2-dev libutf8proc-dev libfmt-dev
  libhowardhinnant-date-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nginx-light knot knot-dnsutils tmux wrk minisign age ca-certificates pebble chromium
  g++-mingw-w64-x86-64-posix
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Packaged servers must not run as system services: the tests start their own copies.
  for svc in nginx knot; do
    $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
    $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
fi
