#!/usr/bin/python3
"""Plays the cloud proxy of the callback link for tests: listens on 127.0.0.1, accepts the node's
outbound TCP connection and runs the SSH client side on it with paramiko, then carries out the
steps of a JSON file and prints one "RESULT <json>" line per step.

    stand_in_proxy.py --steps FILE [--connections N] [--port PORT]

Prints "listening on 127.0.0.1:PORT" once it listens (on PORT when given, so that a proxy started
again after a kill is where the node dials). Each accepted connection runs the whole
step list (or, when the file holds a list of lists, the list of its own number); after the last
connection it prints "DONE" and exits. The first RESULT of a connection is {"op": "hostkey"} with
the host key the node proved and its identification line. Steps (objects with "op"):

  auth        {"key": FILE, "user": NAME}: public-key authentication with an OpenSSH key file
  mutual      {"key": FILE, "user": NAME}: the mutual-key method, signing with the key and
              checking the node's signature with the host key it proved itself with (ed25519)
  direct      {"host", "port", "http": PATH?, "post": N?, "window": N?, "raw": HEX?}: opens a
              "direct-tcpip" channel (with "raw", the open carries exactly those bytes as its
              type-specific data); with "http" sends a GET, with "post" a POST of N bytes, and
              reports the status line and body of the answer
  open        {"kind"}: opens a channel of another type with no type-specific data
  session     {"requests": [[type, arg?], ...]}: one session channel, each request sent with
              want-reply; reports each answer and whether the channel is still open afterwards
  global      {"name", "address"?, "port"?}: a global request with want-reply (tcpip-forward
              carries address and port, streamlocal-forward@openssh.com a path in "address")
  publickey   {"subsystem"?, "actions": [["version"], ["list"], ["add", LINE], ["remove", LINE]]}:
              RFC 4819 requests over the public-key subsystem
  flood       {"count", "host", "port"}: sends that many "direct-tcpip" opens at once and counts
              the confirmations and refusals
  overflow    {"host", "port"}: opens a channel, then grows the node's send window past 2^32-1
  forward     {"host", "port"}: like ssh -L, listens on a free port of 127.0.0.1 and carries every
              connection made to it over a "direct-tcpip" channel of its own to host and port;
              reports {"port"} at once and keeps forwarding while the link lasts
  stream      {"host", "port", "bytes", "window"?, "seconds"?}: opens a "direct-tcpip" channel and
              sends an HTTP POST with a body of that many bytes as fast as the node takes them,
              reading whatever comes back; reports the bytes sent and the answer's status line.
              With "seconds" it stops sending then ("stalled": true when it had to)
  drop        {"abrupt"?}: ends the connection here (abrupt: a TCP reset, no SSH disconnect)
  hold        {"seconds", "until"?}: keeps the link up (ends early when the node drops it or the
              file "until" exists)
  await_file  {"path"}: waits (up to 60 s) until the test has created the file
  alive       {}: whether the transport is still up

A connection whose first step is one of these plays no SSH at all; it sends its identification
line and then:

  garbage     {"hex"}: those bytes, where the node expects its key exchange
  stall       {}: nothing more

and reports {"closed", "seconds"}: whether (and how soon) the node closed the connection, waiting
up to "seconds" (default 60).

The RESULT of a step that fails with an exception is {"op", "error": TEXT}.
"""
import argparse
import binascii
import json
import socket
import struct
import sys
import threading
import time

import os

import paramiko
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from paramiko.auth_handler import AuthHandler
from paramiko.channel import Channel
from paramiko.common import (
    MSG_CHANNEL_FAILURE,
    MSG_SERVICE_ACCEPT,
    cMSG_CHANNEL_OPEN,
    cMSG_CHANNEL_REQUEST,
    cMSG_CHANNEL_WINDOW_ADJUST,
    cMSG_USERAUTH_REQUEST,
)
from paramiko.message import Message

WAIT = 20.0
MUTUAL_KEY_METHOD = "mutual-key-auth@tolvane.com"
MSG_USERAUTH_SIGNED_CHALLENGE = 60


# A refused channel request leaves the channel open on both ends here: paramiko's own handler
# would close it, which would hide whether the node kept its end open.
def _request_failed(channel, m):
    channel.event_ready = False
    channel.event.set()


paramiko.Transport._channel_handler_table = dict(paramiko.Transport._channel_handler_table)
paramiko.Transport._channel_handler_table[MSG_CHANNEL_FAILURE] = _request_failed


# The node's own description of a refused open, which paramiko would replace with the text of
# the reason code.
def _channel_open_failure(transport, m):
    chanid = m.get_int()
    reason = m.get_int()
    description = m.get_text()
    with transport.lock:
        transport.saved_exception = paramiko.ChannelException(reason, description)
        if chanid in transport.channel_events:
            transport._channels.delete(chanid)
            transport.channel_events[chanid].set()
            del transport.channel_events[chanid]


paramiko.Transport._handler_table = dict(paramiko.Transport._handler_table)
paramiko.Transport._handler_table[paramiko.common.MSG_CHANNEL_OPEN_FAILURE] = _channel_open_failure


def ssh_string(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def signed_data(challenge, username, session_id):
    return ssh_string(challenge) + ssh_string(username) + ssh_string(session_id)


class MutualKeyAuthHandler(AuthHandler):
    """The client side of the mutual-key method on top of paramiko's user-authentication flow."""

    def __init__(self, transport, node_key, sign_key):
        super().__init__(transport)
        self.node_key = node_key
        self.sign_key = sign_key
        self.challenge = os.urandom(32)
        self.node_verified = None

    def auth_mutual(self, username, event, service_accepted):
        self.transport.lock.acquire()
        try:
            self.auth_event = event
            self.auth_method = MUTUAL_KEY_METHOD
            self.username = username
            # A later attempt on the same transport goes straight to the request: the service
            # is asked for once per connection.
            if service_accepted:
                self._send_request()
            else:
                self._request_auth()
        finally:
            self.transport.lock.release()

    def _parse_service_accept(self, m):
        if self.auth_method != MUTUAL_KEY_METHOD:
            return AuthHandler._parse_service_accept(self, m)
        self._send_request()

    def _send_request(self):
        m = Message()
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string(self.username)
        m.add_string("ssh-connection")
        m.add_string(MUTUAL_KEY_METHOD)
        m.add_string(self.challenge)
        self.transport._send_message(m)

    def _parse_signed_challenge(self, m):
        node_signature = m.get_binary()
        node_challenge = m.get_binary()
        session_id = self.transport.session_id
        try:
            self.node_key.verify(node_signature, signed_data(self.challenge, self.username, session_id))
            self.node_verified = True
        except InvalidSignature:
            self.node_verified = False
            self.transport.close()
            return
        signature = self.sign_key.sign_ssh_data(signed_data(node_challenge, self.username, session_id))
        answer = Message()
        answer.add_byte(bytes([MSG_USERAUTH_SIGNED_CHALLENGE]))
        answer.add_string(signature.asbytes())
        self.transport._send_message(answer)

    _client_handler_table = dict(AuthHandler._client_handler_table)
    _client_handler_table[MSG_SERVICE_ACCEPT] = _parse_service_accept
    _client_handler_table[MSG_USERAUTH_SIGNED_CHALLENGE] = _parse_signed_challenge


def auth_mutual(t, step):
    host_key = t.get_remote_server_key()
    blob = Message(host_key.asbytes())
    if blob.get_text() != "ssh-ed25519":
        return {"ok": False, "error": "the node's host key is not ssh-ed25519"}
    handler = MutualKeyAuthHandler(t, Ed25519PublicKey.from_public_bytes(blob.get_binary()), load_key(step["key"]))
    service_accepted = t.auth_handler is not None
    t.auth_handler = handler
    event = threading.Event()
    handler.auth_mutual(step["user"], event, service_accepted)
    try:
        handler.wait_for_response(event)
    except paramiko.AuthenticationException as e:
        return {"ok": False, "error": str(e), "nodeVerified": handler.node_verified}
    return {"ok": t.is_authenticated(), "nodeVerified": handler.node_verified}


def load_key(path):
    for kind in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return kind.from_private_key_file(path)
        except (paramiko.SSHException, ValueError):
            continue
    raise ValueError("unreadable key " + path)


def open_raw(transport, kind, extra, window=None, packet=None):
    """Sends a channel open whose type-specific data is exactly `extra`; returns the channel, or
    raises the refusal (paramiko.ChannelException carries the reason code and text)."""
    if not transport.active:
        raise paramiko.SSHException("SSH session not active")
    transport.lock.acquire()
    try:
        window = transport._sanitize_window_size(window)
        packet = transport._sanitize_packet_size(packet)
        chanid = transport._next_channel()
        m = Message()
        m.add_byte(cMSG_CHANNEL_OPEN)
        m.add_string(kind)
        m.add_int(chanid)
        m.add_int(window)
        m.add_int(packet)
        m.add_bytes(extra)
        chan = Channel(chanid)
        transport._channels.put(chanid, chan)
        transport.channel_events[chanid] = event = threading.Event()
        transport.channels_seen[chanid] = True
        chan._set_transport(transport)
        chan._set_window(window, packet)
    finally:
        transport.lock.release()
    transport._send_user_message(m)
    return chan, event, chanid


def await_open(transport, opened):
    chan, event, chanid = opened
    deadline = time.time() + WAIT
    while not event.wait(0.1):
        if not transport.active or time.time() > deadline:
            raise paramiko.SSHException("no answer to the channel open")
    if transport._channels.get(chanid) is not None:
        return chan
    raise transport.get_exception() or paramiko.SSHException("Unable to open channel.")


def refusal(e):
    if isinstance(e, paramiko.ChannelException):
        return {"ok": False, "code": e.code, "text": e.text}
    return {"ok": False, "error": str(e)}


def direct_data(host, port):
    m = Message()
    m.add_string(host)
    m.add_int(port)
    m.add_string("127.0.0.1")
    m.add_int(40000)
    return m.asbytes()


def recv_all(chan, limit=1 << 20):
    chan.settimeout(WAIT)
    data = b""
    while len(data) < limit:
        try:
            piece = chan.recv(65536)
        except socket.timeout:
            break
        if not piece:
            break
        data += piece
    return data


def step_direct(t, step):
    extra = binascii.unhexlify(step["raw"]) if "raw" in step else direct_data(step["host"], step["port"])
    try:
        chan = await_open(t, open_raw(t, "direct-tcpip", extra, window=step.get("window")))
    except Exception as e:  # noqa: BLE001 - every refusal is a result here
        return refusal(e)
    result = {"ok": True}
    if "http" in step:
        chan.sendall(("GET %s HTTP/1.0\r\nHost: mcp\r\n\r\n" % step["http"]).encode())
        reply = recv_all(chan)
        head, _, body = reply.partition(b"\r\n\r\n")
        result["status"] = head.split(b"\r\n", 1)[0].decode("latin-1")
        result["body"] = body.decode("latin-1")
    if "post" in step:
        total = step["post"]
        chan.settimeout(WAIT)
        chan.sendall(("POST /mcp HTTP/1.0\r\nHost: mcp\r\nContent-Length: %d\r\n\r\n" % total).encode())
        block = b"x" * 32768
        sent = 0
        while sent < total:
            piece = block[: min(len(block), total - sent)]
            chan.sendall(piece)
            sent += len(piece)
        reply = recv_all(chan)
        head, _, body = reply.partition(b"\r\n\r\n")
        result["status"] = head.split(b"\r\n", 1)[0].decode("latin-1")
        result["body"] = body.decode("latin-1")
    chan.close()
    return result


def step_open(t, step):
    try:
        chan = await_open(t, open_raw(t, step["kind"], b""))
    except Exception as e:  # noqa: BLE001
        return refusal(e)
    chan.close()
    return {"ok": True}


def request(chan, kind, arg):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(kind)
    m.add_boolean(True)
    if kind == "pty-req":
        m.add_string("xterm")
        for value in (80, 24, 0, 0):
            m.add_int(value)
        m.add_string(b"\x00")
    elif kind == "x11-req":
        m.add_boolean(False)
        m.add_string("MIT-MAGIC-COOKIE-1")
        m.add_string("00" * 16)
        m.add_int(0)
    elif kind == "env":
        m.add_string("NAME")
        m.add_string("value")
    elif kind == "window-change":
        for value in (80, 24, 0, 0):
            m.add_int(value)
    elif kind == "signal":
        m.add_string("TERM")
    elif kind == "raw":
        kind, hexdata = arg
        m = Message()
        m.add_byte(cMSG_CHANNEL_REQUEST)
        m.add_int(chan.remote_chanid)
        m.add_string(kind)
        m.add_boolean(True)
        m.add_bytes(binascii.unhexlify(hexdata))
    elif arg is not None:
        m.add_string(arg)
    chan._event_pending()
    chan.transport._send_user_message(m)
    if not chan.event.wait(WAIT):
        return None
    return bool(chan.event_ready)


def step_session(t, step):
    chan = t.open_session(timeout=WAIT)
    answers = []
    for entry in step["requests"]:
        kind = entry[0]
        arg = entry[1] if len(entry) > 1 else None
        answer = request(chan, kind, arg)
        time.sleep(0.05)
        answers.append({"request": kind if kind != "raw" else arg[0], "arg": arg, "answer": answer,
                        "open": not chan.closed and t.active})
    output = b""
    if chan.recv_ready():
        output = chan.recv(65536)
    chan.close()
    return {"answers": answers, "output": output.decode("latin-1")}


def step_global(t, step):
    name = step["name"]
    data = None
    if name in ("tcpip-forward", "cancel-tcpip-forward"):
        data = (step.get("address", "127.0.0.1"), step.get("port", 0))
    elif name.startswith("streamlocal-forward"):
        data = (step.get("address", "/tmp/x.sock"),)
    answer = t.global_request(name, data, wait=True)
    return {"ok": answer is not None, "alive": t.active}


class KeyChannel:
    def __init__(self, t, name):
        self.chan = t.open_session(timeout=WAIT)
        self.chan.invoke_subsystem(name)
        self.chan.settimeout(WAIT)

    def send(self, m):
        body = m.asbytes()
        self.chan.sendall(struct.pack(">I", len(body)) + body)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.chan.recv(n - len(data))
            if not piece:
                raise EOFError("the subsystem ended")
            data += piece
        return data

    def receive(self):
        (n,) = struct.unpack(">I", self.read_exact(4))
        return Message(self.read_exact(n))


def public_key_parts(line):
    fields = line.split()
    return fields[0], binascii.a2b_base64(fields[1])


def step_publickey(t, step):
    keys = KeyChannel(t, step.get("subsystem", "publickey"))
    results = []
    actions = step["actions"]
    # The node answers in RFC 4819's layout only after "version" has asked for it.
    if not actions or actions[0][0] != "version":
        actions = [["version"]] + actions
    for action in actions:
        name = action[0]
        m = Message()
        m.add_string(name)
        if name == "version":
            m.add_int(2)
            keys.send(m)
            reply = keys.receive()
            results.append({"action": name, "reply": reply.get_text(), "version": reply.get_int()})
            continue
        if name == "add":
            algorithm, blob = public_key_parts(action[1])
            m.add_string(algorithm)
            m.add_string(blob)
            m.add_boolean(False)
            m.add_int(0)
        elif name == "remove":
            algorithm, blob = public_key_parts(action[1])
            m.add_string(algorithm)
            m.add_string(blob)
        keys.send(m)
        listed = []
        while True:
            reply = keys.receive()
            kind = reply.get_text()
            if kind == "publickey":
                algorithm = reply.get_text()
                blob = reply.get_binary()
                listed.append(algorithm + " " + binascii.b2a_base64(blob, newline=False).decode())
                continue
            code = reply.get_int()
            results.append({"action": name, "status": code, "text": reply.get_text(), "keys": listed})
            break
    keys.chan.close()
    return {"results": results}


def step_flood(t, step):
    opened = [open_raw(t, "direct-tcpip", direct_data(step["host"], step["port"])) for _ in range(step["count"])]
    confirmed, refused, unanswered = 0, 0, 0
    deadline = time.time() + WAIT
    for chan, event, chanid in opened:
        if not event.wait(max(0.0, deadline - time.time())):
            unanswered += 1
            continue
        if t._channels.get(chanid) is not None:
            confirmed += 1
            chan.close()
        else:
            refused += 1
    t.get_exception()  # the refusals' saved exceptions are not this step's to report
    return {"confirmed": confirmed, "refused": refused, "unanswered": unanswered, "alive": t.active}


def step_overflow(t, step):
    try:
        chan = await_open(t, open_raw(t, "direct-tcpip", direct_data(step["host"], step["port"]),
                                      window=2 ** 32 - 1))
    except Exception as e:  # noqa: BLE001
        return refusal(e)
    m = Message()
    m.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
    m.add_int(chan.remote_chanid)
    m.add_int(2 ** 32 - 1)
    t._send_user_message(m)
    deadline = time.time() + WAIT
    while t.active and time.time() < deadline:
        time.sleep(0.05)
    return {"ok": True, "alive": t.active}


def step_hold(t, step):
    deadline = time.time() + step["seconds"]
    until = step.get("until")
    while t.active and time.time() < deadline and not (until and os.path.exists(until)):
        time.sleep(0.05)
    return {"alive": t.active}


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except (OSError, EOFError, paramiko.SSHException):
        pass
    try:
        sink.shutdown(1)
    except (OSError, EOFError, paramiko.SSHException):
        pass


def bridge(t, local, step):
    try:
        chan = await_open(t, open_raw(t, "direct-tcpip", direct_data(step["host"], step["port"])))
    except Exception:  # noqa: BLE001 - a refused open is the local client's closed connection
        local.close()
        return
    pumps = [threading.Thread(target=pump, args=(local, chan), daemon=True),
             threading.Thread(target=pump, args=(chan, local), daemon=True)]
    for thread in pumps:
        thread.start()
    for thread in pumps:
        thread.join()
    chan.close()
    local.close()


def step_forward(t, step):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(0.1)

    # The listener goes with the link, so a client of a dead link is refused rather than held.
    def serve():
        while t.active:
            try:
                local, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            local.settimeout(None)
            threading.Thread(target=bridge, args=(t, local, step), daemon=True).start()
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return {"ok": True, "port": listener.getsockname()[1]}


def step_stream(t, step):
    try:
        chan = await_open(t, open_raw(t, "direct-tcpip", direct_data(step["host"], step["port"]),
                                      window=step.get("window")))
    except Exception as e:  # noqa: BLE001
        return refusal(e)
    total = step["bytes"]
    received = []

    def drain():
        data = b""
        while True:
            try:
                piece = chan.recv(65536)
            except (OSError, EOFError, paramiko.SSHException):
                break
            if not piece:
                break
            data += piece
        received.append(data)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    started = time.time()
    deadline = started + step["seconds"] if "seconds" in step else None
    sent = 0
    error = None
    stalled = False
    chan.settimeout(120)
    try:
        chan.sendall(("POST /stream HTTP/1.0\r\nHost: mcp\r\nContent-Length: %d\r\n\r\n" % total).encode())
        block = b"x" * 65536
        while sent < total:
            if deadline is not None:
                left = deadline - time.time()
                if left <= 0:
                    stalled = True
                    break
                chan.settimeout(left)
            sent += chan.send(block[: min(len(block), total - sent)])
    except socket.timeout:
        stalled = True
    except Exception as e:  # noqa: BLE001 - the node may end the channel; reported
        error = "%s: %s" % (type(e).__name__, e)
    if stalled:
        chan.close()
    reader.join(120)
    reply = received[0] if received else b""
    chan.close()
    result = {"sent": sent, "seconds": round(time.time() - started, 1), "alive": t.active, "stalled": stalled,
              "status": reply.split(b"\r\n", 1)[0].decode("latin-1"),
              "body": reply.partition(b"\r\n\r\n")[2].decode("latin-1")}
    if error:
        result["error"] = error
    return result


def run_raw(sock, step):
    started = time.time()
    sock.sendall(b"SSH-2.0-StandIn_1.0\r\n")
    if step["op"] == "garbage":
        sock.sendall(binascii.unhexlify(step["hex"]))
    sock.settimeout(step.get("seconds", 60))
    closed = False
    try:
        while sock.recv(65536):
            pass
        closed = True
    except socket.timeout:
        pass
    except OSError:
        closed = True
    print("RESULT " + json.dumps({"op": step["op"], "closed": closed,
                                  "seconds": round(time.time() - started, 1)}), flush=True)


def run_steps(sock, steps):
    if steps and steps[0]["op"] in ("garbage", "stall"):
        run_raw(sock, steps[0])
        return
    t = paramiko.Transport(sock)
    t.start_client(timeout=WAIT)
    key = t.get_remote_server_key()
    print("RESULT " + json.dumps({"op": "hostkey", "key": key.get_name() + " " + key.get_base64(),
                                  "remoteVersion": t.remote_version}), flush=True)
    for step in steps:
        op = step["op"]
        try:
            if op == "auth":
                try:
                    t.auth_publickey(step["user"], load_key(step["key"]))
                    result = {"ok": t.is_authenticated()}
                except paramiko.AuthenticationException as e:
                    result = {"ok": False, "error": str(e)}
            elif op == "mutual":
                result = auth_mutual(t, step)
            elif op == "direct":
                result = step_direct(t, step)
            elif op == "open":
                result = step_open(t, step)
            elif op == "session":
                result = step_session(t, step)
            elif op == "global":
                result = step_global(t, step)
            elif op == "publickey":
                result = step_publickey(t, step)
            elif op == "flood":
                result = step_flood(t, step)
            elif op == "overflow":
                result = step_overflow(t, step)
            elif op == "hold":
                result = step_hold(t, step)
            elif op == "forward":
                result = step_forward(t, step)
            elif op == "stream":
                result = step_stream(t, step)
            elif op == "drop":
                if step.get("abrupt"):
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                print("RESULT " + json.dumps({"op": op, "ok": True}), flush=True)
                break
            elif op == "await_file":
                deadline = time.time() + 60
                while not os.path.exists(step["path"]) and time.time() < deadline:
                    time.sleep(0.02)
                result = {"found": os.path.exists(step["path"])}
            elif op == "alive":
                result = {"alive": t.active}
            else:
                result = {"error": "unknown step"}
        except Exception as e:  # noqa: BLE001 - reported, and the next step still runs
            result = {"error": "%s: %s" % (type(e).__name__, e)}
        result["op"] = op
        print("RESULT " + json.dumps(result), flush=True)
    t.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", required=True)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with open(args.steps) as f:
        steps = json.load(f)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(4)
    print("listening on 127.0.0.1:%d" % server.getsockname()[1], flush=True)
    server.settimeout(120)
    for index in range(args.connections):
        sock, _ = server.accept()
        print("CONNECTION %d" % index, flush=True)
        try:
            run_steps(sock, steps[index] if steps and isinstance(steps[0], list) else steps)
        except Exception as e:  # noqa: BLE001
            print("RESULT " + json.dumps({"op": "connection", "error": "%s: %s" % (type(e).__name__, e)}), flush=True)
        finally:
            sock.close()
    server.close()
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
