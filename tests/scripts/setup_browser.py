#!/usr/bin/python3
"""Drives headless Chromium through the node's setup pages, as an operator would, and prints
what the pages showed as one JSON object.

Chromium is spoken to over the DevTools protocol on a pipe (--remote-debugging-pipe: requests on
fd 3, answers on fd 4, each a JSON text ended by a NUL byte), so nothing else listens. Every wait
is for a condition in the page, with a deadline; nothing sleeps a fixed time.

Scenarios:
  complete-none  open ORIGIN/setup#KEY, let the page claim the session, keep every box unticked,
                 press "Continue", and wait for the connection page to show the local address and
                 token; then open the connection page in a second browser context that never
                 claimed. Screenshots: setup-page.png, setup-connection-page.png.
  remote-text    open ORIGIN/setup#KEY on a state whose Covrel approval and last error came from
                 a remote service, and report how the page put that text in.
                 Screenshot: the --screenshot name given.
  provision      open ORIGIN/setup#KEY on a state that is signed in to Pellix, name the service and
                 press "Provision and connect"; report what the page shows when that fails.
                 Screenshot: setup-page-pellix-service.png.

Usage: setup_browser.py --origin ORIGIN --key KEY --artifacts DIR --scenario NAME [--screenshot F]
"""
import argparse
import base64
import fcntl
import json
import os
import select
import subprocess
import sys
import tempfile
import time

WAIT_SECONDS = 60


class DevTools:
    def __init__(self, profile):
        to_chrome_read, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_write = os.pipe()

        def wire_pipes():
            # Out of the way first, so placing them on 3 and 4 cannot overwrite each other.
            a = fcntl.fcntl(to_chrome_read, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_chrome_write, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.log = open(os.path.join(profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--hide-scrollbars", "--remote-debugging-pipe",
             "--user-data-dir=" + os.path.join(profile, "profile"), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, preexec_fn=wire_pipes,
            pass_fds=(3, 4))
        os.close(to_chrome_read)
        os.close(from_chrome_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        self.log.close()

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from chromium")
            ready, _, _ = select.select([self.from_chrome], [], [], left)
            if ready:
                chunk = os.read(self.from_chrome, 65536)
                if not chunk:
                    raise EOFError("chromium closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        os.write(self.to_chrome, json.dumps(request).encode() + b"\0")
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            self.events.append(message)


class Page:
    def __init__(self, tools, context=None):
        self.tools = tools
        params = {"url": "about:blank"}
        if context:
            params["browserContextId"] = context
        target = tools.call("Target.createTarget", params)["targetId"]
        self.session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.call(domain)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1100, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    def call(self, method, params=None):
        return self.tools.call(method, params, self.session)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate",
                           {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression):
                    return
                # Waits for the page's next rendered frame, not for a fixed time.
                self.evaluate("new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)))")
            except RuntimeError:
                pass  # the page is between documents
        raise TimeoutError("the page never showed " + what + "; it shows: " +
                           str(self.evaluate("document.documentElement.outerHTML")))

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def problems(self):
        """Console errors and policy violations this page logged."""
        found = []
        for event in self.tools.events:
            if event.get("sessionId") != self.session:
                continue
            if event.get("method") == "Log.entryAdded":
                entry = event["params"]["entry"]
                # A refused request (the 401 before the claim) is the page's normal road.
                if entry.get("source") == "network":
                    continue
                if entry.get("level") == "error" or entry.get("source") == "violation":
                    found.append(entry.get("text", ""))
            elif event.get("method") == "Runtime.exceptionThrown":
                found.append(json.dumps(event["params"]["exceptionDetails"].get("text", "")))
        return found


def visible(element_id):
    return "(() => { const e = document.getElementById('%s'); return !!e && !e.hidden; })()" % element_id


def rendered(element_id):
    """Whether the element takes space on the page: it and every element around it shown."""
    return "(() => { const e = document.getElementById('%s'); return !!e && e.getClientRects().length > 0; })()" % (
        element_id)


def complete_none(tools, origin, key, artifacts):
    report = {}
    page = Page(tools)
    page.navigate(origin + "/setup#" + key)
    page.wait_for(visible("wizard") + " && " + visible("choices"), "the capability choice")
    report["fragmentAfterClaim"] = page.evaluate("window.location.hash")
    report["setupErrorShown"] = page.evaluate(visible("setupError"))
    report["boxes"] = page.evaluate("[document.getElementById('cov').checked, document.getElementById('proxy').checked]")
    page.screenshot(os.path.join(artifacts, "setup-page.png"))

    page.evaluate("document.getElementById('save').click()")
    page.wait_for("window.location.pathname === '/setup/connection' && " + visible("connectionDetails"),
                  "the connection details")
    report["connectionStatus"] = page.evaluate("document.getElementById('connectionStatus').textContent")
    report["connectionDetails"] = page.evaluate("document.getElementById('connectionDetails').innerText")
    report["tokenHelpShown"] = page.evaluate(visible("tokenHelp"))
    page.screenshot(os.path.join(artifacts, "setup-connection-page.png"))
    report["problems"] = page.problems()

    # A browser that never claimed setup: the page, but not the token.
    context = tools.call("Target.createBrowserContext")["browserContextId"]
    stranger = Page(tools, context)
    stranger.navigate(origin + "/setup/connection")
    stranger.wait_for("document.readyState === 'complete' && " + visible("tokenHelp"), "the connection page")
    report["strangerStatusCode"] = stranger.evaluate("fetch('/setup/api/status').then(r => r.status)")
    report["strangerDetailsShown"] = stranger.evaluate(visible("connectionDetails"))
    report["strangerText"] = stranger.evaluate("document.body.innerText")
    return report


def remote_text(tools, origin, key, artifacts, screenshot):
    page = Page(tools)
    page.navigate(origin + "/setup#" + key)
    page.wait_for(visible("wizard") + " && document.getElementById('error').textContent !== ''", "the last error")
    report = {
        "title": page.evaluate("document.title"),
        "errorText": page.evaluate("document.getElementById('error').textContent"),
        "errorChildElements": page.evaluate("document.getElementById('error').children.length"),
        "approvalText": page.evaluate("document.getElementById('covApproval').textContent"),
        "covState": page.evaluate("document.getElementById('covState').textContent"),
        "approvalLinks": page.evaluate(
            "Array.from(document.querySelectorAll('#covApproval a')).map(a => a.getAttribute('href'))"),
        "approvalElements": page.evaluate(
            "Array.from(document.querySelectorAll('#covApproval *')).map(e => e.tagName)"),
        "pollShown": page.evaluate(visible("poll")),
        "covFieldsShown": page.evaluate(visible("covFields")),
        "injected": page.evaluate("document.querySelectorAll('img:not(header img), b').length"),
    }
    page.screenshot(os.path.join(artifacts, screenshot))
    # The operator unticks Covrel while its approval is pending: its fields, the approval button
    # among them, go away with the box.
    page.evaluate("document.getElementById('cov').click()")
    page.wait_for("!" + visible("covFields"), "the Covrel fields to hide")
    report["pollRenderedUnticked"] = page.evaluate(rendered("poll"))
    report["saveRenderedUnticked"] = page.evaluate(rendered("save"))
    report["problems"] = page.problems()
    return report


def provision(tools, origin, key, artifacts):
    page = Page(tools)
    page.navigate(origin + "/setup#" + key)
    page.wait_for(visible("proxyPanel"), "the service form")
    report = {"choicesShown": page.evaluate(visible("choices"))}
    page.evaluate("document.getElementById('serviceName').value = '  Production  ';"
                  "document.getElementById('description').value = ' Main cluster ';"
                  "document.getElementById('provision').click()")
    page.wait_for("document.getElementById('error').textContent !== '' && "
                  "!document.getElementById('provision').disabled", "the provisioning failure")
    report["errorText"] = page.evaluate("document.getElementById('error').textContent")
    page.screenshot(os.path.join(artifacts, "setup-page-pellix-service.png"))
    report["problems"] = page.problems()
    return report


def settled_on_connection_or_choices(page):
    page.wait_for("document.readyState === 'complete' && (" + visible("capabilityStates") + " || " +
                  visible("wizard") + ")", "the connection page or the choices")


def open_completed(tools, origin, key, artifacts, screenshot, after_change=False):
    """The logged setup address opened on a completed node: where the page settles. With
    `after_change` the tab first goes to the choices with "Change services", then its session
    ends as a restart ends it, and the operator opens the logged address in that tab again."""
    page = Page(tools)
    if after_change:
        page.navigate(origin + "/setup#" + key)
        settled_on_connection_or_choices(page)
        page.evaluate("document.getElementById('change').click()")
        page.wait_for("window.location.search === '?change' && " + visible("choices"), "the choices to change")
        page.call("Network.clearBrowserCookies")
    page.navigate(origin + "/setup#" + key)
    settled_on_connection_or_choices(page)
    report = {
        "path": page.evaluate("window.location.pathname"),
        "connectionStatus": page.evaluate(
            "(document.getElementById('connectionStatus') || {}).textContent || ''"),
        "detailsShown": page.evaluate(visible("connectionDetails")),
    }
    page.screenshot(os.path.join(artifacts, screenshot))
    report["problems"] = page.problems()
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--origin", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--scenario", required=True, choices=["complete-none", "remote-text", "provision", "open-completed",
                                                             "reopen-after-change"])
    parser.add_argument("--screenshot", default="setup-page-remote-text.png")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="setup-chromium-") as work:
        tools = DevTools(work)
        try:
            if args.scenario == "complete-none":
                report = complete_none(tools, args.origin, args.key, args.artifacts)
            elif args.scenario == "provision":
                report = provision(tools, args.origin, args.key, args.artifacts)
            elif args.scenario in ("open-completed", "reopen-after-change"):
                report = open_completed(tools, args.origin, args.key, args.artifacts, args.screenshot,
                                        args.scenario == "reopen-after-change")
            else:
                report = remote_text(tools, args.origin, args.key, args.artifacts, args.screenshot)
        finally:
            tools.close()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
