#!/usr/bin/python3
"""A stand-in Fernwick server for tests, on 127.0.0.1 and a free port.

Usage: /usr/bin/python3 fake_fernwick.py --dir DIR [--user-ca PATH] [--plain-http]

Makes in DIR a self-signed TLS certificate for 127.0.0.1 and localhost (DIR/server.pem, also the CA
file a client trusts) and, unless --user-ca names one, an Ed25519 SSH user CA (DIR/user_ca). Prints
one JSON line once listening:
  {"port": N, "url": "https://127.0.0.1:N", "caFile": "...", "userCaPublicKey": "..."}
and serves until its standard input closes or it gets SIGTERM.

Endpoints: POST /oauth2/device_authorization, POST /oauth2/token (device-code and refresh-token
grants, DPoP-bound), POST /api/v1/ssh/sign, DELETE /api/v1/devices/<id>,
POST /api/v1/connections/assess. Test control, loopback only and unauthenticated:
  POST /_control  {"deviceScript": {"<device code or *>": [{"status": 400, "body": {...}}
                                                           | {"success": true}, ...]},
                   "signReply": {"status": 200, "body": {...}, "headers": {...}} | null,
                   "refreshReply": {"status": 200, "body": {...}} | null,
                   "revokeStatus": 500 | null,
                   "tokenExpiresIn": N | null   (null leaves expires_in out of token replies),
                   "requireDpop": true | false  (false accepts requests without a valid proof),
                   "down": true | false          (true drops every other request unanswered),
                   "clearRequests": true}
  GET /_requests  the list of every other request so far:
                  {"method", "path", "headers", "body", "dpop": {"header", "claims"} | null,
                   "dpopValid"}

A device code's script is consumed one entry a poll; once it is used up the tokens are issued, after
which the code is spent (invalid_grant). The "*" script is copied for each code at its first poll.
A reply "body" that is a JSON string is sent as that raw text. signReply, refreshReply and
revokeStatus answer every such request at once, without looking at its token or proof. Access
tokens never expire here; revoking a device (204) ends its tokens.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from jwcrypto import jwk, jws

DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
IAT_WINDOW_SECONDS = 120
MAX_BODY = 1 << 20
MAX_CONTROL_BODY = 16 << 20  # room for an oversized reply to be set up


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_certificate(directory):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake-fernwick")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server-key.pem")
    with open(cert_path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return cert_path, key_path


def make_user_ca(directory):
    path = os.path.join(directory, "user_ca")
    subprocess.run(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fake-fernwick-user-ca", "-f", path],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    return path


class State:
    """Everything the server remembers; one lock guards all of it."""

    def __init__(self, directory, user_ca):
        self.lock = threading.Lock()
        self.directory = directory
        self.user_ca = user_ca
        self.requests = []
        self.seen_jti = set()
        self.device_codes = {}  # code -> {"thumbprint", "script", "spent"}
        self.scripts = {}  # code or "*" -> list of entries
        self.access_tokens = {}  # token -> {"thumbprint", "device"}
        self.refresh_tokens = {}  # token -> {"thumbprint", "device", "spent"}
        self.devices = set()  # issued device ids (the kid of the key that registered)
        self.revoked = set()
        self.sign_reply = None
        self.refresh_reply = None
        self.revoke_status = None
        self.token_expires_in = 3600
        self.require_dpop = True
        self.down = False


def decode_proof(proof):
    """The proof's header and claims without any check, or None when it is not a compact JWS."""
    parts = proof.split(".")
    if len(parts) != 3:
        return None
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
    except ValueError:
        return None
    if not isinstance(header, dict) or not isinstance(claims, dict):
        return None
    return {"header": header, "claims": claims}


def check_proof(state, proof, decoded, method, htu, access_token):
    """The thumbprint of the proof's key when the proof is valid for this request, else None.
    A valid proof's jti is remembered, so it is valid once only."""
    if proof is None or decoded is None:
        return None
    header, claims = decoded["header"], decoded["claims"]
    if header.get("typ") != "dpop+jwt" or header.get("alg") != "ES256":
        return None
    public = header.get("jwk")
    if not isinstance(public, dict) or "d" in public or public.get("kty") != "EC" or public.get("crv") != "P-256":
        return None
    try:
        key = jwk.JWK(**public)
        token = jws.JWS()
        token.deserialize(proof)
        token.verify(key, alg="ES256")
        thumbprint = key.thumbprint()
    except Exception:  # any parse or signature failure makes the proof invalid
        return None
    if claims.get("htm") != method or claims.get("htu") != htu:
        return None
    iat = claims.get("iat")
    if not isinstance(iat, (int, float)) or isinstance(iat, bool) or abs(time.time() - iat) > IAT_WINDOW_SECONDS:
        return None
    jti = claims.get("jti")
    if not isinstance(jti, str) or not jti:
        return None
    if access_token is not None:
        expected = b64url(hashlib.sha256(access_token.encode("ascii", "replace")).digest())
        if claims.get("ath") != expected:
            return None
    elif "ath" in claims:
        return None
    with state.lock:
        if jti in state.seen_jti:
            return None
        state.seen_jti.add(jti)
    return thumbprint


def key_id_of(decoded):
    if decoded is None:
        return None
    public = decoded["header"].get("jwk")
    kid = public.get("kid") if isinstance(public, dict) else None
    return kid if isinstance(kid, str) else decoded["header"].get("kid")


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "FakeFernwick/1"
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("fake_fernwick: " + (fmt % args) + "\n")

    @property
    def state(self):
        return self.server.state

    # -- plumbing -------------------------------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > (MAX_CONTROL_BODY if self.path.startswith("/_") else MAX_BODY):
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def send(self, status, body=None, headers=None):
        if isinstance(body, str):
            payload, content_type = body.encode("utf-8"), "text/plain; charset=utf-8"
        elif body is None:
            payload, content_type = b"", None
        else:
            payload, content_type = json.dumps(body).encode("utf-8"), "application/json"
        self.send_response(status)
        if content_type and status != 204:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        if status != 204:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status != 204 and payload:
            self.wfile.write(payload)

    def send_reply(self, reply):
        self.send(int(reply.get("status", 200)), reply.get("body"), reply.get("headers"))

    def request_url(self, path):
        scheme = "http" if self.server.plain_http else "https"
        host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_address[1]
        return scheme + "://" + host + path.split("?", 1)[0].split("#", 1)[0]

    def handle_any(self, method):
        try:
            body = self.read_body()
        except ValueError:
            self.send(413, {"error": "request_too_large"})
            return
        path = self.path
        if path.startswith("/_"):
            self.handle_control(method, path, body)
            return
        with self.state.lock:
            down = self.state.down
        if down:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        proof = self.headers.get("DPoP")
        decoded = decode_proof(proof) if proof else None
        authorization = self.headers.get("Authorization") or ""
        access_token = authorization[5:] if authorization.startswith("DPoP ") else None
        record = {
            "method": method,
            "path": path,
            "headers": dict(self.headers.items()),
            "body": body.decode("utf-8", "replace"),
            "dpop": decoded,
            "dpopValid": False,
        }
        thumbprint = check_proof(self.state, proof, decoded, method, self.request_url(path), access_token)
        record["dpopValid"] = thumbprint is not None
        with self.state.lock:
            self.state.requests.append(record)
        try:
            self.route(method, path.split("?", 1)[0], body, access_token, thumbprint, decoded)
        except (ValueError, KeyError, TypeError) as error:
            self.send(400, {"error": "invalid_request", "error_description": str(error)})

    def route(self, method, route, body, access_token, thumbprint, decoded):
        """Answers one request to the service's own endpoints (a subclass adds its own)."""
        if method == "POST" and route == "/oauth2/device_authorization":
            self.device_authorization(body)
        elif method == "POST" and route == "/oauth2/token":
            self.token(body, thumbprint, decoded)
        elif method == "POST" and route == "/api/v1/ssh/sign":
            self.sign(body, access_token, thumbprint)
        elif method == "DELETE" and route.startswith("/api/v1/devices/"):
            self.revoke(route[len("/api/v1/devices/"):], access_token, thumbprint)
        elif method == "POST" and route == "/api/v1/connections/assess":
            self.assess(access_token, thumbprint)
        else:
            self.send(404, {"error": "not_found"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_PUT(self):
        self.handle_any("PUT")

    # -- control ----------------------------------------------------------------------------------

    def handle_control(self, method, path, body):
        if not ipaddress.ip_address(self.client_address[0]).is_loopback:
            self.send(403, {"error": "forbidden"})
            return
        state = self.state
        if method == "GET" and path == "/_requests":
            with state.lock:
                self.send(200, list(state.requests))
            return
        if method != "POST" or path != "/_control":
            self.send(404, {"error": "not_found"})
            return
        try:
            control = json.loads(body or b"{}")
            if not isinstance(control, dict):
                raise ValueError("the control body must be a JSON object")
        except ValueError as error:
            self.send(400, {"error": str(error)})
            return
        with state.lock:
            if "deviceScript" in control:
                for code, entries in (control["deviceScript"] or {}).items():
                    if code != "*" and code in state.device_codes:
                        state.device_codes[code]["script"] = list(entries)
                    state.scripts[code] = list(entries)
            if "signReply" in control:
                state.sign_reply = control["signReply"]
            if "refreshReply" in control:
                state.refresh_reply = control["refreshReply"]
            if "revokeStatus" in control:
                state.revoke_status = control["revokeStatus"]
            if "tokenExpiresIn" in control:
                state.token_expires_in = control["tokenExpiresIn"]
            if "requireDpop" in control:
                state.require_dpop = bool(control["requireDpop"])
            if "down" in control:
                state.down = bool(control["down"])
            if control.get("clearRequests"):
                state.requests.clear()
        self.send(200, {"ok": True})

    # -- OAuth ------------------------------------------------------------------------------------

    def form(self, body):
        from urllib.parse import parse_qs

        fields = parse_qs(body.decode("utf-8"), keep_blank_values=True, strict_parsing=False)
        return {name: values[-1] for name, values in fields.items()}

    def device_authorization(self, body):
        fields = self.form(body)
        if not fields.get("client_id"):
            self.send(400, {"error": "invalid_client"})
            return
        device_code = secrets.token_urlsafe(32)
        user_code = "%04X-%04X" % (secrets.randbelow(1 << 16), secrets.randbelow(1 << 16))
        base = self.request_url("/")[:-1]
        with self.state.lock:
            self.state.device_codes[device_code] = {"thumbprint": None, "script": None, "spent": False}
            if device_code in self.state.scripts:
                self.state.device_codes[device_code]["script"] = list(self.state.scripts[device_code])
        self.send(
            200,
            {
                "device_code": device_code,
                "user_code": user_code,
                "verification_uri": base + "/device",
                "verification_uri_complete": base + "/device?user_code=" + user_code,
                "expires_in": 600,
                "interval": 5,
            },
        )

    def issue_tokens(self, thumbprint, device):
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        self.state.access_tokens[access] = {"thumbprint": thumbprint, "device": device}
        self.state.refresh_tokens[refresh] = {"thumbprint": thumbprint, "device": device, "spent": False}
        if device is not None:
            self.state.devices.add(device)
        reply = {"access_token": access, "token_type": "DPoP"}
        if self.state.token_expires_in is not None:
            reply["expires_in"] = self.state.token_expires_in
        reply["refresh_token"] = refresh
        return reply

    def token(self, body, thumbprint, decoded):
        fields = self.form(body)
        grant = fields.get("grant_type")
        state = self.state
        if thumbprint is None and state.require_dpop:
            self.send(400, {"error": "invalid_dpop_proof"})
            return
        if grant == DEVICE_CODE_GRANT:
            with state.lock:
                entry = state.device_codes.get(fields.get("device_code", ""))
                if entry is None or entry["spent"]:
                    reply = {"status": 400, "body": {"error": "invalid_grant"}}
                elif state.require_dpop and entry["thumbprint"] not in (None, thumbprint):
                    reply = {"status": 400, "body": {"error": "invalid_dpop_proof"}}
                else:
                    if entry["thumbprint"] is None:
                        entry["thumbprint"] = thumbprint
                    if entry["script"] is None:
                        entry["script"] = list(
                            state.scripts.get("*", [{"status": 400, "body": {"error": "authorization_pending"}}])
                        )
                    step = entry["script"].pop(0) if entry["script"] else {"success": True}
                    if step.get("success"):
                        entry["spent"] = True
                        reply = {"status": 200, "body": self.issue_tokens(thumbprint, key_id_of(decoded))}
                    else:
                        reply = step
            self.send_reply(reply)
        elif grant == "refresh_token":
            with state.lock:
                if state.refresh_reply is not None:
                    reply = state.refresh_reply
                else:
                    entry = state.refresh_tokens.get(fields.get("refresh_token", ""))
                    if entry is None or entry["spent"] or entry["device"] in state.revoked:
                        reply = {"status": 400, "body": {"error": "invalid_grant"}}
                    elif state.require_dpop and entry["thumbprint"] != thumbprint:
                        reply = {"status": 400, "body": {"error": "invalid_dpop_proof"}}
                    else:
                        entry["spent"] = True
                        reply = {"status": 200, "body": self.issue_tokens(entry["thumbprint"], entry["device"])}
            self.send_reply(reply)
        else:
            self.send(400, {"error": "unsupported_grant_type"})

    # -- resources --------------------------------------------------------------------------------

    def token_entry(self, access_token, thumbprint):
        """The access token's record when the token and its proof are valid, else None."""
        state = self.state
        with state.lock:
            entry = state.access_tokens.get(access_token or "")
            if entry is None or entry["device"] in state.revoked:
                return None
            if state.require_dpop and (thumbprint is None or entry["thumbprint"] != thumbprint):
                return None
            return entry

    def sign(self, body, access_token, thumbprint):
        with self.state.lock:
            override = self.state.sign_reply
        if override is not None:
            self.send_reply(override)
            return
        if self.token_entry(access_token, thumbprint) is None:
            self.send(401, {"error": "invalid_token"})
            return
        request = json.loads(body)
        public_key = request["public_key"]
        principal = request["principal"]
        if not isinstance(public_key, str) or not isinstance(principal, str) or not principal or "," in principal:
            self.send(400, {"error": "invalid_request"})
            return
        with tempfile.TemporaryDirectory(dir=self.state.directory) as work:
            key_path = os.path.join(work, "key.pub")
            with open(key_path, "w") as out:
                out.write(public_key.strip() + "\n")
            result = subprocess.run(
                ["ssh-keygen", "-q", "-s", self.state.user_ca, "-I", "fernwick-test", "-n", principal,
                 "-V", "-5m:+5m", key_path],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            if result.returncode != 0:
                self.send(400, {"error": "invalid_public_key"})
                return
            with open(os.path.join(work, "key-cert.pub")) as cert:
                # The type and blob only: the comment ssh-keygen adds is our temporary path.
                certificate = " ".join(cert.read().split()[:2])
        self.send(200, {"certificate": certificate})

    def revoke(self, device_id, access_token, thumbprint):
        from urllib.parse import unquote

        with self.state.lock:
            override = self.state.revoke_status
        if override is not None:
            self.send(int(override))
            return
        if self.token_entry(access_token, thumbprint) is None:
            self.send(401, {"error": "invalid_token"})
            return
        device = unquote(device_id)
        with self.state.lock:
            known = device in self.state.devices
            if known:
                self.state.devices.discard(device)
                self.state.revoked.add(device)
        self.send(204 if known else 404, None if known else {"error": "not_found"})

    def assess(self, access_token, thumbprint):
        if self.token_entry(access_token, thumbprint) is None:
            self.send(401, {"error": "invalid_token"})
            return
        self.send(200, {"decision": "allow"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, context, handler=Handler):
        self.state = state
        self.context = context
        self.plain_http = context is None
        super().__init__(("127.0.0.1", 0), handler)

    def get_request(self):
        connection, address = self.socket.accept()
        connection.settimeout(30)
        if self.context is not None:
            # The handshake runs on the request's own thread, so a stalled client blocks nobody.
            connection = self.context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError) as error:
                sys.stderr.write("fake_fernwick: TLS handshake failed: %s\n" % error)
                return
        super().finish_request(request, client_address)


def main(state_class=State, handler=Handler):
    # Descriptors the starting program left open (the write end of our standard input among them)
    # would keep that input from ever ending.
    os.closerange(3, 1 << 16)
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user-ca")
    parser.add_argument("--plain-http", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    cert_path, key_path = make_certificate(args.dir)
    user_ca = args.user_ca or make_user_ca(args.dir)

    state = state_class(args.dir, user_ca)
    context = None
    if not args.plain_http:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
    server = Server(state, context, handler)
    port = server.server_address[1]
    scheme = "http" if args.plain_http else "https"
    print(
        json.dumps(
            {
                "port": port,
                "url": "%s://127.0.0.1:%d" % (scheme, port),
                "caFile": cert_path,
                "userCaPublicKey": user_ca + ".pub",
            }
        ),
        flush=True,
    )

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        # The test program holds our standard input; its end (even a crash) ends us.
        while sys.stdin.buffer.read(4096):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
