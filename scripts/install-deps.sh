#!/usr/bin/env bash
# Installs Debian's packages for one use of the tree; quick when all is present.
#
#   scripts/install-deps.sh run     building and running tolvane-mcp (scripts/run.sh)
#   scripts/install-deps.sh test    the run set, and what the checks and tests need (scripts/test.sh)
#   scripts/install-deps.sh bench   the test set, and the benchmarks' libraries and profilers
#   scripts/install-deps.sh fuzz    the test set, which has clang with its sanitizer and libFuzzer
#                                   runtimes (scripts/fuzz.sh)
#
# No package's service is started by the install: the tests start their own peers (sshd,
# tinyproxy, microsocks) on loopback, and a user who only runs the server gets no SSH daemon or
# HTTP proxy from us. A service the machine already ran is left as it was.
set -euo pipefail

set_name="${1:-test}"

run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libssl-dev zlib1g-dev libpcre2-dev
  libtinyxml2-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libboost-dev libcurl4-openssl-dev
)
test_packages=(
  # clang's UndefinedBehaviorSanitizer build (scripts/clang-ubsan.sh) links its runtime library.
  git clang libclang-rt-dev clang-format
  libgtest-dev libgmock-dev nettle-dev
  python3 python3-paramiko python3-asyncssh python3-bcrypt python3-cryptography python3-jwcrypto
  openssl coreutils curl jq socat openssh-client openssh-server openssh-sftp-server putty-tools tinyproxy microsocks
  busybox zsh mksh sudo chromium sshpass man-db
)
bench_packages=(libbenchmark-dev strace linux-perf ssh-audit)

case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  fuzz) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test|bench|fuzz" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm installs the tests' pinned packages, their Node.js among them (tests/package.json); any npm
# on the machine serves for that, whatever node it runs on.
if [ "$set_name" != run ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's maintainer scripts ask invoke-rc.d (and deb-systemd-invoke) through policy-rc.d
# whether a service may start; 101 says no. Ours is in place only while apt-get runs, and only
# when the machine has none of its own.
policy=/usr/sbin/policy-rc.d
placed_policy=0
remove_policy() {
  if [ "$placed_policy" = 1 ]; then $SUDO rm -f "$policy"; fi
}
trap remove_policy EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Placed by scripts/install-deps.sh while it installs packages.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  placed_policy=1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
