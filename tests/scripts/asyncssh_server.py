#!/usr/bin/python3
"""A small SSH server for the client's interop tests, for what OpenSSH's sshd cannot offer.

It listens on 127.0.0.1 and a port the system picks, prints that port as the first line of
standard output and serves until it is killed (TERM, INT) or its standard input reaches end of
file. Everything else goes to standard error, one event a line, so a test can check it:

  listening on 127.0.0.1 port N
  negotiated kex=K hostkey=H cipher_cs=C cipher_sc=C mac_cs=M mac_sc=M compression_cs=Z compression_sc=Z
  auth request user=U method=M
  auth result user=U method=M outcome=success
  auth result user=U method=M outcome=partial|failure methods=M1,M2,...   (what may follow)
  exec command='...' | shell | subsystem name=N accepted|refused
  sftp command=[...]    (with --sftp-command: the program serving the "sftp" subsystem)
  exit status=N | exit signal=NAME

With --sftp-command CMD the "sftp" subsystem is served by CMD (split like a shell would, run
without one) over its standard input and output instead of by asyncssh's own SFTP server; its
standard error joins this log.

Passwords and keyboard-interactive answers are never written to the log.

Written against asyncssh 2.10.1 (Debian 12): the negotiated-algorithm log, the per-method auth
log and partial success hook into that version's connection and auth classes, because its
public API neither reports them nor can answer a request with partial success.

Call it with /usr/bin/python3: Debian's asyncssh belongs to that interpreter.
"""

import os

# A stray descriptor inherited from the parent (the write end of another peer's stdin pipe, or
# of our own) would keep end of file from ever arriving on standard input.
os.closerange(3, 65536)

import argparse
import asyncio
import hmac
import shlex
import signal
import sys
import threading
import warnings
import weakref

# This asyncssh imports ciphers that python3-cryptography marks as deprecated; the warnings would
# only clutter the log a test reads.
warnings.filterwarnings('ignore', message='.*has been deprecated')

import asyncssh  # noqa: E402
import asyncssh.auth  # noqa: E402
import asyncssh.connection  # noqa: E402
import asyncssh.sftp  # noqa: E402
import asyncssh.stream  # noqa: E402
from asyncssh.constants import EXTENDED_DATA_STDERR  # noqa: E402
from asyncssh.encryption import get_encryption_algs  # noqa: E402
from asyncssh.kex import get_kex_algs  # noqa: E402
from asyncssh.mac import get_mac_algs  # noqa: E402
from asyncssh.compression import get_compression_algs  # noqa: E402

AUTH_MODES = ('none', 'password:USER:PASS', 'kbdint-multi:USER', 'kbdint-zero',
              'publickey:USER:AUTHORIZED_KEYS_FILE', 'partial:USER')

# Round one asks for two values, round two for one; the echo flags differ so a client's handling
# of them shows.
KBDINT_ROUNDS = (
    ('multi-round', 'round 1 of 2', [('Password: ', False), ('Code: ', True)]),
    ('multi-round', 'round 2 of 2', [('PIN: ', False)]),
)


def log(text):
    sys.stderr.write(text + '\n')
    sys.stderr.flush()


def names(algs):
    return [a.decode('ascii') for a in algs]


def supported(kind):
    if kind == 'kex':
        return names(get_kex_algs())
    if kind == 'cipher':
        return names(get_encryption_algs())
    if kind == 'mac':
        return names(get_mac_algs())
    if kind == 'compression':
        return names(get_compression_algs())
    raise ValueError(kind)


def secret_equals(given, expected):
    return hmac.compare_digest(given.encode('utf-8'), expected.encode('utf-8'))


class AuthMode:
    """The parsed --auth option and the values its mode needs."""

    def __init__(self, args, parser):
        text = args.auth
        self.kind, _, rest = text.partition(':')
        self.user = None
        self.password = None
        self.authorized_keys = None
        self.answers = None
        if self.kind == 'none' or self.kind == 'kbdint-zero':
            if rest:
                parser.error('--auth %s takes no arguments' % self.kind)
        elif self.kind == 'password':
            self.user, sep, self.password = rest.partition(':')
            if not sep or not self.user:
                parser.error('--auth password:USER:PASS')
        elif self.kind == 'kbdint-multi':
            self.user = rest
            if not self.user or args.answers is None:
                parser.error('--auth kbdint-multi:USER needs --answers PASSWORD,CODE,PIN')
            self.answers = args.answers.split(',')
            if len(self.answers) != 3:
                parser.error('--answers takes three values: PASSWORD,CODE,PIN')
        elif self.kind == 'publickey':
            self.user, sep, self.authorized_keys = rest.partition(':')
            if not sep or not self.user or not self.authorized_keys:
                parser.error('--auth publickey:USER:AUTHORIZED_KEYS_FILE')
        elif self.kind == 'partial':
            self.user = rest
            self.authorized_keys = args.authorized_keys
            self.password = args.password
            if not self.user or not self.authorized_keys or self.password is None:
                parser.error('--auth partial:USER needs --authorized-keys FILE and --password PASS')
        else:
            parser.error('--auth must be one of: ' + ', '.join(AUTH_MODES))
        if self.authorized_keys:
            try:
                asyncssh.read_authorized_keys(self.authorized_keys)
            except (OSError, ValueError) as exc:
                parser.error('cannot read the authorized keys %s: %s' % (self.authorized_keys, exc))


class Settings:
    def __init__(self, args, auth):
        self.auth = auth
        self.banner = args.banner
        self.sftp = args.sftp
        self.sftp_version = args.sftp_version
        self.sftp_command = shlex.split(args.sftp_command) if args.sftp_command else None


# The server object of each live connection, so the hooks below find the state of theirs.
_servers = weakref.WeakKeyDictionary()
_children = set()


class Server(asyncssh.SSHServer):
    """One per connection: keeps the state of its authentication."""

    def __init__(self, settings):
        self._settings = settings
        self._conn = None
        self._banner_sent = False
        self._user = None
        self._publickey_done = False
        self._kbdint_round = 0
        self.method = None
        self.host_key_alg = None

    # The connection and its log.

    def connection_made(self, conn):
        self._conn = conn
        _servers[conn] = self
        peer = conn.get_extra_info('peername')
        log('connection from %s port %s' % (peer[0], peer[1]) if peer else 'connection')

    def connection_lost(self, exc):
        log('connection closed' + (': %s' % exc if exc else ''))

    # Authentication.

    def begin_auth(self, username):
        self._user = username
        self._publickey_done = False
        self._kbdint_round = 0
        mode = self._settings.auth
        if self._settings.banner is not None and not self._banner_sent:
            self._conn.send_auth_banner(self._settings.banner)
            self._banner_sent = True
        if mode.kind == 'none':
            return False
        if mode.authorized_keys and username == mode.user:
            self._conn.set_authorized_keys(mode.authorized_keys)
        return True

    def auth_completed(self):
        log('auth completed user=%s' % self._user)

    def public_key_auth_supported(self):
        kind = self._settings.auth.kind
        return kind == 'publickey' or (kind == 'partial' and not self._publickey_done)

    def password_auth_supported(self):
        kind = self._settings.auth.kind
        return kind == 'password' or (kind == 'partial' and self._publickey_done)

    def validate_password(self, username, password):
        mode = self._settings.auth
        return username == mode.user and secret_equals(password, mode.password)

    def kbdint_auth_supported(self):
        # An explicit answer: asyncssh would otherwise offer keyboard-interactive as a second
        # route to the password.
        return self._settings.auth.kind in ('kbdint-multi', 'kbdint-zero')

    def get_kbdint_challenge(self, username, lang, submethods):
        mode = self._settings.auth
        if mode.kind == 'kbdint-zero':
            return '', '', '', []
        if username != mode.user:
            return False
        self._kbdint_round = 1
        return KBDINT_ROUNDS[0][0], KBDINT_ROUNDS[0][1], '', KBDINT_ROUNDS[0][2]

    def validate_kbdint_response(self, username, responses):
        mode = self._settings.auth
        log('auth kbdint responses=%d' % len(responses))
        if mode.kind == 'kbdint-zero':
            return len(responses) == 0
        if self._kbdint_round == 1:
            expected = mode.answers[0:2]
        elif self._kbdint_round == 2:
            expected = mode.answers[2:3]
        else:
            return False
        # Every answer is compared, so a wrong first one takes as long as a wrong last one.
        ok = len(responses) == len(expected)
        for given, wanted in zip(responses, expected):
            ok = secret_equals(given, wanted) and ok
        if not ok:
            self._kbdint_round = 0
            return False
        if self._kbdint_round == 1:
            self._kbdint_round = 2
            return KBDINT_ROUNDS[1][0], KBDINT_ROUNDS[1][1], '', KBDINT_ROUNDS[1][2]
        self._kbdint_round = 0
        return True

    def finishes_auth(self, method):
        """False when a success of the method only earns partial success."""
        if self._settings.auth.kind == 'partial' and method == 'publickey' and not self._publickey_done:
            self._publickey_done = True
            # asyncssh offers publickey for as long as it holds authorized keys.
            self._conn.set_authorized_keys(None)
            return False
        return True

    # Sessions.

    def session_requested(self):
        return Session(self._settings)


class Session(asyncssh.SSHServerProcess):
    def __init__(self, settings):
        sftp_factory = asyncssh.SFTPServer if settings.sftp and not settings.sftp_command else None
        # The highest version the server offers; asyncssh settles on the lower of it and the client's.
        super().__init__(run_process, sftp_factory, settings.sftp_version, False)
        self._settings = settings
        self.child = None

    def connection_lost(self, exc):
        # The client is gone, so nothing will read the command's output or end its input: stop it
        # rather than leave it running until the server ends.
        super().connection_lost(exc)
        kill_group(self.child)

    def subsystem_requested(self, subsystem):
        accepted = (self._settings.sftp or self._settings.sftp_command is not None) and subsystem == 'sftp'
        log('subsystem name=%s %s' % (subsystem, 'accepted' if accepted else 'refused'))
        return accepted

    def session_started(self):
        if self._settings.sftp_command is None or self.subsystem != 'sftp':
            super().session_started()
            return
        # asyncssh 2.10.1 hands an "sftp" subsystem only to an SFTP server object; this starts the
        # ordinary process path instead, as its stream session does for exec requests.
        stdin = asyncssh.stream.SSHReader(self, self._chan)
        stdout = asyncssh.stream.SSHWriter(self, self._chan)
        stderr = asyncssh.stream.SSHWriter(self, self._chan, EXTENDED_DATA_STDERR)
        self._conn.create_task(self._start_process(stdin, stdout, stderr), stdin.logger)


def kill_group(child):
    if child is None or child.returncode is not None:
        return
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # it ended meanwhile


async def pump_output(source, sink):
    while True:
        data = await source.read(32768)
        if not data:
            return
        sink.write(data)
        await sink.drain()


async def pump_input(source, child):
    try:
        while True:
            try:
                data = await source.read(32768)
            except asyncssh.SignalReceived as exc:
                number = getattr(signal, 'SIG' + exc.signal, None)
                log('signal name=%s' % exc.signal)
                if number is not None and child.returncode is None:
                    child.send_signal(number)
                continue
            except (asyncssh.BreakReceived, asyncssh.TerminalSizeChanged):
                continue
            if not data:
                break
            child.stdin.write(data)
            await child.stdin.drain()
    except (BrokenPipeError, ConnectionResetError):
        return  # the command ended without reading all of its input
    try:
        child.stdin.close()
    except (BrokenPipeError, ConnectionResetError):
        pass  # already closed by the command's end


async def pump_log(source):
    while True:
        data = await source.read(32768)
        if not data:
            return
        sys.stderr.write(data.decode('utf-8', 'replace'))
        sys.stderr.flush()


async def run_process(process):
    command = process.command
    sftp_command = process._settings.sftp_command if process.subsystem == 'sftp' else None
    if sftp_command is not None:
        log('sftp command=%r' % sftp_command)
        argv = sftp_command
    elif command is not None:
        log('exec command=%r' % command)
        argv = ['/bin/sh', '-c', command]
    else:
        log('shell')
        argv = ['/bin/sh']
    child = await asyncio.create_subprocess_exec(
        *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, start_new_session=True)
    _children.add(child)
    process.child = child
    feeder = asyncio.ensure_future(pump_input(process.stdin, child))
    try:
        # An SFTP server's standard error is its log, not part of the subsystem's stream.
        errors = pump_log(child.stderr) if sftp_command is not None else pump_output(child.stderr, process.stderr)
        await asyncio.gather(pump_output(child.stdout, process.stdout), errors)
        returncode = await child.wait()
    except (asyncssh.Error, BrokenPipeError, ConnectionError) as exc:
        log('session ended early: %s' % exc)
        returncode = None
    finally:
        feeder.cancel()
        if child.returncode is None:
            kill_group(child)
            await child.wait()
        _children.discard(child)
    if returncode is None:
        process.close()
    elif returncode < 0:
        name = signal.Signals(-returncode).name[3:]
        log('exit signal=%s' % name)
        process.exit_with_signal(name)
    else:
        log('exit status=%d' % returncode)
        process.exit(returncode)


# Hooks into asyncssh 2.10.1's internals; see the module comment.

def _install_hooks():
    conn_class = asyncssh.connection.SSHServerConnection

    # Every request passes here, including the first, which the none mode answers without
    # looking up a method.
    original_finish = conn_class._finish_userauth

    async def finish_userauth(conn, begin_auth, method, packet):
        server = _servers.get(conn)
        name = method.decode('ascii', 'replace')
        if server:
            server.method = name
        log('auth request user=%s method=%s' % (conn._username, name))
        await original_finish(conn, begin_auth, method, packet)

    conn_class._finish_userauth = finish_userauth

    original_send_success = asyncssh.auth.ServerAuth.send_success

    def send_success(auth):
        server = _servers.get(auth._conn)
        if server and not server.finishes_auth(auth._method.decode('ascii', 'replace')):
            auth.send_failure(partial_success=True)
            return
        original_send_success(auth)

    asyncssh.auth.ServerAuth.send_success = send_success

    original_failure = conn_class.send_userauth_failure

    def send_userauth_failure(conn, partial_success):
        server = _servers.get(conn)
        methods = asyncssh.auth.get_supported_server_auth_methods(conn)
        log('auth result user=%s method=%s outcome=%s methods=%s' % (
            server._user if server else '?', server.method if server else '?',
            'partial' if partial_success else 'failure',
            ','.join(m.decode('ascii') for m in methods)))
        original_failure(conn, partial_success)

    conn_class.send_userauth_failure = send_userauth_failure

    original_success = conn_class.send_userauth_success

    def send_userauth_success(conn):
        server = _servers.get(conn)
        log('auth result user=%s method=%s outcome=success' % (
            server._user if server else '?', server.method if server else '?'))
        original_success(conn)

    conn_class.send_userauth_success = send_userauth_success

    original_choose = conn_class.choose_server_host_key

    def choose_server_host_key(conn, peer_host_key_algs):
        chosen = original_choose(conn, peer_host_key_algs)
        server = _servers.get(conn)
        if chosen and server:
            server.host_key_alg = conn.get_server_host_key().sig_algorithm.decode('ascii')
        return chosen

    conn_class.choose_server_host_key = choose_server_host_key

    original_newkeys = conn_class.send_newkeys

    def send_newkeys(conn, k, h):
        kex = conn._kex.algorithm.decode('ascii')
        original_newkeys(conn, k, h)
        server = _servers.get(conn)

        def mac(mac_alg, enc_alg):
            # asyncssh puts the cipher's name in the MAC's place when the cipher authenticates.
            return '<implicit>' if mac_alg == enc_alg else mac_alg.decode('ascii')

        log('negotiated kex=%s hostkey=%s cipher_cs=%s cipher_sc=%s mac_cs=%s mac_sc=%s '
            'compression_cs=%s compression_sc=%s' % (
                kex, server.host_key_alg if server else '?',
                conn._enc_alg_cs.decode('ascii'), conn._enc_alg_sc.decode('ascii'),
                mac(conn._mac_alg_cs, conn._enc_alg_cs), mac(conn._mac_alg_sc, conn._enc_alg_sc),
                conn._cmp_alg_cs.decode('ascii'), conn._cmp_alg_sc.decode('ascii')))

    conn_class.send_newkeys = send_newkeys


def algorithm_list(parser, option, text, kind):
    if text is None:
        return ()
    wanted = [name for name in text.split(',') if name]
    known = supported(kind)
    unknown = [name for name in wanted if name not in known]
    if unknown or not wanted:
        parser.error('%s: not supported by this asyncssh: %s (supported: %s)' % (
            option, ','.join(unknown) or '(empty list)', ','.join(known)))
    return wanted


def parse_args(argv):
    parser = argparse.ArgumentParser(description='SSH test server on 127.0.0.1.')
    parser.add_argument('--host-key', action='append', default=[], metavar='FILE',
                        help='a private host key to offer (repeatable; default: a fresh Ed25519 key)')
    parser.add_argument('--kex', metavar='NAME,...', help='key exchange algorithms, in order')
    parser.add_argument('--cipher', metavar='NAME,...', help='encryption algorithms, in order')
    parser.add_argument('--mac', metavar='NAME,...', help='MAC algorithms, in order')
    parser.add_argument('--compression', metavar='NAME,...', help='compression algorithms, in order')
    parser.add_argument('--auth', metavar='MODE', help=' | '.join(AUTH_MODES))
    parser.add_argument('--answers', metavar='PASSWORD,CODE,PIN',
                        help='the keyboard-interactive answers of kbdint-multi')
    parser.add_argument('--authorized-keys', metavar='FILE', help='the keys partial accepts')
    parser.add_argument('--password', metavar='PASS', help='the password partial accepts')
    parser.add_argument('--banner', metavar='TEXT', help='an authentication banner')
    parser.add_argument('--sftp', action='store_true', help='accept the "sftp" subsystem')
    parser.add_argument('--sftp-command', metavar='CMD',
                        help='serve the "sftp" subsystem with this program over its standard input and output')
    parser.add_argument('--sftp-version', type=int, default=asyncssh.sftp.MIN_SFTP_VERSION,
                        choices=range(asyncssh.sftp.MIN_SFTP_VERSION, asyncssh.sftp.MAX_SFTP_VERSION + 1),
                        metavar='N', help='the highest SFTP version to offer (3 to 6; default 3)')
    parser.add_argument('--asyncssh-debug', type=int, choices=(1, 2), metavar='LEVEL',
                        help="asyncssh's own debug log (1 or 2; 3 would dump packets holding passwords)")
    parser.add_argument('--list', choices=('kex', 'cipher', 'mac', 'compression'),
                        help='print the algorithms of the kind this asyncssh supports, and exit')
    args = parser.parse_args(argv)
    if args.list:
        return args, parser, None
    if args.auth is None:
        parser.error('--auth MODE is required: ' + ' | '.join(AUTH_MODES))
    args.kex = algorithm_list(parser, '--kex', args.kex, 'kex')
    args.cipher = algorithm_list(parser, '--cipher', args.cipher, 'cipher')
    args.mac = algorithm_list(parser, '--mac', args.mac, 'mac')
    args.compression = algorithm_list(parser, '--compression', args.compression, 'compression')
    keys = []
    for path in args.host_key:
        try:
            keys.append(asyncssh.read_private_key(path))
        except (OSError, asyncssh.KeyImportError) as exc:
            parser.error('cannot read the host key %s: %s' % (path, exc))
    args.host_keys = keys or [asyncssh.generate_private_key('ssh-ed25519')]
    return args, parser, AuthMode(args, parser)


def watch_stdin(loop, stopped):
    # A thread, since standard input may be a file or a terminal, which the event loop cannot poll.
    def read():
        try:
            while sys.stdin.buffer.read1(65536):
                pass
        except (OSError, ValueError):
            pass  # a closed or unreadable stdin counts as closed
        loop.call_soon_threadsafe(stopped.set)

    threading.Thread(target=read, name='stdin-watch', daemon=True).start()


async def serve(args, auth):
    settings = Settings(args, auth)
    if args.asyncssh_debug:
        import logging
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
        asyncssh.set_log_level(logging.DEBUG)
        asyncssh.set_debug_level(args.asyncssh_debug)
    _install_hooks()
    options = dict(server_host_keys=args.host_keys, encoding=None)
    if args.kex:
        options['kex_algs'] = args.kex
    if args.cipher:
        options['encryption_algs'] = args.cipher
    if args.mac:
        options['mac_algs'] = args.mac
    if args.compression:
        options['compression_algs'] = args.compression
    listener = await asyncssh.create_server(lambda: Server(settings), '127.0.0.1', 0, **options)
    port = listener.sockets[0].getsockname()[1]
    sys.stdout.write('%d\n' % port)
    sys.stdout.flush()
    log('listening on 127.0.0.1 port %d' % port)

    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stopped.set)
    watch_stdin(loop, stopped)
    await stopped.wait()

    log('stopping')
    listener.close()
    # Commands still running would outlive the server otherwise.
    for child in list(_children):
        kill_group(child)
    await listener.wait_closed()


def main(argv):
    args, parser, auth = parse_args(argv)
    if args.list:
        print('\n'.join(supported(args.list)))
        return 0
    asyncio.run(serve(args, auth))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
