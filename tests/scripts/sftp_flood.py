#!/usr/bin/python3
"""A hostile SFTP client over pipes: after INIT it sends STAT requests without ever reading a
reply, until the server stops taking them, then checks that the server's memory grew by no more
than a bound, and that it ends promptly once the client goes away.

usage: sftp_flood.py [--requests N] [--max-growth-mib M] [--exit-seconds S] -- SERVER ARG...

Prints the figures it measured; exits 0 when both hold, 1 otherwise.
"""

import argparse
import os
import struct
import subprocess
import sys
import threading
import time


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def frame(body):
    return struct.pack('>I', len(body)) + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--requests', type=int, default=1000000)
    parser.add_argument('--max-growth-mib', type=float, default=64)
    parser.add_argument('--exit-seconds', type=float, default=5)
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not command:
        parser.error('no server command')

    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server.stdin.write(frame(b'\x01' + struct.pack('>I', 3)))
    server.stdin.flush()
    length = struct.unpack('>I', server.stdout.read(4))[0]
    server.stdout.read(length)
    time.sleep(0.2)
    before = rss_kib(server.pid)

    sent = [0]
    blocked = threading.Event()

    def flood():
        path = b'.'
        try:
            for i in range(args.requests):
                server.stdin.write(frame(b'\x11' + struct.pack('>I', i & 0xFFFFFFFF) + struct.pack('>I', len(path)) +
                                         path))
                sent[0] = i + 1
            server.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass
        blocked.set()

    writer = threading.Thread(target=flood, daemon=True)
    writer.start()
    # Wait until the writer makes no progress for a while: the server has stopped reading.
    last, still = -1, 0
    deadline = time.monotonic() + 120
    peak = before
    while time.monotonic() < deadline and not blocked.is_set():
        time.sleep(0.25)
        peak = max(peak, rss_kib(server.pid))
        if sent[0] == last:
            still += 1
            if still >= 8:
                break
        else:
            last, still = sent[0], 0
    peak = max(peak, rss_kib(server.pid))
    growth_mib = (peak - before) / 1024.0

    # The client goes away without reading anything.
    started = time.monotonic()
    for stream in (server.stdout, server.stdin):
        try:
            stream.close()
        except OSError:
            pass
    try:
        server.wait(timeout=max(args.exit_seconds, 1) * 6)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    ended = time.monotonic() - started

    print('requests sent before the server stopped reading: %d of %d' % (sent[0], args.requests))
    print('server memory: %.1f MiB before, %.1f MiB at the peak (growth %.1f MiB, bound %.1f)' %
          (before / 1024.0, peak / 1024.0, growth_mib, args.max_growth_mib))
    print('server ended %.2f s after the client went away (bound %.1f s)' % (ended, args.exit_seconds))
    ok = growth_mib <= args.max_growth_mib and ended <= args.exit_seconds and sent[0] < args.requests
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
