#!/usr/bin/python3
"""Asks OpenSSH's sftp-server (protocol version 3, over pipes) for the LSTAT attributes of each
path given and prints, per path, one line: the ATTRS bytes in hex, then the path's own lstat
values (mode size uid gid atime mtime) as an independent reference.

usage: sftp_server_lstat.py SFTP_SERVER PATH...
"""
import os
import struct
import subprocess
import sys

SSH_FXP_INIT, SSH_FXP_VERSION, SSH_FXP_LSTAT = 1, 2, 7
SSH_FXP_STATUS, SSH_FXP_ATTRS = 101, 105


def send(pipe, payload):
    pipe.write(struct.pack(">I", len(payload)) + payload)
    pipe.flush()


def receive(pipe):
    header = pipe.read(4)
    if len(header) != 4:
        raise SystemExit("sftp-server closed its output")
    (length,) = struct.unpack(">I", header)
    body = pipe.read(length)
    if len(body) != length:
        raise SystemExit("short packet from sftp-server")
    return body


def main():
    server, paths = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen([server, "-e", "-l", "QUIET"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        send(child.stdin, struct.pack(">BI", SSH_FXP_INIT, 3))
        version = receive(child.stdout)
        if version[0] != SSH_FXP_VERSION or struct.unpack(">I", version[1:5])[0] != 3:
            raise SystemExit("unexpected VERSION reply")
        for request_id, path in enumerate(paths, start=1):
            name = path.encode()
            send(child.stdin, struct.pack(">BII", SSH_FXP_LSTAT, request_id, len(name)) + name)
            reply = receive(child.stdout)
            kind, reply_id = struct.unpack(">BI", reply[:5])
            if kind != SSH_FXP_ATTRS or reply_id != request_id:
                raise SystemExit("LSTAT %s answered with type %d" % (path, kind))
            st = os.lstat(path)
            print(reply[5:].hex(), st.st_mode, st.st_size, st.st_uid, st.st_gid, int(st.st_atime), int(st.st_mtime))
    finally:
        child.stdin.close()
        child.wait(timeout=10)


if __name__ == "__main__":
    main()
