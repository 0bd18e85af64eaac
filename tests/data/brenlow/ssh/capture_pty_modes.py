#!/usr/bin/python3
"""Records the terminal-modes string of the first "pty-req" a client sends.

Run with /usr/bin/python3 (Debian's paramiko). Listens on 127.0.0.1 only, accepts any user
with "none" authentication, writes the modes bytes as one hex line to OUTPUT and exits.

    /usr/bin/python3 capture_pty_modes.py PORT OUTPUT
    script -qc "ssh -tt -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -p PORT user@127.0.0.1 true" /dev/null
"""
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.modes = None
        self.done = threading.Event()

    def get_allowed_auths(self, username):
        return "none"

    def check_auth_none(self, username):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        self.modes = bytes(modes)
        self.done.set()
        return True

    def check_channel_exec_request(self, channel, command):
        return True

    def check_channel_shell_request(self, channel):
        return True


def main():
    port, output = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(30)
    conn, _ = listener.accept()
    transport = paramiko.Transport(conn)
    transport.add_server_key(paramiko.RSAKey.generate(2048))
    server = Server()
    transport.start_server(server=server)
    channel = transport.accept(30)
    if not server.done.wait(30):
        sys.exit("no pty-req received")
    with open(output, "w") as f:
        f.write(server.modes.hex() + "\n")
    if channel is not None:
        channel.send_exit_status(0)
        channel.close()
    transport.close()


if __name__ == "__main__":
    main()
