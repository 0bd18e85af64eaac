#!/usr/bin/env bash
# System calls per MiB of our client (the probe tool) against OpenSSH's ssh, through an exec
# channel each way, for both ciphers, against one sshd of its own on 127.0.0.1. Each transfer
# runs once under `strace -f -c` (futex calls, all calls, the most frequent calls) and, when perf
# works, once more under `perf stat` (context switches, CPU time), since strace slows what it
# traces. The bytes an upload sends come from a `head` outside the traced program.
#
#   bench/scripts/syscall-profile.sh [PROBE]
#
# PROBE: the ssh-probe program (default build/release/tests/ssh-probe). Environment:
#   MIB      MiB per transfer (256)
#   CIPHERS  the ciphers, space-separated (aes128-gcm@openssh.com chacha20-poly1305@openssh.com)
#   TOP      how many of the most frequent calls to list (5)
#   KEEP=1   keep the scratch directory (strace and perf output, sshd's log)
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
probe=${1:-$here/build/release/tests/ssh-probe}
mib=${MIB:-256}
ciphers=${CIPHERS:-"aes128-gcm@openssh.com chacha20-poly1305@openssh.com"}
top=${TOP:-5}
bytes=$((mib * 1024 * 1024))

for program in strace /usr/sbin/sshd ssh ssh-keygen "$probe"; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "syscall-profile: $program is missing (scripts/install-deps.sh bench installs strace; build ssh-probe)" >&2
    exit 1
  fi
done
with_perf=0
if command -v perf >/dev/null 2>&1 && perf stat -e context-switches -o /dev/null -- true >/dev/null 2>&1; then
  with_perf=1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/syscall-profile.XXXXXX")
sshd_pid=
cleanup() {
  if [ -n "$sshd_pid" ]; then
    kill -TERM "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $dir" >&2
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT

# sshd as the benchmarks start it: keys and configuration of its own, the user's key authorised,
# loopback only, a free port (taken again on a race with another program for it).
ssh-keygen -q -t ed25519 -N '' -C syscall-profile -f "$dir/host_ed25519_key"
ssh-keygen -q -t ed25519 -N '' -C syscall-profile -f "$dir/id_ed25519"
cp "$dir/id_ed25519.pub" "$dir/authorized_keys"
mkdir -p /run/sshd

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_sshd() {
  port=$(free_port)
  cat >"$dir/sshd_config" <<EOF
LogLevel VERBOSE
Ciphers $(echo "$ciphers" | tr ' ' ',')
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519_key
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
EOF
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 150); do
    if grep -q "Server listening on 127.0.0.1 port $port\." "$dir/sshd.log"; then return 0; fi
    if ! kill -0 "$sshd_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  kill -TERM "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  return 1
}
started=0
for _ in 1 2 3 4 5; do
  if start_sshd; then
    started=1
    break
  fi
done
if [ "$started" != 1 ]; then
  echo "syscall-profile: sshd did not start:" >&2
  cat "$dir/sshd.log" >&2
  exit 1
fi
user=$(id -un)

# The client's command line: ours or OpenSSH's, for the cipher, remote command and whether it
# sends its standard input.
client() {
  local who=$1 cipher=$2 command=$3 input=$4 no_stdin=
  [ "$input" = 1 ] || no_stdin=-n
  if [ "$who" = ours ]; then
    printf '%q ' "$probe" $no_stdin --host 127.0.0.1 --port "$port" --user "$user" \
      --identity "$dir/id_ed25519" --known-hosts "$dir/known_hosts" --cipher "$cipher" -- "$command"
  else
    printf '%q ' ssh $no_stdin -q -o BatchMode=yes -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i "$dir/id_ed25519" -p "$port" -c "$cipher" \
      "$user@127.0.0.1" "$command"
  fi
}

# Runs the client under a wrapper (strace or perf): a download's output goes to /dev/null, an
# upload's input comes from head, which is outside the wrapper.
traced() {
  local direction=$1 line=$2 wrapper
  shift 2
  wrapper=$(printf '%q ' "$@")
  if [ "$direction" = download ]; then
    eval "$wrapper $line" >/dev/null
  else
    head -c "$bytes" /dev/zero | eval "$wrapper $line" >/dev/null
  fi
}

per_mib() { awk -v n="$1" -v m="$mib" 'BEGIN { printf "%.1f", n / m }'; }

printf '%-30s %-8s %-8s %10s %12s %10s %10s  %s\n' cipher direction client "futex/MiB" "syscalls/MiB" \
  "ctxsw/MiB" "cpu_ms/MiB" "top calls (calls/MiB)"
for cipher in $ciphers; do
  for direction in download upload; do
    if [ "$direction" = download ]; then
      command="head -c $bytes /dev/zero"
      input=0
    else
      command="cat >/dev/null"
      input=1
    fi
    for who in ours openssh; do
      line=$(client "$who" "$cipher" "$command" "$input")
      tag="$who-${cipher%%@*}-$direction"
      counts="$dir/$tag.strace"
      if ! traced "$direction" "$line" strace -f -c -o "$counts" --; then
        echo "syscall-profile: $who $direction with $cipher failed" >&2
        exit 1
      fi
      # strace -c's table: calls are the fourth column, the name the last; "total" ends it.
      futex=$(awk '$NF == "futex" { print $4 }' "$counts")
      total=$(awk '$NF == "total" { print $4 }' "$counts")
      calls=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $4, $NF }' "$counts" |
        sort -rn | head -n "$top" | awk -v m="$mib" '{ printf "%s%s %.0f", (NR > 1 ? ", " : ""), $2, $1 / m }')
      ctxsw=-
      cpu=-
      if [ "$with_perf" = 1 ]; then
        stat="$dir/$tag.perf"
        if traced "$direction" "$line" perf stat -x , -e context-switches,task-clock -o "$stat" --; then
          ctxsw=$(per_mib "$(awk -F, '$3 == "context-switches" { print $1 }' "$stat")")
          cpu=$(per_mib "$(awk -F, '$3 == "task-clock" { print $1 }' "$stat")")
        fi
      fi
      printf '%-30s %-8s %-8s %10s %12s %10s %10s  %s\n' "$cipher" "$direction" "$who" \
        "$(per_mib "${futex:-0}")" "$(per_mib "${total:-0}")" "$ctxsw" "$cpu" "$calls"
    done
  done
done
