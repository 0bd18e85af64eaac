#!/usr/bin/python3
"""A stand-in for the callback server: listens on 127.0.0.1, accepts the node's outbound TCP
connections one after another and plays the SSH client on each (the node is the SSH server).

Events go to standard output, one a line, "<event> n=<connection number> key=value ...":
  listening port=P
  accepted n=N
  remote_version n=N version=SSH-2.0-...
  node_verified n=N ok=1|0          (mutual-key: the node's signature over our challenge)
  authenticated n=N method=M
  auth_failed n=N error=...
  global_request n=N name=NAME want_reply=0|1 data=HEX [memo=TEXT]
  closed n=N by=node|peer
  error n=N error=...
Commands on standard input, one a line: "drop" closes the current connection; end of input
ends the script.

Modes (--mode):
  mutual      mutual-key authentication with --key, checking the node's answer with --node-key
  mutual-bad  the same, but answers the node's challenge with a signature of another key
  publickey   "publickey" authentication with --key
  none        key exchange only, no authentication
  stall       accepts the TCP connection and never sends a byte
  ident-only  sends an identification line and nothing after it
  garbage     sends an identification line, then bytes that are no SSH packet
  blackhole   listens but never accepts, its backlog filled, so a connect to it hangs
  relay       plays no SSH itself: each node connection is joined, byte for byte, to the next
              connection accepted on a second port (printed as "relay port=P"), where a test's
              own SSH client plays the callback server
After authentication, each --try (session, direct-tcpip:HOST:PORT, tcpip-forward:PORT) is asked
for in order and reported as "try n=N what=W ok=0|1 [error=...]".
After authentication (--after-auth): "hold" keeps the connection until "drop" or the node closes
it; "close" waits for the memo request (up to 5 s) and closes.
"""
import argparse
import base64
import os
import socket
import struct
import sys
import threading
import time

import paramiko
from paramiko.auth_handler import AuthHandler
from paramiko.common import MSG_GLOBAL_REQUEST, MSG_SERVICE_ACCEPT, cMSG_USERAUTH_REQUEST
from paramiko.message import Message
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

VENDOR_DOMAIN = "tolvane.com"
MUTUAL_KEY_METHOD = "mutual-key-auth@" + VENDOR_DOMAIN
MSG_USERAUTH_SIGNED_CHALLENGE = 60

_out_lock = threading.Lock()


def emit(event, n=None, **fields):
    parts = [event]
    if n is not None:
        parts.append("n=%d" % n)
    for key, value in fields.items():
        if isinstance(value, bool):
            value = int(value)
        parts.append("%s=%s" % (key, str(value).replace("\n", "\\n").replace("\r", "\\r")))
    with _out_lock:
        sys.stdout.write(" ".join(parts) + "\n")
        sys.stdout.flush()


def ssh_string(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def signed_data(challenge, username, session_id):
    return ssh_string(challenge) + ssh_string(username) + ssh_string(session_id)


def read_ed25519_public_line(path):
    """The raw 32 bytes of an OpenSSH "ssh-ed25519 AAAA... comment" line."""
    with open(path, encoding="ascii") as f:
        fields = f.read().split()
    blob = base64.b64decode(fields[1])
    name_len = struct.unpack(">I", blob[:4])[0]
    if blob[4:4 + name_len] != b"ssh-ed25519":
        raise ValueError("the node key is not ssh-ed25519")
    key_len = struct.unpack(">I", blob[4 + name_len:8 + name_len])[0]
    return blob[8 + name_len:8 + name_len + key_len]


class MutualKeyAuthHandler(AuthHandler):
    """The client side of the mutual-key method on top of paramiko's user-authentication flow."""

    def __init__(self, transport, n, node_key, sign_key):
        super().__init__(transport)
        self.n = n
        self.node_key = node_key
        self.sign_key = sign_key
        self.challenge = os.urandom(32)

    def auth_mutual(self, username, event):
        self.transport.lock.acquire()
        try:
            self.auth_event = event
            self.auth_method = MUTUAL_KEY_METHOD
            self.username = username
            self._request_auth()
        finally:
            self.transport.lock.release()

    def _parse_service_accept(self, m):
        if self.auth_method != MUTUAL_KEY_METHOD:
            return AuthHandler._parse_service_accept(self, m)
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
        ok = True
        if self.node_key is not None:
            try:
                self.node_key.verify(node_signature, signed_data(self.challenge, self.username, session_id))
            except InvalidSignature:
                ok = False
        emit("node_verified", self.n, ok=ok)
        if not ok:
            self.transport.close()
            return
        # paramiko signs in the SSH-wrapped form (algorithm name, then the signature), which the
        # node accepts for ed25519.
        signature = self.sign_key.sign_ssh_data(signed_data(node_challenge, self.username, session_id))
        answer = Message()
        answer.add_byte(bytes([MSG_USERAUTH_SIGNED_CHALLENGE]))
        answer.add_string(signature.asbytes())
        self.transport._send_message(answer)

    # The base's table holds the base's functions, so ours must be filed in a table of our own.
    _client_handler_table = dict(AuthHandler._client_handler_table)
    _client_handler_table[MSG_SERVICE_ACCEPT] = _parse_service_accept
    _client_handler_table[MSG_USERAUTH_SIGNED_CHALLENGE] = _parse_signed_challenge


class RecordingTransport(paramiko.Transport):
    """Records the global requests the node sends; paramiko's client refuses them all."""

    def _record_global_request(self, m):
        kind = m.get_text()
        want_reply = m.get_boolean()
        data = m.get_remainder()
        fields = {"name": kind, "want_reply": want_reply, "data": data.hex()}
        if kind == "memo@" + VENDOR_DOMAIN:
            memo = Message(data).get_string()
            fields["memo"] = memo.decode("utf-8", "replace")
        emit("global_request", self.peer_n, **fields)
        if kind == "memo@" + VENDOR_DOMAIN:
            self.memo_seen.set()
        m.rewind()
        paramiko.Transport._parse_global_request(self, m)

    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_GLOBAL_REQUEST] = _record_global_request


class Peer:
    def __init__(self, args):
        self.args = args
        self.current = None  # the socket or transport of the connection being served
        self.current_lock = threading.Lock()
        self.dropped = threading.Event()
        self.ended = threading.Event()
        self.key = None
        if args.key:
            self.key = paramiko.Ed25519Key.from_private_key_file(args.key)
        self.node_key = None
        if args.node_key:
            self.node_key = Ed25519PublicKey.from_public_bytes(read_ed25519_public_line(args.node_key))

    def drop(self):
        self.dropped.set()
        with self.current_lock:
            current = self.current
        if current is not None:
            try:
                current.close()
            except Exception:
                pass

    def serve(self, n, sock):
        mode = self.args.mode
        if mode == "relay":
            return self.serve_relay(n, sock)
        if mode in ("stall", "ident-only", "garbage"):
            return self.serve_raw(n, sock, mode)
        transport = RecordingTransport(sock)
        transport.peer_n = n
        transport.memo_seen = threading.Event()
        with self.current_lock:
            self.current = transport
        try:
            transport.start_client(timeout=self.args.timeout)
            emit("remote_version", n, version=transport.remote_version)
            if mode != "none":
                method = self.authenticate(n, transport)
                emit("authenticated", n, method=method)
                for what in self.args.tries:
                    self.attempt(n, transport, what)
                if self.args.after_auth == "close":
                    transport.memo_seen.wait(5)
                    transport.close()
                    emit("closed", n, by="peer")
                    return
            while transport.is_active() and not self.dropped.is_set() and not self.ended.is_set():
                time.sleep(0.02)
            emit("closed", n, by="peer" if (self.dropped.is_set() or self.ended.is_set()) else "node")
        except paramiko.AuthenticationException as e:
            emit("auth_failed", n, error=str(e) or type(e).__name__)
            self.wait_for_node_close(n, transport)
        except Exception as e:
            emit("error", n, error=str(e) or type(e).__name__)
            self.wait_for_node_close(n, transport)
        finally:
            transport.close()

    def attempt(self, n, transport, what):
        kind, _, rest = what.partition(":")
        try:
            if kind == "session":
                transport.open_session(timeout=10).close()
            elif kind == "direct-tcpip":
                host, _, port = rest.rpartition(":")
                transport.open_channel("direct-tcpip", (host, int(port)), ("127.0.0.1", 0), timeout=10).close()
            elif kind == "tcpip-forward":
                if transport.global_request("tcpip-forward", ("127.0.0.1", int(rest)), wait=True) is None:
                    raise paramiko.SSHException("tcpip-forward refused")
            else:
                raise ValueError("unknown --try " + what)
            emit("try", n, what=what, ok=True)
        except Exception as e:
            emit("try", n, what=what, ok=False, error=str(e) or type(e).__name__)

    def wait_for_node_close(self, n, transport):
        while transport.is_active() and not self.dropped.is_set() and not self.ended.is_set():
            time.sleep(0.02)
        emit("closed", n, by="peer" if (self.dropped.is_set() or self.ended.is_set()) else "node")

    def authenticate(self, n, transport):
        mode = self.args.mode
        if mode == "publickey":
            transport.auth_publickey(self.args.username, self.key)
            return "publickey"
        sign_key = self.key
        if mode == "mutual-bad":
            sign_key = paramiko.Ed25519Key.from_private_key_file(self.args.wrong_key)
        handler = MutualKeyAuthHandler(transport, n, self.node_key, sign_key)
        transport.auth_handler = handler
        event = threading.Event()
        handler.auth_mutual(self.args.username, event)
        handler.wait_for_response(event)
        return MUTUAL_KEY_METHOD

    def serve_raw(self, n, sock, mode):
        with self.current_lock:
            self.current = sock
        try:
            if mode in ("ident-only", "garbage"):
                sock.sendall(b"SSH-2.0-HostilePeer\r\n")
            if mode == "garbage":
                # A packet length far beyond any limit, then noise.
                sock.sendall(b"\xff\xff\xff\xf0" + os.urandom(64))
            sock.settimeout(0.05)
            while not self.dropped.is_set() and not self.ended.is_set():
                try:
                    if not sock.recv(4096):
                        emit("closed", n, by="node")
                        return
                except socket.timeout:
                    continue
                except OSError:
                    emit("closed", n, by="node")
                    return
            emit("closed", n, by="peer")
        finally:
            sock.close()

    def serve_relay(self, n, node):
        other = None
        while other is None and not self.dropped.is_set() and not self.ended.is_set():
            try:
                other, _ = self.relay_listener.accept()
            except socket.timeout:
                continue
        if other is None:
            node.close()
            emit("closed", n, by="peer")
            return
        other.settimeout(None)
        emit("relayed", n)
        with self.current_lock:
            self.current = node
        closed_by = {}

        def pump(source, sink, name):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            closed_by.setdefault("by", name)
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threads = [threading.Thread(target=pump, args=(node, other, "node"), daemon=True),
                   threading.Thread(target=pump, args=(other, node, "peer"), daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        node.close()
        other.close()
        emit("closed", n, by="peer" if self.dropped.is_set() else closed_by.get("by", "node"))

    @staticmethod
    def listen(port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        listener.settimeout(0.05)
        return listener

    def blackhole(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(0)
        port = listener.getsockname()[1]
        # With the accept queue full, the kernel drops further connection requests unanswered.
        fillers = []
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(filler)
        emit("listening", port=port)
        self.ended.wait()
        for s in fillers + [listener]:
            s.close()
        emit("done")

    def run(self):
        if self.args.mode == "blackhole":
            return self.blackhole()
        listener = self.listen(self.args.port)
        emit("listening", port=listener.getsockname()[1])
        if self.args.mode == "relay":
            self.relay_listener = self.listen(0)
            emit("relay", port=self.relay_listener.getsockname()[1])
        n = 0
        while not self.ended.is_set() and (self.args.connections == 0 or n < self.args.connections):
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            n += 1
            self.dropped.clear()
            sock.settimeout(None)
            emit("accepted", n)
            self.serve(n, sock)
            with self.current_lock:
                self.current = None
        listener.close()
        emit("done")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", default="mutual",
                        choices=["mutual", "mutual-bad", "publickey", "none", "stall", "ident-only", "garbage", "blackhole", "relay"])
    parser.add_argument("--try", dest="tries", action="append", default=[],
                        help="after authentication: session, direct-tcpip:HOST:PORT or tcpip-forward:PORT")
    parser.add_argument("--username", default="node")
    parser.add_argument("--key", help="our private key (OpenSSH format, ed25519)")
    parser.add_argument("--wrong-key", help="the key mutual-bad signs with")
    parser.add_argument("--node-key", help="the node's public key line (ed25519), to check its signature")
    parser.add_argument("--after-auth", default="hold", choices=["hold", "close"])
    parser.add_argument("--connections", type=int, default=0, help="serve this many, then end; 0: until stdin ends")
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds for the key exchange")
    args = parser.parse_args()

    peer = Peer(args)

    def commands():
        for line in sys.stdin:
            if line.strip() == "drop":
                peer.drop()
        peer.ended.set()
        peer.drop()

    threading.Thread(target=commands, daemon=True).start()
    peer.run()


if __name__ == "__main__":
    main()
