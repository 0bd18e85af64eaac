"""A scripted SSH client: completes a real key exchange with a server through paramiko, then
sends the payloads it is given, encrypted by the negotiated keys, and reports every message the
server sends back from then on.

  hostile_client.py PORT [--strict] [--no-reset] [--linger SECONDS] STEP...

Steps, run in order:
  send:HEX     one payload (message id first), sent as one packet
  await:N      wait up to ten seconds for a message with id N that no earlier await took
  sleep:MS     pause

--strict offers "kex-strict-c-v00@openssh.com" and resets both sequence numbers at each NEWKEYS
as strict key exchange requires; --no-reset (with --strict) offers the marker but keeps counting,
as a client that only pretends to support it would. After the last step the script waits up to
--linger seconds (default 3) for the server to close the connection.

Prints "kex: done" once the exchange has completed, "recv: N HEX" for each message the server
sent after it (the payload after the id in hexadecimal), "disconnect: CODE DESC" when the server
disconnected, "timeout: N" for an await that was not met, and finally "closed" or "open".
"""
import socket
import sys
import threading
import time

import paramiko
from paramiko.common import MSG_DISCONNECT, MSG_IGNORE
from paramiko.message import Message

STRICT_MARKER = "kex-strict-c-v00@openssh.com"


class Recorder:
    """Keeps every message the server sends once the key exchange is over. Messages that paramiko
    would answer itself (service, authentication and connection messages, UNIMPLEMENTED) reach it
    as IGNORE, so the only voice the server hears is the script's."""

    def __init__(self, transport):
        self.transport = transport
        self.lock = threading.Condition()
        self.messages = []
        self.taken = 0
        self.disconnect = None
        self.recording = False
        packetizer = transport.packetizer
        original = packetizer.read_message

        def read_message():
            ptype, m = original()
            if ptype == MSG_DISCONNECT:
                data = Message(m.asbytes())
                code = data.get_int()
                text = data.get_text()
                with self.lock:
                    self.disconnect = (code, text)
                    self.lock.notify_all()
                return ptype, m
            if not self.recording or (20 <= ptype <= 49):
                return ptype, m
            with self.lock:
                self.messages.append((ptype, m.asbytes()))
                self.lock.notify_all()
            # EXT_INFO still goes to paramiko, which keeps the server's extensions.
            if ptype == 7:
                return ptype, m
            return MSG_IGNORE, Message(b"")

        packetizer.read_message = read_message

    def await_type(self, ptype, timeout=10.0):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for index in range(len(self.messages)):
                    if self.messages[index][0] == ptype and index >= self.taken:
                        self.taken = index + 1
                        return True
                remaining = deadline - time.time()
                if remaining <= 0 or self.disconnect is not None or not self.transport.is_active():
                    return False
                self.lock.wait(min(remaining, 0.05))


def make_strict(transport, reset):
    transport._preferred_kex = tuple(transport._preferred_kex) + (STRICT_MARKER,)
    if not reset:
        return
    packetizer = transport.packetizer
    set_out = packetizer.set_outbound_cipher
    set_in = packetizer.set_inbound_cipher

    def outbound(*args, **kwargs):
        set_out(*args, **kwargs)
        packetizer._Packetizer__sequence_number_out = 0

    def inbound(*args, **kwargs):
        set_in(*args, **kwargs)
        packetizer._Packetizer__sequence_number_in = 0

    packetizer.set_outbound_cipher = outbound
    packetizer.set_inbound_cipher = inbound


def main():
    args = sys.argv[1:]
    port = int(args.pop(0))
    strict = reset = False
    linger = 3.0
    steps = []
    while args:
        arg = args.pop(0)
        if arg == "--strict":
            strict = reset = True
        elif arg == "--no-reset":
            reset = False
        elif arg == "--linger":
            linger = float(args.pop(0))
        else:
            steps.append(arg)

    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    transport = paramiko.Transport(sock)
    recorder = Recorder(transport)
    if strict:
        make_strict(transport, reset)
    try:
        transport.start_client(timeout=20)
    except paramiko.SSHException as failure:
        print("kex: failed {}".format(failure))
    else:
        print("kex: done")
    recorder.recording = True
    sys.stdout.flush()

    for step in steps:
        if not transport.is_active():
            break
        kind, _, value = step.partition(":")
        if kind == "send":
            message = Message(bytes.fromhex(value))
            try:
                transport._send_message(message)
            except (EOFError, OSError, paramiko.SSHException):
                break
        elif kind == "await":
            if not recorder.await_type(int(value)):
                print("timeout: {}".format(value))
        elif kind == "sleep":
            time.sleep(int(value) / 1000.0)
        else:
            raise SystemExit("unknown step " + step)

    deadline = time.time() + linger
    while transport.is_active() and time.time() < deadline:
        time.sleep(0.02)
    active = transport.is_active()
    # Messages that arrived up to the close are all in by now.
    with recorder.lock:
        for ptype, rest in recorder.messages:
            print("recv: {} {}".format(ptype, rest.hex()))
        if recorder.disconnect is not None:
            print("disconnect: {} {}".format(*recorder.disconnect))
    print("open" if active else "closed")
    transport.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
