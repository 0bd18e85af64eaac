"""Drives "ssh-userauth" message by message against an SSH server, through paramiko's
transport (key exchange, packets) with our own handling of the authentication messages, so a
test can send what a well-behaved client never would.

  userauth_client.py PORT USER SCENARIO [ARG...]

Scenarios:
  query KEY ALG N          N query-form publickey requests for the key in file KEY under ALG
  signed KEY ALG [FLAG]    one signed publickey request (FLAG: the signature-flag byte, default 1)
  badsig KEY ALG N         N signed requests whose signature is over other data
  service KEY ALG SERVICE  one signed request whose signature names SERVICE as the service
  unsupported KEY ALG      one query naming ALG over the key's blob
  badblob ALG              one query naming ALG over a blob that is no key
  nodata METHOD            one request for METHOD with nothing after the method name
  kbi LANG SUBMETHODS ANSWERS...
                           one keyboard-interactive request; each ANSWERS argument is one
                           INFO_RESPONSE, its answers separated by ",": "x*N" stands for N
                           times "x", "-" for no answers; responses go out only when an
                           INFO_REQUEST has come
  interactive ANSWER       paramiko's own auth_interactive, answering every prompt with ANSWER;
                           prints each "prompt NAME|INSTRUCTION|PROMPT" and then "authenticated"
                           or "refused"
  kbicount COUNT LENGTH    one keyboard-interactive request answered with COUNT answers of
                           LENGTH characters each

KEY is an OpenSSH private key file; "KEY-cert.pub" beside it, when ALG names a certificate, is
offered in place of the plain key. Prints one line per server message: "pk_ok ALG",
"failure METHODS PARTIAL", "success", "info_request NAME|INSTRUCTION|PROMPT;..."; then
"disconnect: CODE DESC" when the server disconnected, or "open" when it had not after the last
step.
"""
import logging
import queue
import socket
import sys
import time

import paramiko
from paramiko.common import cMSG_SERVICE_REQUEST
from paramiko.message import Message

USERAUTH_REQUEST, FAILURE, SUCCESS, BANNER, PK_OK, INFO_RESPONSE = 50, 51, 52, 53, 60, 61
SERVICE_ACCEPT = 6


class Disconnects(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Disconnect (code"):
            self.lines.append(text)


class RawAuth:
    """Stands in for paramiko's auth handler: every message it is offered goes to a queue."""

    def __init__(self):
        self.messages = queue.Queue()
        self._handler_table = {
            t: (lambda handler, m, t=t: handler.messages.put((t, m)))
            for t in (SERVICE_ACCEPT, FAILURE, SUCCESS, BANNER, PK_OK)
        }

    # paramiko asks these of an auth handler.
    def is_authenticated(self):
        return False

    def abort(self):
        pass


class Session:
    def __init__(self, port, user, interactive):
        self.user = user
        self.interactive = interactive
        self.disconnects = Disconnects()
        logger = logging.getLogger("paramiko.transport")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(self.disconnects)
        self.transport = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=20))
        self.transport.start_client(timeout=20)
        self.auth = RawAuth()
        self.transport.auth_handler = self.auth
        m = Message()
        m.add_byte(cMSG_SERVICE_REQUEST)
        m.add_string("ssh-userauth")
        self.transport._send_message(m)
        kind, _ = self.next()
        if kind != SERVICE_ACCEPT:
            raise SystemExit("no SERVICE_ACCEPT")

    def next(self, timeout=20):
        """The next message as (type, Message), skipping banners; (None, None) when closed."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                kind, m = self.auth.messages.get(timeout=0.05)
            except queue.Empty:
                if not self.transport.is_active():
                    return None, None
                continue
            if kind == BANNER:
                continue
            return kind, m
        return None, None

    def send(self, m):
        self.transport._send_message(m)

    def request(self, method):
        m = Message()
        m.add_byte(bytes([USERAUTH_REQUEST]))
        m.add_string(self.user)
        m.add_string("ssh-connection")
        m.add_string(method)
        return m

    def report(self):
        """Prints the next reply; False when the connection has ended."""
        kind, m = self.next()
        if kind is None:
            return False
        if kind == PK_OK and not self.interactive:
            print("pk_ok " + m.get_text())
        elif kind == FAILURE:
            print("failure {} {}".format(m.get_text(), int(m.get_boolean())))
        elif kind == SUCCESS:
            print("success")
        elif kind == PK_OK:  # SSH_MSG_USERAUTH_INFO_REQUEST shares the number
            name, instruction = m.get_text(), m.get_text()
            m.get_text()
            prompts = [m.get_text() + ("(echo)" if m.get_boolean() else "") for _ in range(m.get_int())]
            print("info_request {}|{}|{}".format(name, instruction, ";".join(prompts)))
            return "info"
        sys.stdout.flush()
        return True

    def finish(self):
        deadline = time.time() + 1.5
        while self.transport.is_active() and time.time() < deadline:
            time.sleep(0.05)
        active = self.transport.is_active()
        self.transport.close()
        for line in self.disconnects.lines:
            code = line[len("Disconnect (code "):line.index(")")]
            print("disconnect: {} {}".format(code, line[line.index("): ") + 3:]))
        if active:
            print("open")


def load(path, algorithm):
    for kind in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            key = kind.from_private_key_file(path)
            break
        except paramiko.SSHException:
            continue
    else:
        raise SystemExit("cannot load " + path)
    if "-cert-v01@openssh.com" in algorithm:
        key.load_certificate(path + "-cert.pub")
        blob = key.public_blob.key_blob
    else:
        blob = key.asbytes()
    return key, blob


def signing_algorithm(algorithm):
    return algorithm.replace("-cert-v01@openssh.com", "")


def publickey(session, algorithm, blob, flag, signature=None):
    m = session.request("publickey")
    m.add_byte(bytes([flag]))
    m.add_string(algorithm)
    m.add_string(blob)
    if signature is not None:
        m.add_string(signature)
    session.send(m)


def signature_over(session, key, algorithm, blob, service="ssh-connection"):
    data = Message()
    data.add_string(session.transport.session_id)
    data.add_byte(bytes([USERAUTH_REQUEST]))
    data.add_string(session.user)
    data.add_string(service)
    data.add_string("publickey")
    data.add_boolean(True)
    data.add_string(algorithm)
    data.add_string(blob)
    signer = signing_algorithm(algorithm)
    if isinstance(key, paramiko.RSAKey):
        return key.sign_ssh_data(data.asbytes(), signer).asbytes()
    return key.sign_ssh_data(data.asbytes()).asbytes()


def answers_of(spec):
    if spec == "-":
        return []
    out = []
    for part in spec.split(","):
        if "*" in part:
            text, times = part.rsplit("*", 1)
            out.extend([text] * int(times))
        else:
            out.append(part)
    return out


def info_response(session, answers):
    m = Message()
    m.add_byte(bytes([INFO_RESPONSE]))
    m.add_int(len(answers))
    for a in answers:
        m.add_string(a)
    session.send(m)


def kbi_request(session, language, submethods):
    m = session.request("keyboard-interactive")
    m.add_string(language)
    m.add_string(submethods)
    session.send(m)


def interactive(port, user, answer):
    transport = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=20))
    transport.start_client(timeout=20)

    def handler(title, instructions, prompts):
        for text, echo in prompts:
            print("prompt {}|{}|{}{}".format(title, instructions, text, "(echo)" if echo else ""))
        return [answer] * len(prompts)

    try:
        transport.auth_interactive(user, handler)
        print("authenticated" if transport.is_authenticated() else "refused")
    except paramiko.AuthenticationException:
        print("refused")
    transport.close()
    return 0


def main():
    port, user, scenario, args = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    if scenario == "interactive":
        return interactive(port, user, args[0])
    session = Session(port, user, scenario.startswith("kbi"))
    if scenario == "query":
        key, blob = load(args[0], args[1])
        for _ in range(int(args[2])):
            publickey(session, args[1], blob, 0)
            if not session.report():
                break
    elif scenario == "signed":
        key, blob = load(args[0], args[1])
        flag = int(args[2]) if len(args) > 2 else 1
        publickey(session, args[1], blob, flag, signature_over(session, key, args[1], blob))
        session.report()
    elif scenario == "badsig":
        key, blob = load(args[0], args[1])
        for _ in range(int(args[2])):
            wrong = signature_over(session, key, args[1], blob + b"x")
            publickey(session, args[1], blob, 1, wrong)
            if not session.report():
                break
    elif scenario == "service":
        key, blob = load(args[0], args[1])
        publickey(session, args[1], blob, 1, signature_over(session, key, args[1], blob, args[2]))
        session.report()
    elif scenario == "unsupported":
        key, blob = load(args[0], "")
        publickey(session, args[1], blob, 0)
        session.report()
    elif scenario == "badblob":
        blob = Message()
        blob.add_string(args[0])
        blob.add_string(b"\x01\x02\x03")
        publickey(session, args[0], blob.asbytes(), 0)
        session.report()
    elif scenario == "nodata":
        session.send(session.request(args[0]))
        session.report()
    elif scenario == "kbi":
        kbi_request(session, args[0], args[1])
        for spec in args[2:]:
            if session.report() != "info":
                break
            info_response(session, answers_of(spec))
        else:
            session.report()
    elif scenario == "kbicount":
        kbi_request(session, "", "")
        if session.report() == "info":
            info_response(session, ["a" * int(args[1])] * int(args[0]))
            session.report()
    else:
        raise SystemExit("unknown scenario " + scenario)
    sys.stdout.flush()
    session.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
