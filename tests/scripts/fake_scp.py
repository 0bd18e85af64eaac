#!/usr/bin/python3
"""A hostile or broken remote scp for the SCP client's tests, run by sshd as ForceCommand.

The last word of the original command names the scenario: the records it sends, the answers it
waits for, and how it ends. Standard input and output are the SCP channel."""
import os
import shlex
import sys

out = sys.stdout.buffer
inp = sys.stdin.buffer


def send(data):
    out.write(data)
    out.flush()


def ack():
    """Waits for the client's one-byte answer; ends the script when the client stops."""
    b = inp.read(1)
    if not b:
        sys.exit(0)
    if b != b"\0":
        inp.readline()  # the client's error text; it ends without a line feed, so this waits for EOF
        sys.exit(1)


def file_record(name, content, announced=None):
    length = len(content) if announced is None else announced
    send(b"C0644 %d %s\n" % (length, name))
    ack()
    send(content)
    if announced is None:
        send(b"\0")
        ack()


def main():
    words = shlex.split(os.environ.get("SSH_ORIGINAL_COMMAND", ""))
    scenario = words[-1] if words else ""
    if scenario == "none":
        return 0
    if scenario == "stderr":
        sys.stderr.write("remote trouble\n")
        sys.stderr.flush()
        return 3
    ack()  # the client's readiness
    if scenario == "partial":
        send(b"C0644 5 par")
    elif scenario == "short":
        file_record(b"short", b"abc", announced=10)
    elif scenario == "slash":
        file_record(b"../escaped", b"bad")
    elif scenario == "dotdot":
        send(b"D0755 0 ..\n")
        ack()
        file_record(b"escaped", b"bad")
        send(b"E\n")
        ack()
    elif scenario == "extra":
        file_record(b"extra", b"one")
        file_record(b"other", b"two")
    elif scenario == "wrongname":
        file_record(b"other", b"two")
    elif scenario == "warning":
        send(b"\x01scp: just a warning\n")
    elif scenario == "fatal":
        send(b"\x02scp: fatal trouble\n")
    elif scenario == "unclosed":
        send(b"D0755 0 unclosed\n")
        ack()
        file_record(b"inside", b"content")
    elif scenario == "times":
        send(b"T1700000000 0 1700000000 0\n")
        ack()
        file_record(b"times", b"with times")
    elif scenario == "zero-first":
        send(b"\0C0644 1 zero-first\n")
        ack()
    elif scenario == "onespace":
        send(b"C0644 onespace\n")
        ack()
    return 0


sys.exit(main())
