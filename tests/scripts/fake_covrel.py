#!/usr/bin/python3
"""A stand-in Covrel server for tests, on 127.0.0.1 and a free port: the fake Fernwick server
(fake_fernwick.py: certificate, device authorisation and DPoP-bound tokens, device removal,
the control and request-list endpoints) with the assessment API added.

Usage: /usr/bin/python3 fake_covrel.py --dir DIR [--plain-http]

Token replies carry "device_id" (the kid of the registering key) unless "omitDeviceId" is set.
Endpoints added: POST /api/v1/connections/assess, POST /api/v1/executions/assess,
POST /api/v1/executions/<id>/result; each needs a valid DPoP-bound access token (401 otherwise).

Control keys beside those of fake_fernwick.py:
  "connectionReplies" | "executionReplies" | "resultReplies": [reply, ...]  queued, one a request
  "connectionDefault" | "executionDefault" | "resultDefault": reply       once the queue is empty
  "omitDeviceId": true | false
A reply is {"status": 200, "body": {...} | "raw text", "headers": {...}, "delayMs": N,
"expiresInSeconds": N}; expiresInSeconds sets body["expiresAt"] to now plus N seconds (negative:
in the past). An execution reply without "executionId" gets "exec-<n>".
Defaults: connections {"decision": "ALLOW"}, executions a complete ALLOW valid for 300 s,
results 200 {"accepted": true}.
"""

import copy
import datetime
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_fernwick  # noqa: E402


class CovrelState(fake_fernwick.State):
    def __init__(self, directory, user_ca):
        super().__init__(directory, user_ca)
        self.queues = {"connection": [], "execution": [], "result": []}
        self.defaults = {
            "connection": {"status": 200, "body": {"decision": "ALLOW", "reason": "fake allow", "matchedRule": "r1"}},
            "execution": {
                "status": 200,
                "body": {"assessmentId": "a-1", "decision": "ALLOW", "risk": "LOW", "analysisStatus": "COMPLETE",
                         "reason": "fake allow"},
                "expiresInSeconds": 300,
            },
            "result": {"status": 200, "body": {"accepted": True}},
        }
        self.omit_device_id = False
        self.executions = 0


class CovrelHandler(fake_fernwick.Handler):
    server_version = "FakeCovrel/1"

    def handle_control(self, method, path, body):
        if method == "POST" and path == "/_control":
            import json

            try:
                control = json.loads(body or b"{}")
            except ValueError:
                control = None
            if isinstance(control, dict):
                with self.state.lock:
                    for kind in ("connection", "execution", "result"):
                        if kind + "Replies" in control:
                            self.state.queues[kind] = list(control.pop(kind + "Replies") or [])
                        if kind + "Default" in control:
                            self.state.defaults[kind] = control.pop(kind + "Default")
                    if "omitDeviceId" in control:
                        self.state.omit_device_id = bool(control.pop("omitDeviceId"))
                body = json.dumps(control).encode("utf-8")
        super().handle_control(method, path, body)

    def issue_tokens(self, thumbprint, device):
        reply = super().issue_tokens(thumbprint, device)
        if device is not None and not self.state.omit_device_id:
            reply["device_id"] = device
        return reply

    def route(self, method, route, body, access_token, thumbprint, decoded):
        if method == "POST" and route == "/api/v1/connections/assess":
            self.scripted("connection", access_token, thumbprint)
        elif method == "POST" and route == "/api/v1/executions/assess":
            self.scripted("execution", access_token, thumbprint)
        elif method == "POST" and route.startswith("/api/v1/executions/") and route.endswith("/result"):
            self.scripted("result", access_token, thumbprint)
        else:
            super().route(method, route, body, access_token, thumbprint, decoded)

    def scripted(self, kind, access_token, thumbprint):
        if self.token_entry(access_token, thumbprint) is None:
            self.send(401, {"error": "invalid_token", "detail": "DPoP-bound access token required"})
            return
        with self.state.lock:
            queue = self.state.queues[kind]
            reply = copy.deepcopy(queue.pop(0) if queue else self.state.defaults[kind])
            if kind == "execution":
                self.state.executions += 1
                number = self.state.executions
        body = reply.get("body")
        if isinstance(body, dict):
            if "expiresInSeconds" in reply:
                at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
                    seconds=reply["expiresInSeconds"])
                body["expiresAt"] = at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000)
            if kind == "execution" and "executionId" not in body:
                body["executionId"] = "exec-%d" % number
        delay = reply.get("delayMs")
        if delay:
            time.sleep(delay / 1000.0)
        try:
            self.send_reply(reply)
        except OSError:
            pass  # the client gave up waiting


if __name__ == "__main__":
    fake_fernwick.main(CovrelState, CovrelHandler)
