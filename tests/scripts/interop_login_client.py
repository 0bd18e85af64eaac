"""Logs in to an SSH server with asyncssh or paramiko over one key exchange and one method, then
closes, and reports what happened.

  interop_login_client.py --library asyncssh|paramiko --port PORT --user USER --kex NAME
      --method password|publickey|keyboard-interactive
      [--password-file FILE] [--key FILE] [--answers-file FILE]

The password (for "password") and the answers to the keyboard-interactive rounds (one a line,
one line per round, for "keyboard-interactive") are read from files so they stay off the command
line. Prints, for every keyboard-interactive round, "round: INSTRUCTION | PROMPT;PROMPT" (with
"(echo)" after a prompt shown with echo on); then "kex: NAME" with the exchange that was agreed
(from paramiko's log; asyncssh offers only the one asked for) and "authenticated" on success, or "refused: TEXT" when the server turned the login down.
Exits 0 when authenticated, 1 when refused and 2 on any other failure.
"""
import argparse
import asyncio
import logging
import socket
import sys


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def show_round(instruction, prompts):
    shown = []
    for text, echo in prompts:
        shown.append(text + (" (echo)" if echo else ""))
    print("round: {} | {}".format(instruction, ";".join(shown)), flush=True)


class AgreedKex(logging.Handler):
    """paramiko logs the agreed exchange as "Kex: NAME" at debug level."""

    def __init__(self):
        super().__init__()
        self.name_agreed = None

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Kex: "):
            self.name_agreed = text[len("Kex: "):]


def with_paramiko(args):
    import paramiko

    handler = AgreedKex()
    logger = logging.getLogger("paramiko.transport")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)

    sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    transport = paramiko.Transport(sock)
    try:
        transport.get_security_options().kex = (args.kex,)
        transport.start_client(timeout=20)
        try:
            if args.method == "password":
                transport.auth_password(args.user, read_lines(args.password_file)[0])
            elif args.method == "publickey":
                transport.auth_publickey(args.user, load_key(args.key))
            else:
                answers = read_lines(args.answers_file)
                rounds = []

                def respond(title, instruction, prompts):
                    show_round(instruction, prompts)
                    if not prompts:
                        return []
                    answer = answers[len(rounds)] if len(rounds) < len(answers) else ""
                    rounds.append(answer)
                    return [answer] * len(prompts)

                transport.auth_interactive(args.user, respond)
        except paramiko.AuthenticationException as refusal:
            print("refused: {}".format(refusal), flush=True)
            return 1
        print("kex: {}".format(handler.name_agreed or args.kex), flush=True)
        if not transport.is_authenticated():
            print("refused: the transport is not authenticated", flush=True)
            return 1
        print("authenticated", flush=True)
        return 0
    finally:
        transport.close()


def load_key(path):
    import paramiko

    for kind in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return kind.from_private_key_file(path)
        except paramiko.SSHException:
            continue
    raise ValueError("cannot read the key " + path)


async def with_asyncssh_async(args):
    import asyncssh

    options = dict(
        username=args.user,
        known_hosts=None,
        agent_path=None,
        kex_algs=[args.kex],
        preferred_auth=args.method,
        client_keys=None,
        password=None,
        kbdint_auth=False,
    )
    if args.method == "password":
        options["password"] = read_lines(args.password_file)[0]
    elif args.method == "publickey":
        options["client_keys"] = [args.key]
    else:
        answers = read_lines(args.answers_file)

        class Answers(asyncssh.SSHClient):
            rounds = 0

            def kbdint_auth_requested(self):
                return ""

            def kbdint_challenge_received(self, name, instruction, lang, prompts):
                show_round(instruction, prompts)
                if not prompts:
                    return []
                answer = answers[self.rounds] if self.rounds < len(answers) else ""
                self.rounds += 1
                return [answer] * len(prompts)

        options["client_factory"] = Answers
        options["kbdint_auth"] = True
    try:
        connection = await asyncssh.connect("127.0.0.1", args.port, **options)
    except asyncssh.PermissionDenied as refusal:
        print("refused: {}".format(refusal.reason), flush=True)
        return 1
    try:
        print("kex: {}".format(args.kex), flush=True)
        print("authenticated", flush=True)
    finally:
        connection.close()
        await connection.wait_closed()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", choices=("asyncssh", "paramiko"), required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--kex", required=True)
    parser.add_argument("--method", choices=("password", "publickey", "keyboard-interactive"), required=True)
    parser.add_argument("--password-file")
    parser.add_argument("--key")
    parser.add_argument("--answers-file")
    args = parser.parse_args()
    try:
        if args.library == "paramiko":
            return with_paramiko(args)
        return asyncio.run(asyncio.wait_for(with_asyncssh_async(args), 60))
    except Exception as failure:  # reported, not hidden: the test prints this output on a mismatch
        print("failed: {}: {}".format(type(failure).__name__, failure), flush=True)
        return 2


if __name__ == "__main__":
    sys.exit(main())
