"""Completes a key exchange with an SSH server through paramiko, then sends one
SSH_MSG_SERVICE_REQUEST for the given name and reports what the server answered.

  service_request_client.py PORT SERVICE

Prints "ext-info: NAME=VALUE" for each extension the server sent, then "disconnect: CODE DESC"
when the server disconnected, and exits 0; exits 2 when nothing came back.
"""
import logging
import socket
import sys
import time

import paramiko
from paramiko.common import cMSG_SERVICE_REQUEST
from paramiko.message import Message


class Disconnects(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Disconnect (code"):
            self.lines.append(text)


def main():
    port, service = int(sys.argv[1]), sys.argv[2]
    handler = Disconnects()
    logger = logging.getLogger("paramiko.transport")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)

    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=20)
    # EXT_INFO follows the server's NEWKEYS, so it may arrive after start_client returns.
    time.sleep(0.5)
    for name, value in sorted(transport.server_extensions.items()):
        if isinstance(value, bytes):
            value = value.decode("utf-8")
        print("ext-info: {}={}".format(name, value))

    message = Message()
    message.add_byte(cMSG_SERVICE_REQUEST)
    message.add_string(service)
    transport._send_message(message)
    deadline = time.time() + 20
    while transport.is_active() and time.time() < deadline:
        time.sleep(0.05)
    transport.close()
    for line in handler.lines:
        # "Disconnect (code 7): description"
        code = line[len("Disconnect (code "):line.index(")")]
        print("disconnect: {} {}".format(code, line[line.index("): ") + 3:]))
    return 0 if handler.lines else 2


if __name__ == "__main__":
    sys.exit(main())
