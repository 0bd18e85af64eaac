#!/usr/bin/python3
"""Runs OpenSSH's sftp client in batch mode against two SFTP servers over pipes (sftp -D) and
compares what the client reports and what the servers leave on disk.

usage:
  sftp_compare.py --ours PROGRAM [options]       our stdio server (--root R --max-version 3)
                                                 against OpenSSH's sftp-server
  sftp_compare.py --left TEMPLATE [options]      any command; {root} is replaced by the tree
  sftp_compare.py --trace LOG -- COMMAND ARG...  relay between standard input/output and the
                                                 command, writing every SFTP packet to LOG

Each side gets its own copy of one fixture tree (files of 0 B, 1 B, 1 MiB and 10 MiB, nested
directories, links to a file, to a directory and to nothing, names with "\\" and UTF-8) and its
own local directory; the batch (tests/data/sftp/compare.batch, {uid} and {gid} filled in) runs
once plainly and once pipelined (-R 64 -B 32768). Compared, per run: the client's output after
normalisation (root paths become ROOT; long listings keep type and permissions, size and name,
because owner names, link counts and date formats are the server's own; df figures become N),
its exit code, and the final server and local trees (type, permissions, size, sha256, link text).

Differences that are expected are listed in tests/data/sftp/compare-expected.txt with their
reason; each entry names a batch command (or "tree PATH", "local PATH", "exit") and may give the
exact normalised lines our side prints for it. The script prints every difference, marks the
listed ones, and exits 1 when an unlisted one remains (0 otherwise, 2 on a usage error).

Fixture roots must hold no spaces: sftp -D splits its command on them.
Call it with /usr/bin/python3 or any Python 3.9+.
"""

import argparse
import difflib
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), 'data', 'sftp')
REFERENCE = '/usr/lib/openssh/sftp-server'
SFTP = '/usr/bin/sftp'
PASSES = (('plain', []), ('pipelined', ['-R', '64', '-B', '32768']))

MIB = 1024 * 1024


# ---- The fixture

def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, 'wb') as out:
        left = size
        while left > 0:
            n = min(left, 65536)
            out.write(rng.randbytes(n) if hasattr(rng, 'randbytes') else bytes(rng.getrandbits(8) for _ in range(n)))
            left -= n


def make_fixture(root, local):
    """The server's tree and the client's local directory, the same for every side."""
    os.makedirs(root)
    os.makedirs(local)
    write_random(os.path.join(root, 'big'), 10 * MIB, 1)
    write_random(os.path.join(root, 'partial'), MIB, 2)
    open(os.path.join(root, 'empty'), 'wb').close()
    with open(os.path.join(root, 'one'), 'wb') as out:
        out.write(b'1')
    with open(os.path.join(root, 'small'), 'wb') as out:
        out.write(b'small file\n')
    os.makedirs(os.path.join(root, 'renames'))
    for name, text in (('renames/a', b'file a\n'), ('renames/existing', b'existing file\n'),
                       ('readonly', b'read only\n'),
                       ('back\\slash', b'backslash\n'), ('gr\u00fc\u00dfe.txt', b'utf-8 name\n')):
        with open(os.path.join(root, name), 'wb') as out:
            out.write(text)
    os.chmod(os.path.join(root, 'readonly'), 0o444)
    os.makedirs(os.path.join(root, 'dir', 'sub'))
    with open(os.path.join(root, 'dir', 'inner'), 'wb') as out:
        out.write(b'inner\n')
    with open(os.path.join(root, 'dir', 'sub', 'deep'), 'wb') as out:
        out.write(b'deep\n')
    os.makedirs(os.path.join(root, 'emptydir'))
    os.symlink('small', os.path.join(root, 'link-file'))
    os.symlink('dir', os.path.join(root, 'link-dir'))
    os.symlink('missing', os.path.join(root, 'dangling'))

    write_random(os.path.join(local, 'upload'), 300 * 1024 + 7, 3)
    open(os.path.join(local, 'nothing'), 'wb').close()
    os.makedirs(os.path.join(local, 'ltree', 'inner'))
    for name, size in (('ltree/a', 10), ('ltree/inner/b', 70000)):
        write_random(os.path.join(local, name), size, size)
    write_random(os.path.join(local, 'reupload'), 200 * 1024, 4)
    # reget continues this local copy; reput continues the remote one.
    with open(os.path.join(root, 'partial'), 'rb') as full, open(os.path.join(local, 'partial'), 'wb') as half:
        half.write(full.read(MIB // 2))
    with open(os.path.join(local, 'reupload'), 'rb') as full, open(os.path.join(root, 'reupload'), 'wb') as half:
        half.write(full.read(100 * 1024))

    # One fixed time for everything, so that client-formatted dates agree between the sides.
    stamp = 1700000000
    for base in (root, local):
        for dirpath, dirnames, filenames in os.walk(base, topdown=False):
            for name in filenames + dirnames:
                os.utime(os.path.join(dirpath, name), (stamp, stamp), follow_symlinks=False)
        os.utime(base, (stamp, stamp))


def tree_of(base):
    """path -> description of every entry below base (the base itself excluded)."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(base):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, base)
            st = os.lstat(path)
            mode = '%04o' % (st.st_mode & 0o7777)
            if os.path.islink(path):
                entries[rel] = 'link -> %s' % os.readlink(path)
            elif os.path.isdir(path):
                entries[rel] = 'dir %s' % mode
            else:
                with open(path, 'rb') as f:
                    digest = hashlib.sha256(f.read()).hexdigest()[:16]
                entries[rel] = 'file %s size=%d sha256=%s owner=%d:%d' % (mode, st.st_size, digest, st.st_uid,
                                                                          st.st_gid)
        # os.walk lists links to directories among dirnames but does not enter them.
    return entries


# ---- Running one side

LONG_LINE = re.compile(r'^([-dlcbps][-rwxsStT]{9}[+@.]?)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\d+)\s+'
                       r'(\w{3}\s+\d{1,2}\s+(?:\d{1,2}:\d{2}|\d{4}))\s(.*)$')
DF_LINE = re.compile(r'^\s*(\d+(\.\d+)?[KMGTPE]?B?\s+){4}\d+%\s*$')


def normalise(text, root):
    lines = []
    real = os.path.realpath(root)
    above = os.path.dirname(real)
    for line in text.splitlines():
        # The side's own folders; what lies above the root differs in name only.
        line = line.replace(real, 'ROOT').replace(root, 'ROOT').replace(above, 'ROOT/..')
        m = LONG_LINE.match(line)
        if m:
            # Type and permissions, size and name: owner and group are names on one side and
            # numbers on the other, and the link count and date format are the server's own.
            line = 'LONG %s %s %s' % (m.group(1), m.group(5), m.group(7))
        elif DF_LINE.match(line):
            line = re.sub(r'\d+(\.\d+)?[KMGTPE]?B?', 'N', line)
        lines.append(line.rstrip())
    return lines


def run_side(command, root, local, batch, extra, trace):
    # stdbuf works through LD_PRELOAD, which the server must not inherit (a sanitizer runtime
    # insists on being first).
    server = 'env -u LD_PRELOAD ' + command.replace('{root}', root)
    if trace:
        server = '%s %s --trace %s -- %s' % (sys.executable, os.path.abspath(__file__), trace, server)
    argv = ['stdbuf', '-oL', SFTP, '-q'] + extra + ['-b', batch, '-D', server]
    env = dict(os.environ, LC_ALL='C', TZ='UTC', COLUMNS='80')
    # stdbuf keeps the client's standard output line by line, so its error lines (standard error)
    # fall between the commands they belong to.
    try:
        done = subprocess.run(argv, cwd=local, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=240)
    except subprocess.TimeoutExpired as exc:
        # A hung server: what came so far, and a mark that shows in the comparison.
        partial = exc.stdout.decode('utf-8', 'replace') if exc.stdout else ''
        return -1, partial + '\n(timed out after 240 s)\n'
    return done.returncode, done.stdout.decode('utf-8', 'replace')


def sections(lines):
    """[(command, [lines])]: each batch command with the lines printed for it."""
    result = [('(start)', [])]
    for line in lines:
        if line.startswith('sftp> '):
            result.append((line[len('sftp> '):], []))
        else:
            result[-1][1].append(line)
    return result


# ---- The list of expected differences

class Expected:
    """Entries of compare-expected.txt:

        [KEY]
        reason: why the sides differ (one or more lines)
        ours: an exact normalised line our side prints for that command (optional, repeatable)
        ours-re: the same as a regular expression the whole line must match
        theirs-without-re: our side prints the reference's lines less those matching this

    KEY is a batch command as written in the batch, "tree PATH", "local PATH" or "exit". An entry
    with neither "ours" nor "theirs-without" lines accepts any difference of its key."""

    def __init__(self, path):
        self.entries = {}
        self.used = set()
        if not path or not os.path.exists(path):
            return
        key = None
        with open(path, encoding='utf-8') as f:
            for raw in f:
                line = raw.rstrip('\n')
                if not line.strip() or line.startswith('#'):
                    continue
                if line.startswith('[') and line.endswith(']'):
                    key = line[1:-1]
                    self.entries[key] = {'reason': [], 'ours': None, 'without': None}
                elif key is None:
                    raise SystemExit('%s: text before the first [entry]: %s' % (path, line))
                elif line.startswith('ours:') or line.startswith('ours-re:'):
                    entry = self.entries[key]
                    text = line.split(':', 1)[1].strip()
                    pattern = re.escape(text) if line.startswith('ours:') else text
                    entry['ours'] = (entry['ours'] or []) + [re.compile(pattern)]
                elif line.startswith('theirs-without-re:'):
                    entry = self.entries[key]
                    entry['without'] = (entry['without'] or []) + [re.compile(line.split(':', 1)[1].strip())]
                else:
                    self.entries[key]['reason'].append(line[len('reason:'):].strip()
                                                       if line.startswith('reason:') else line.strip())

    def explains(self, key, our_lines=None, their_lines=None):
        entry = self.entries.get(key)
        if entry is None:
            return None
        if our_lines is not None and entry['ours'] is not None:
            if len(entry['ours']) != len(our_lines) or not all(
                    p.fullmatch(line) for p, line in zip(entry['ours'], our_lines)):
                return None
        if our_lines is not None and their_lines is not None and entry['without'] is not None:
            kept = [line for line in their_lines if not any(p.fullmatch(line) for p in entry['without'])]
            if kept != our_lines:
                return None
        self.used.add(key)
        return ' '.join(entry['reason'])


# ---- Comparing

def compare_pass(name, extra, args, work, expected, batch):
    report = []
    results = {}
    for side, command in (('left', args.left), ('right', args.right)):
        base = os.path.join(work, name, side)
        root, local = os.path.join(base, 'root'), os.path.join(base, 'local')
        make_fixture(root, local)
        trace = os.path.join(base, 'trace.log') if args.trace_sides else None
        code, out = run_side(command, root, local, batch, extra, trace)
        with open(os.path.join(base, 'output.txt'), 'w', encoding='utf-8') as f:
            f.write(out)
        results[side] = dict(code=code, lines=normalise(out, root), root=tree_of(root), local=tree_of(local),
                             raw=out)

    left, right = results['left'], results['right']
    unexplained = 0

    def note(key, detail, our_lines=None, their_lines=None):
        nonlocal unexplained
        reason = expected.explains(key, our_lines, their_lines)
        if reason is None:
            unexplained += 1
            report.append('DIFFERENCE [%s] %s' % (key, detail))
        else:
            report.append('expected   [%s] %s\n           because: %s' % (key, detail, reason))

    if left['code'] != right['code']:
        note('exit', 'exit code %d (left) vs %d (right)' % (left['code'], right['code']))

    ls, rs = sections(left['lines']), sections(right['lines'])
    # Sections are compared while both runs ran the same commands; a batch that stopped early
    # (a crash, a failed command without "-") is reported from there on.
    same = 0
    while same < min(len(ls), len(rs)) and ls[same][0] == rs[same][0]:
        same += 1
    for (command, llines), (_, rlines) in zip(ls[:same], rs[:same]):
        if llines != rlines:
            diff = '\n'.join('             ' + d for d in
                             difflib.unified_diff(rlines, llines, 'right', 'left', lineterm='', n=0))
            note(command, 'output differs:\n' + diff, llines, rlines)
    if same < len(ls) or same < len(rs):
        unexplained += 1
        rest = [line for command, lines in ls[same:] for line in ['sftp> ' + command] + lines]
        report.append('DIFFERENCE [commands] the left run %s after "%s"; its output from there:\n%s' % (
            'ran other commands' if same < len(ls) else 'stopped', ls[same - 1][0],
            '\n'.join('             ' + line for line in rest[:40])))

    for kind in ('root', 'local'):
        label = 'tree' if kind == 'root' else 'local'
        for path in sorted(set(left[kind]) | set(right[kind])):
            lv, rv = left[kind].get(path, '(absent)'), right[kind].get(path, '(absent)')
            if lv != rv:
                note('%s %s' % (label, path), 'left: %s | right: %s' % (lv, rv))
    return unexplained, report


def compare(args):
    if not os.path.exists(SFTP):
        print('%s is not installed' % SFTP, file=sys.stderr)
        return 2
    work = args.work or tempfile.mkdtemp(prefix='sftp-compare-')
    work = os.path.realpath(work)
    if ' ' in work:
        print('the work directory must hold no spaces: %s' % work, file=sys.stderr)
        return 2
    if os.path.exists(work) and os.listdir(work):
        shutil.rmtree(work)
    os.makedirs(work, exist_ok=True)

    with open(args.batch, encoding='utf-8') as f:
        text = f.read().replace('{uid}', str(os.getuid())).replace('{gid}', str(os.getgid()))
    batch = os.path.join(work, 'compare.batch')
    with open(batch, 'w', encoding='utf-8') as f:
        f.write(text)

    expected = Expected(args.expected)
    total = 0
    for name, extra in PASSES:
        if args.only and name != args.only:
            continue
        unexplained, report = compare_pass(name, extra, args, work, expected, batch)
        total += unexplained
        print('== %s run (%s): %d unexplained difference(s)' % (name, ' '.join(extra) or 'default options',
                                                                 unexplained))
        for line in report:
            print(line)
    unused = sorted(set(expected.entries) - expected.used)
    if unused:
        print('== listed differences that did not occur: ' + ', '.join(unused))
    if not args.keep and total == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print('== outputs and trees kept in %s' % work)
    return 1 if total else 0


# ---- The tracing relay

TYPES = {1: 'INIT', 2: 'VERSION', 3: 'OPEN', 4: 'CLOSE', 5: 'READ', 6: 'WRITE', 7: 'LSTAT', 8: 'FSTAT',
         9: 'SETSTAT', 10: 'FSETSTAT', 11: 'OPENDIR', 12: 'READDIR', 13: 'REMOVE', 14: 'MKDIR', 15: 'RMDIR',
         16: 'REALPATH', 17: 'STAT', 18: 'RENAME', 19: 'READLINK', 20: 'SYMLINK', 21: 'LINK', 22: 'BLOCK',
         23: 'UNBLOCK', 101: 'STATUS', 102: 'HANDLE', 103: 'DATA', 104: 'NAME', 105: 'ATTRS', 200: 'EXTENDED',
         201: 'EXTENDED_REPLY'}
# Per request type, what follows the id: s = string, h = handle (hex), u = uint32, q = uint64,
# a = attributes (version 3), d = data (its length only).
LAYOUT = {3: 'sua', 4: 'h', 5: 'hqu', 6: 'hqd', 7: 's', 8: 'h', 9: 'sa', 10: 'ha', 11: 's', 12: 'h', 13: 's',
          14: 'sa', 15: 's', 16: 's', 17: 's', 18: 'ss', 19: 's', 20: 'ss', 102: 'h', 103: 'd', 105: 'a'}


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        (v,) = struct.unpack('>I', self.data[self.pos:self.pos + 4])
        self.pos += 4
        return v

    def u64(self):
        (v,) = struct.unpack('>Q', self.data[self.pos:self.pos + 8])
        self.pos += 8
        return v

    def string(self):
        n = self.u32()
        if self.pos + n > len(self.data):
            raise ValueError('string of %d bytes overruns the packet' % n)
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def attrs(self):
        flags = self.u32()
        parts = []
        if flags & 1:
            parts.append('size=%d' % self.u64())
        if flags & 2:
            parts.append('uid=%d gid=%d' % (self.u32(), self.u32()))
        if flags & 4:
            parts.append('perm=%o' % self.u32())
        if flags & 8:
            parts.append('atime=%d mtime=%d' % (self.u32(), self.u32()))
        if flags & 0x80000000:
            for _ in range(self.u32()):
                parts.append('ext:%s' % self.string().decode('utf-8', 'replace'))
                self.string()
        return '{%s}' % ' '.join(parts)


def describe(packet, version):
    if not packet:
        return '(empty)'
    kind = packet[0]
    r = Reader(packet)
    r.pos = 1
    name = TYPES.get(kind, str(kind))
    try:
        if kind in (1, 2):
            text = '%s version=%d' % (name, r.u32())
            while r.pos < len(packet):
                text += ' %s=%r' % (r.string().decode('utf-8', 'replace'), r.string()[:40])
            return text
        fields = ['%s id=%d' % (name, r.u32())]
        if kind == 101:
            fields.append('code=%d' % r.u32())
            if r.pos < len(packet):
                fields.append('msg=%r' % r.string().decode('utf-8', 'replace'))
                r.string()
        elif kind == 104:
            count = r.u32()
            fields.append('count=%d' % count)
            for i in range(count):
                entry = r.string().decode('utf-8', 'replace')
                longname = r.string().decode('utf-8', 'replace')
                attrs = r.attrs() if version <= 3 else ''
                # A listing's first entries show its form; the rest only their names.
                fields.append('%r %r %s' % (entry, longname, attrs) if i < 3 else repr(entry))
        elif kind == 200:
            fields.append(r.string().decode('utf-8', 'replace'))
            fields.append('(%d more bytes)' % (len(packet) - r.pos))
        else:
            for code in LAYOUT.get(kind, ''):
                if code == 's':
                    fields.append(repr(r.string().decode('utf-8', 'replace')))
                elif code == 'h':
                    fields.append('handle=%s' % r.string().hex())
                elif code == 'u':
                    fields.append('u32=%#x' % r.u32())
                elif code == 'q':
                    fields.append('offset=%d' % r.u64())
                elif code == 'd':
                    fields.append('data=%d bytes' % len(r.string()))
                elif code == 'a':
                    fields.append(r.attrs() if version <= 3 else '(attrs)')
            if r.pos < len(packet):
                fields.append('(%d bytes more)' % (len(packet) - r.pos))
        return ' '.join(fields)
    except (struct.error, ValueError) as exc:
        return '%s (undecodable: %s) %s' % (name, exc, packet[:64].hex())


def relay(source, sink, direction, log, lock, state):
    buffer = b''
    while True:
        chunk = os.read(source, 65536)
        if not chunk:
            break
        os.write(sink, chunk) if isinstance(sink, int) else (sink.write(chunk), sink.flush())
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack('>I', buffer[:4])
            if len(buffer) < 4 + length:
                break
            packet, buffer = buffer[4:4 + length], buffer[4 + length:]
            if packet and packet[0] == 2 and len(packet) >= 5:
                state['version'] = struct.unpack('>I', packet[1:5])[0]
            with lock:
                log.write('%s %s\n' % (direction, describe(packet, state['version'])))
                log.flush()
    with lock:
        log.write('%s (end of stream)\n' % direction)
        log.flush()


def trace(log_path, command):
    with open(log_path, 'a', encoding='utf-8') as log:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lock = threading.Lock()
        state = {'version': 3}
        out = threading.Thread(target=relay, args=(child.stdout.fileno(), 1, '<-', log, lock, state))
        out.start()
        try:
            relay(0, child.stdin.fileno(), '->', log, lock, state)
        except BrokenPipeError:
            pass  # the server ended first
        child.stdin.close()
        out.join()
        return child.wait()


def main(argv):
    if '--trace' in argv:
        parser = argparse.ArgumentParser()
        parser.add_argument('--trace', required=True, metavar='LOG')
        parser.add_argument('command', nargs=argparse.REMAINDER)
        args = parser.parse_args(argv)
        command = args.command[1:] if args.command[:1] == ['--'] else args.command
        if not command:
            parser.error('--trace needs a command after --')
        return trace(args.trace, command)

    parser = argparse.ArgumentParser(description='Compares two SFTP servers through OpenSSH\'s sftp -b.')
    parser.add_argument('--ours', metavar='PROGRAM', help='our stdio server; sets --left')
    parser.add_argument('--left', metavar='TEMPLATE', help='the server compared ({root} is its tree)')
    parser.add_argument('--right', metavar='TEMPLATE', default=REFERENCE + ' -d {root}',
                        help='the reference (default: %(default)s)')
    parser.add_argument('--batch', default=os.path.join(DATA, 'compare.batch'))
    parser.add_argument('--expected', default=os.path.join(DATA, 'compare-expected.txt'),
                        help='the listed differences; "none" lists none')
    parser.add_argument('--work', metavar='DIR', help='where the trees go (emptied first; default a new one)')
    parser.add_argument('--only', choices=[p[0] for p in PASSES], help='run one pass only')
    parser.add_argument('--keep', action='store_true', help='keep the work directory')
    parser.add_argument('--trace-sides', action='store_true', help='write each side\'s packets to trace.log')
    args = parser.parse_args(argv)
    if args.ours:
        if args.left:
            parser.error('--ours and --left exclude each other')
        args.left = args.ours + ' --root {root} --max-version 3'
    if not args.left:
        parser.error('--ours PROGRAM or --left TEMPLATE is required')
    if args.expected == 'none':
        args.expected = None
    return compare(args)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
