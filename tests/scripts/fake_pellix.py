#!/usr/bin/python3
"""A stand-in Pellix service for tests, on 127.0.0.1 and a free port: its OpenID Connect provider
and its management API.

Usage: /usr/bin/python3 fake_pellix.py --dir DIR [--plain-http] [--user-ca IGNORED]

Makes in DIR a self-signed TLS certificate for 127.0.0.1 and localhost (DIR/server.pem, also the CA
file a client trusts), an RSA signing key and an Ed25519 cloud key. Prints one JSON line once
listening:
  {"port": N, "url": "https://127.0.0.1:N", "caFile": "...", "userCaPublicKey": ""}
and serves until its standard input closes or it gets SIGTERM.

OpenID Connect provider:
  GET  /.well-known/openid-configuration   issuer (the url unless set), authorization_endpoint,
                                           token_endpoint, jwks_uri
  POST /oauth2/register                    RFC 7591: JSON body checked (redirect_uris,
                                           client_secret_basic, the code and refresh grants);
                                           201 with client_id and client_secret
  GET  /oauth2/authorize                   the browser's step: client, redirect_uri, response_type
                                           code, state, nonce and code_challenge with method S256
                                           are required; 302 to redirect_uri?code=..&state=..
                                           (or ?error=..&state=.. when "authorizeError" is set)
  POST /oauth2/token                       Basic client authentication; authorization_code (code
                                           once, redirect_uri and the PKCE verifier checked) and
                                           refresh_token (rotated unless "rotateRefresh" is false)
  GET  /oauth2/jwks                        {"keys": [...]}: the current signing key, plus the
                                           previous one when "jwksKeys" is "both"
Management API (Bearer access token required, 401 otherwise):
  GET  /api/v1/workspaces
  POST /api/v1/workspaces/<W>/nodes | /nodes/recover
  POST /api/v1/workspaces/<W>/services | /services/recover
  A create whose id exists answers 409; a recover returns the existing object or creates it. The
  node's answer carries "callbackHost", "callbackPort" and "cloudPublicKey", the service's
  "remoteMcpBearerCredential".

Test control, loopback only and unauthenticated:
  POST /_control with any of
    "issuer": text                  the issuer of discovery and of ID tokens
    "discovery": {...}              members merged into the discovery document (null removes)
    "authorizeError": text | null   the authorisation step redirects with this error
    "tokenExpiresIn": N | null      expires_in of token replies (null leaves it out; default 3600)
    "refreshOmitsRefreshToken": b   refresh replies carry no refresh_token
    "rotateRefresh": b              a refresh spends the old refresh token (default true)
    "idTokenClaims": {...}          merged into ID token claims (null removes a claim); the
                                    special values "$now+N" and "$now-N" are epoch seconds,
                                    "$client" (also in a list) the client id
    "codeOmitsRefreshToken": b      code exchanges answer without a refresh_token
    "idTokenHeader": {...}          merged into the ID token header (null removes, e.g. "kid")
    "idTokenSigning": "rs256" | "hs256" | "none" | "otherKey"
    "omitIdToken": b
    "rotateSigningKey": true        a new current key; the old one becomes the previous key
    "jwksKeys": "current" | "previous" | "both"
    "workspaces": [...]             the workspace list (default one manageable workspace "ws-1")
    "callbackHost", "callbackPort", "cloudPublicKey", "remoteMcpBearerCredential"
    "nodeIdOverride", "serviceIdOverride": text | null   ids the answers carry instead
    "omitNodeMembers", "omitServiceMembers": [names]     members left out of the answers
    "expireAccessTokens": true      every access token issued so far answers 401
    "replies": {"METHOD /path": [reply, ...]}   queued, one per request to that path (path
                                    without query, as received), before normal handling
    "clearRequests": true
  A reply is {"status": N, "body": {...} | "raw text", "headers": {...}, "delayMs": N,
  "bodySize": N}: bodySize pads a JSON body to exactly N bytes; delayMs waits before answering
  (a stall), "close": true drops the connection without an answer.
  GET /_requests  every other request so far: {"method", "path", "query", "headers", "body"}
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from jwcrypto import jwk, jws

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_fernwick  # noqa: E402

MAX_BODY = 1 << 20
MAX_CONTROL_BODY = 16 << 20


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def new_rsa_key():
    return jwk.JWK.generate(kty="RSA", size=2048, kid="k-" + secrets.token_hex(4))


def cloud_public_key():
    key = ed25519.Ed25519PrivateKey.generate()
    return key.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH).decode()


class State:
    """Everything the server remembers; one lock guards all of it."""

    def __init__(self, directory, user_ca=None):
        self.lock = threading.Lock()
        self.directory = directory
        self.requests = []
        self.url = None
        self.issuer = None
        self.discovery = {}
        self.clients = {}  # client_id -> {"secret", "redirect_uris"}
        self.codes = {}  # code -> {"client", "redirect_uri", "challenge", "nonce", "spent"}
        self.access_tokens = {}  # token -> {"client", "valid"}
        self.refresh_tokens = {}  # token -> {"client", "spent"}
        self.signing_key = new_rsa_key()
        self.previous_key = None
        self.other_key = new_rsa_key()
        self.jwks_keys = "current"
        self.authorize_error = None
        self.token_expires_in = 3600
        self.refresh_omits_refresh_token = False
        self.code_omits_refresh_token = False
        self.rotate_refresh = True
        self.id_token_claims = {}
        self.id_token_header = {}
        self.id_token_signing = "rs256"
        self.omit_id_token = False
        self.workspaces = [{"id": "ws-1", "name": "Workspace One", "role": "owner", "canManage": True}]
        self.callback_host = "127.0.0.1"
        self.callback_port = 2222
        self.cloud_public_key = cloud_public_key()
        self.remote_credential = "remote-" + secrets.token_urlsafe(24)
        self.node_id_override = None
        self.service_id_override = None
        self.omit_node_members = []
        self.omit_service_members = []
        self.nodes = {}  # (workspace, node id) -> node object
        self.services = {}  # (workspace, service id) -> service object
        self.replies = {}


def expand_now(value):
    if isinstance(value, str) and value.startswith("$now"):
        return int(time.time()) + int(value[4:] or "0")
    return value


def merge(target, changes):
    for name, value in changes.items():
        if value is None:
            target.pop(name, None)
        else:
            target[name] = expand_now(value)
    return target


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("fake_pellix: %s\n" % (fmt % args))

    @property
    def state(self):
        return self.server.state

    # -- plumbing ---------------------------------------------------------------------------------

    def read_body(self, limit=MAX_BODY):
        length = int(self.headers.get("Content-Length") or 0)
        if length > limit:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def send(self, status, body=None, headers=None):
        if body is None:
            data = b""
        elif isinstance(body, (bytes, bytearray)):
            data = bytes(body)
        elif isinstance(body, str):
            data = body.encode("utf-8")
        else:
            data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        extra = dict(headers or {})
        if data and not any(name.lower() == "content-type" for name in extra):
            self.send_header("Content-Type", "application/json")
        for name, value in extra.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def send_reply(self, reply):
        delay = reply.get("delayMs")
        if delay:
            time.sleep(delay / 1000.0)
        if reply.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        body = reply.get("body")
        size = reply.get("bodySize")
        if size is not None:
            prefix, suffix = '{"pad":"', '"}'
            body = prefix + "x" * (int(size) - len(prefix) - len(suffix)) + suffix
        self.send(int(reply.get("status", 200)), body, reply.get("headers"))

    def record(self, body):
        parsed = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": {name: value for name, value in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with self.state.lock:
            self.state.requests.append(entry)
        return parsed

    def scripted(self, path):
        key = "%s %s" % (self.command, path)
        with self.state.lock:
            queue = self.state.replies.get(key)
            if queue:
                return queue.pop(0)
        return None

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        parsed_path = urllib.parse.urlsplit(self.path).path
        if parsed_path == "/_control" and self.command == "POST":
            self.control(json.loads(self.read_body(MAX_CONTROL_BODY) or b"{}"))
            return
        if parsed_path == "/_requests" and self.command == "GET":
            with self.state.lock:
                self.send(200, list(self.state.requests))
            return
        try:
            body = self.read_body()
        except ValueError:
            self.send(413, {"error": "too_large"})
            return
        parsed = self.record(body)
        reply = self.scripted(parsed.path)
        if reply is not None:
            self.send_reply(reply)
            return
        route = (self.command, parsed.path)
        try:
            if route == ("GET", "/.well-known/openid-configuration"):
                self.discovery_document()
            elif route == ("POST", "/oauth2/register"):
                self.register(body)
            elif route == ("GET", "/oauth2/authorize"):
                self.authorize(urllib.parse.parse_qs(parsed.query, keep_blank_values=True))
            elif route == ("POST", "/oauth2/token"):
                self.token(body)
            elif route == ("GET", "/oauth2/jwks"):
                self.jwks()
            elif parsed.path.startswith("/api/v1/"):
                self.management(parsed.path, body)
            else:
                self.send(404, {"error": "not_found"})
        except (ValueError, KeyError, TypeError) as error:
            sys.stderr.write("fake_pellix: bad request: %r\n" % (error,))
            self.send(400, {"error": "invalid_request"})

    def control(self, settings):
        state = self.state
        with state.lock:
            for name, value in settings.items():
                if name == "issuer":
                    state.issuer = value
                elif name == "discovery":
                    state.discovery.update(value)
                elif name == "authorizeError":
                    state.authorize_error = value
                elif name == "tokenExpiresIn":
                    state.token_expires_in = value
                elif name == "refreshOmitsRefreshToken":
                    state.refresh_omits_refresh_token = bool(value)
                elif name == "codeOmitsRefreshToken":
                    state.code_omits_refresh_token = bool(value)
                elif name == "rotateRefresh":
                    state.rotate_refresh = bool(value)
                elif name == "idTokenClaims":
                    state.id_token_claims = dict(value or {})
                elif name == "idTokenHeader":
                    state.id_token_header = dict(value or {})
                elif name == "idTokenSigning":
                    state.id_token_signing = value
                elif name == "omitIdToken":
                    state.omit_id_token = bool(value)
                elif name == "rotateSigningKey":
                    if value:
                        state.previous_key = state.signing_key
                        state.signing_key = new_rsa_key()
                elif name == "jwksKeys":
                    state.jwks_keys = value
                elif name == "workspaces":
                    state.workspaces = value
                elif name == "callbackHost":
                    state.callback_host = value
                elif name == "callbackPort":
                    state.callback_port = value
                elif name == "cloudPublicKey":
                    state.cloud_public_key = value
                elif name == "remoteMcpBearerCredential":
                    state.remote_credential = value
                elif name == "nodeIdOverride":
                    state.node_id_override = value
                elif name == "serviceIdOverride":
                    state.service_id_override = value
                elif name == "omitNodeMembers":
                    state.omit_node_members = list(value or [])
                elif name == "omitServiceMembers":
                    state.omit_service_members = list(value or [])
                elif name == "expireAccessTokens":
                    if value:
                        for entry in state.access_tokens.values():
                            entry["valid"] = False
                elif name == "replies":
                    for key, queue in value.items():
                        state.replies.setdefault(key, []).extend(queue)
                elif name == "clearRequests":
                    if value:
                        state.requests = []
                else:
                    self.send(400, {"error": "unknown control " + name})
                    return
        self.send(200, {"ok": True})

    # -- OpenID Connect provider ------------------------------------------------------------------

    def issuer(self):
        with self.state.lock:
            return self.state.issuer or self.state.url

    def discovery_document(self):
        base = self.state.url
        document = {
            "issuer": self.issuer(),
            "authorization_endpoint": base + "/oauth2/authorize",
            "token_endpoint": base + "/oauth2/token",
            "jwks_uri": base + "/oauth2/jwks",
            "registration_endpoint": base + "/oauth2/register",
            "response_types_supported": ["code"],
            "code_challenge_methods_supported": ["S256"],
            "id_token_signing_alg_values_supported": ["RS256"],
        }
        with self.state.lock:
            merge(document, self.state.discovery)
        self.send(200, document)

    def register(self, body):
        if "application/json" not in (self.headers.get("Content-Type") or ""):
            self.send(400, {"error": "invalid_client_metadata"})
            return
        request = json.loads(body)
        uris = request.get("redirect_uris")
        if (
            not isinstance(uris, list)
            or not uris
            or request.get("token_endpoint_auth_method") != "client_secret_basic"
            or sorted(request.get("grant_types", [])) != ["authorization_code", "refresh_token"]
            or request.get("response_types") != ["code"]
        ):
            self.send(400, {"error": "invalid_client_metadata"})
            return
        client_id = "client-" + secrets.token_hex(8)
        secret = "secret-" + secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.clients[client_id] = {"secret": secret, "redirect_uris": list(uris)}
        self.send(201, {"client_id": client_id, "client_secret": secret, "redirect_uris": uris,
                        "client_name": request.get("client_name"), "scope": request.get("scope")})

    def authorize(self, query):
        def one(name):
            values = query.get(name)
            return values[0] if values and len(values) == 1 else None

        client_id, redirect_uri = one("client_id"), one("redirect_uri")
        with self.state.lock:
            client = self.state.clients.get(client_id or "")
            error = self.state.authorize_error
        if client is None or redirect_uri not in client["redirect_uris"]:
            self.send(400, {"error": "invalid_client"})
            return
        state_value = one("state")
        params = {}
        if error:
            params = {"error": error}
        elif (
            one("response_type") != "code"
            or one("code_challenge_method") != "S256"
            or not one("code_challenge")
            or not one("nonce")
            or not state_value
            or "openid" not in (one("scope") or "").split(" ")
        ):
            params = {"error": "invalid_request"}
        else:
            code = "code-" + secrets.token_urlsafe(16)
            with self.state.lock:
                self.state.codes[code] = {
                    "client": client_id,
                    "redirect_uri": redirect_uri,
                    "challenge": one("code_challenge"),
                    "nonce": one("nonce"),
                    "spent": False,
                }
            params = {"code": code}
        if state_value is not None:
            params["state"] = state_value
        self.send(302, None, {"Location": redirect_uri + "?" + urllib.parse.urlencode(params)})

    def client_from_basic(self):
        header = self.headers.get("Authorization") or ""
        if not header.startswith("Basic "):
            return None
        try:
            decoded = base64.b64decode(header[6:], validate=True).decode("utf-8")
        except ValueError:
            return None
        client_id, _, secret = decoded.partition(":")
        with self.state.lock:
            client = self.state.clients.get(client_id)
        if client is None or not secrets.compare_digest(client["secret"], secret):
            return None
        return client_id

    def id_token(self, client_id, nonce):
        state = self.state
        now = int(time.time())
        with state.lock:
            claims = {"iss": state.issuer or state.url, "sub": "operator-1", "aud": client_id, "nonce": nonce,
                      "iat": now, "exp": now + 300}
            merge(claims, state.id_token_claims)
            for name, value in list(claims.items()):
                if value == "$client":
                    claims[name] = client_id
                elif isinstance(value, list):
                    claims[name] = [client_id if item == "$client" else item for item in value]
            signing = state.id_token_signing
            key = state.other_key if signing == "otherKey" else state.signing_key
            header = {"alg": "RS256", "kid": key.key_id, "typ": "JWT"}
            merge(header, state.id_token_header)
        payload = json.dumps(claims)
        if signing == "none":
            header["alg"] = "none"
            return b64url(json.dumps(header).encode()) + "." + b64url(payload.encode()) + "."
        if signing == "hs256":
            header["alg"] = "HS256"
            key = jwk.JWK.generate(kty="oct", size=256)
        token = jws.JWS(payload.encode())
        token.add_signature(key, alg=header["alg"], protected=json.dumps(header))
        return token.serialize(compact=True)

    def token_reply(self, client_id, nonce, refresh_token):
        state = self.state
        access = "access-" + secrets.token_urlsafe(24)
        with state.lock:
            state.access_tokens[access] = {"client": client_id, "valid": True}
            expires_in = state.token_expires_in
        reply = {"access_token": access, "token_type": "Bearer"}
        if expires_in is not None:
            reply["expires_in"] = expires_in
        if refresh_token is not None:
            reply["refresh_token"] = refresh_token
        if nonce is not None:
            with state.lock:
                omit = state.omit_id_token
            if not omit:
                reply["id_token"] = self.id_token(client_id, nonce)
        return reply

    def new_refresh_token(self, client_id):
        token = "refresh-" + secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.refresh_tokens[token] = {"client": client_id, "spent": False}
        return token

    def token(self, body):
        client_id = self.client_from_basic()
        if client_id is None:
            self.send(401, {"error": "invalid_client"})
            return
        if "application/x-www-form-urlencoded" not in (self.headers.get("Content-Type") or ""):
            self.send(400, {"error": "invalid_request"})
            return
        fields = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
        grant = fields.get("grant_type")
        state = self.state
        if grant == "authorization_code":
            with state.lock:
                entry = state.codes.get(fields.get("code", ""))
                valid = (
                    entry is not None
                    and not entry["spent"]
                    and entry["client"] == client_id
                    and entry["redirect_uri"] == fields.get("redirect_uri")
                )
                if valid:
                    entry["spent"] = True
            if not valid:
                self.send(400, {"error": "invalid_grant"})
                return
            verifier = fields.get("code_verifier", "")
            if b64url(hashlib.sha256(verifier.encode("ascii", "replace")).digest()) != entry["challenge"]:
                self.send(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
                return
            with state.lock:
                omit = state.code_omits_refresh_token
            refresh = None if omit else self.new_refresh_token(client_id)
            self.send(200, self.token_reply(client_id, entry["nonce"], refresh))
        elif grant == "refresh_token":
            with state.lock:
                entry = state.refresh_tokens.get(fields.get("refresh_token", ""))
                valid = entry is not None and not entry["spent"] and entry["client"] == client_id
                rotate = state.rotate_refresh
                omit = state.refresh_omits_refresh_token
                if valid and rotate:
                    entry["spent"] = True
            if not valid:
                self.send(400, {"error": "invalid_grant"})
                return
            new_refresh = None
            if not omit:
                new_refresh = self.new_refresh_token(client_id) if rotate else fields["refresh_token"]
            self.send(200, self.token_reply(client_id, None, new_refresh))
        else:
            self.send(400, {"error": "unsupported_grant_type"})

    def jwks(self):
        with self.state.lock:
            which = self.state.jwks_keys
            keys = []
            if which in ("current", "both"):
                keys.append(self.state.signing_key)
            if which in ("previous", "both") and self.state.previous_key is not None:
                keys.append(self.state.previous_key)
        self.send(200, {"keys": [json.loads(key.export_public()) for key in keys]})

    # -- management API ---------------------------------------------------------------------------

    def management(self, path, body):
        header = self.headers.get("Authorization") or ""
        token = header[7:] if header.startswith("Bearer ") else ""
        with self.state.lock:
            entry = self.state.access_tokens.get(token)
            authorised = entry is not None and entry["valid"]
        if not authorised:
            self.send(401, {"error": "invalid_token"})
            return
        if path == "/api/v1/workspaces" and self.command == "GET":
            with self.state.lock:
                self.send(200, self.state.workspaces)
            return
        parts = path.split("/")
        # "", "api", "v1", "workspaces", W, kind[, "recover"]
        if self.command != "POST" or len(parts) not in (6, 7) or parts[3] != "workspaces":
            self.send(404, {"error": "not_found"})
            return
        workspace = urllib.parse.unquote(parts[4])
        kind = parts[5]
        recover = len(parts) == 7
        if recover and parts[6] != "recover":
            self.send(404, {"error": "not_found"})
            return
        if "application/json" not in (self.headers.get("Content-Type") or ""):
            self.send(415, {"error": "unsupported_media_type"})
            return
        request = json.loads(body)
        if kind == "nodes":
            self.node(workspace, request, recover)
        elif kind == "services":
            self.service(workspace, request, recover)
        else:
            self.send(404, {"error": "not_found"})

    def node(self, workspace, request, recover):
        for name in ("nodeId", "name", "hostFingerprint", "hostPublicKey"):
            if not isinstance(request.get(name), str) or not request[name]:
                self.send(400, {"error": "invalid_request", "missing": name})
                return
        state = self.state
        key = (workspace, request["nodeId"])
        with state.lock:
            exists = key in state.nodes
            if exists and not recover:
                conflict = True
            else:
                conflict = False
                if not exists:
                    state.nodes[key] = {"id": request["nodeId"], "name": request["name"],
                                        "hostFingerprint": request["hostFingerprint"]}
                node = dict(state.nodes[key])
            answer_id = state.node_id_override
            reply = {"callbackHost": state.callback_host, "callbackPort": state.callback_port,
                     "cloudPublicKey": state.cloud_public_key}
            omit = list(state.omit_node_members)
        if conflict:
            self.send(409, {"error": "conflict"})
            return
        if answer_id is not None:
            node["id"] = answer_id
        reply["node"] = node
        for name in omit:
            reply.pop(name, None)
        self.send(200 if recover else 201, reply)

    def service(self, workspace, request, recover):
        for name in ("serviceId", "name", "nodeId"):
            if not isinstance(request.get(name), str) or not request[name]:
                self.send(400, {"error": "invalid_request", "missing": name})
                return
        endpoint = request.get("endpoint")
        if not isinstance(request.get("description"), str) or not isinstance(endpoint, dict):
            self.send(400, {"error": "invalid_request"})
            return
        state = self.state
        key = (workspace, request["serviceId"])
        with state.lock:
            if (workspace, request["nodeId"]) not in state.nodes:
                missing_node = True
            else:
                missing_node = False
            exists = key in state.services
            conflict = exists and not recover
            if not conflict and not missing_node and not exists:
                state.services[key] = {"id": request["serviceId"], "name": request["name"],
                                       "nodeId": request["nodeId"], "endpoint": endpoint}
            service = dict(state.services.get(key, {}))
            answer_id = state.service_id_override
            credential = state.remote_credential
            omit = list(state.omit_service_members)
        if missing_node:
            self.send(404, {"error": "unknown_node"})
            return
        if conflict:
            self.send(409, {"error": "conflict"})
            return
        if answer_id is not None:
            service["id"] = answer_id
        reply = {"service": service, "remoteMcpBearerCredential": credential}
        for name in omit:
            reply.pop(name, None)
        self.send(200 if recover else 201, reply)


def main():
    os.closerange(3, 1 << 16)
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user-ca")
    parser.add_argument("--plain-http", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    cert_path, key_path = fake_fernwick.make_certificate(args.dir)
    state = State(args.dir)
    context = None
    if not args.plain_http:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)
    server = fake_fernwick.Server(state, context, Handler)
    port = server.server_address[1]
    scheme = "http" if args.plain_http else "https"
    state.url = "%s://127.0.0.1:%d" % (scheme, port)
    print(json.dumps({"port": port, "url": state.url, "caFile": cert_path, "userCaPublicKey": ""}), flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
