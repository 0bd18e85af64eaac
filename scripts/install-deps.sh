#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format
  libssl-dev zlib1g-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml2-dev nettle-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libboost-dev libcurl4-openssl-dev
  python3 python3-paramiko python3-asyncssh python3-bcrypt python3-cryptography python3-jwcrypto
  openssl coreutils curl jq socat openssh-client openssh-server openssh-sftp-server putty-tools tinyproxy microsocks
  busybox zsh mksh sudo chromium
  strace linux-perf
  sshpass ssh-audit
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The MCP tests' client runs on Node.js; a node already on the machine (of any origin) serves.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
