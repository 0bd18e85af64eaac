#!/usr/bin/python3
"""Checks the SFTP server's extensions against tools that know nothing of our code.

  sftp_extensions_check.py --server PROGRAM [--keep]

PROGRAM is tests/tools/sftp-stdio-server. Two kinds of check, each on a fresh fixture tree:

- OpenSSH's sftp client drives the server through a pipe (sftp -D) and must use the extensions
  the server announces: `ln` (hardlink@openssh.com), `rename` over an existing file
  (posix-rename@openssh.com), `df` (statvfs@openssh.com) and `cp` (copy-data). The tree is then
  checked: one inode for both link names, the renamed content, the df and df -i figures against
  each other and their totals against statvfs(3) of the served directory, the copy against the
  original with cmp(1).
- A small raw SFTP client sends check-file-name, check-file-handle, md5-hash, md5-hash-handle,
  copy-file and copy-data requests; each digest must equal what md5sum, sha1sum, sha256sum,
  sha384sum or sha512sum print for the same byte range (cut out with dd), and each copy must
  equal the range it came from (cmp).

Prints one line per check and exits 1 when any fails.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SFTP = '/usr/bin/sftp'

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE = 1, 2, 3, 4
FXP_STATUS, FXP_HANDLE, FXP_EXTENDED, FXP_EXTENDED_REPLY = 101, 102, 200, 201
READ, WRITE, CREAT, TRUNC = 0x1, 0x2, 0x8, 0x10

DIGEST_SIZES = {'md5': 16, 'sha1': 20, 'sha256': 32, 'sha384': 48, 'sha512': 64}

failures = []


def check(name, ok, detail=''):
    print(('ok      ' if ok else 'FAILED  ') + name + ('' if ok or not detail else ': ' + detail))
    if not ok:
        failures.append(name)


def write_random(path, size, seed):
    # A fixed pseudo-random pattern, so that a failure can be reproduced byte for byte.
    state = seed
    chunk = bytearray()
    with open(path, 'wb') as out:
        while size > 0:
            chunk.clear()
            for _ in range(min(size, 65536) // 4 + 1):
                state = (state * 1103515245 + 12345) & 0xFFFFFFFF
                chunk += struct.pack('>I', state)
            piece = bytes(chunk[:min(size, 65536)])
            out.write(piece)
            size -= len(piece)


def tool_digest(algorithm, path, offset=0, length=None):
    """The digest that coreutils prints for [offset, offset + length) of the file."""
    count = '' if length is None else ' count=%d' % length
    command = 'dd if=%s bs=1M iflag=skip_bytes,count_bytes skip=%d%s status=none | %ssum' % (
        path, offset, count, algorithm)
    out = subprocess.run(['/bin/sh', '-c', command], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def cmp_range(path, offset, length, other):
    """Whether `other` holds exactly [offset, offset + length) of `path` (cmp(1) decides)."""
    command = 'dd if=%s bs=1M iflag=skip_bytes,count_bytes skip=%d count=%d status=none | cmp -s - %s' % (
        path, offset, length, other)
    return subprocess.run(['/bin/sh', '-c', command]).returncode == 0


class RawSftp:
    """Just enough of an SFTP version 3 client to send extension requests by hand."""

    def __init__(self, server, root):
        self.proc = subprocess.Popen([server, '--root', root], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 1
        self.send(struct.pack('>BI', FXP_INIT, 3))
        kind, payload = self.receive()
        if kind != FXP_VERSION:
            raise RuntimeError('no VERSION reply')
        (self.version,) = struct.unpack('>I', payload[:4])
        self.extensions = {}
        rest = payload[4:]
        while rest:
            name, rest = self.take_string(rest)
            data, rest = self.take_string(rest)
            self.extensions[name.decode()] = data

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)

    def send(self, body):
        self.proc.stdin.write(struct.pack('>I', len(body)) + body)
        self.proc.stdin.flush()

    def receive(self):
        header = self.proc.stdout.read(4)
        if len(header) < 4:
            raise RuntimeError('the server closed the pipe')
        (length,) = struct.unpack('>I', header)
        body = self.proc.stdout.read(length)
        return body[0], body[1:]

    @staticmethod
    def string(data):
        if isinstance(data, str):
            data = data.encode()
        return struct.pack('>I', len(data)) + data

    @staticmethod
    def take_string(data):
        (length,) = struct.unpack('>I', data[:4])
        return data[4:4 + length], data[4 + length:]

    def request(self, kind, body):
        request_id = self.next_id
        self.next_id += 1
        self.send(struct.pack('>BI', kind, request_id) + body)
        reply_kind, payload = self.receive()
        (reply_id,) = struct.unpack('>I', payload[:4])
        if reply_id != request_id:
            raise RuntimeError('reply for id %d to request %d' % (reply_id, request_id))
        return reply_kind, payload[4:]

    def extended(self, name, body):
        return self.request(FXP_EXTENDED, self.string(name) + body)

    def status_of(self, kind, payload):
        if kind != FXP_STATUS:
            return None, 'reply type %d' % kind
        (code,) = struct.unpack('>I', payload[:4])
        message, _ = self.take_string(payload[4:])
        return code, message.decode(errors='replace')

    def open(self, path, flags):
        kind, payload = self.request(FXP_OPEN, self.string(path) + struct.pack('>II', flags, 0))
        if kind != FXP_HANDLE:
            raise RuntimeError('open %s: %s' % (path, self.status_of(kind, payload)))
        handle, _ = self.take_string(payload)
        return handle

    def close_handle(self, handle):
        code, message = self.status_of(*self.request(FXP_CLOSE, self.string(handle)))
        if code != 0:
            raise RuntimeError('close: %s %s' % (code, message))


def check_file_reply(sftp, kind, payload):
    """(algorithm, [hex digests]) of a check-file reply, or raises with the status."""
    if kind != FXP_EXTENDED_REPLY:
        raise RuntimeError('check-file answered %s' % (sftp.status_of(kind, payload),))
    algorithm, rest = sftp.take_string(payload)
    algorithm = algorithm.decode()
    size = DIGEST_SIZES[algorithm]
    if len(rest) % size:
        raise RuntimeError('%d hash bytes for %s' % (len(rest), algorithm))
    return algorithm, [rest[i:i + size].hex() for i in range(0, len(rest), size)]


def hashing_checks(server, work):
    root = os.path.join(work, 'hash-root')
    os.makedirs(root)
    big = os.path.join(root, 'big')
    write_random(big, 300000, 7)
    sftp = RawSftp(server, root)
    try:
        # Single mode: one digest of a range, for every algorithm a client can name.
        cases = [('md5', 0, 0), ('sha1', 0, 0), ('sha256', 1000, 70000), ('sha384', 299990, 0),
                 ('sha512', 65536, 65536), ('sha256', 250000, 100000)]
        for algorithm, offset, length in cases:
            body = sftp.string('big') + sftp.string(algorithm) + struct.pack('>QQI', offset, length, 0)
            chosen, values = check_file_reply(sftp, *sftp.extended('check-file-name', body))
            reach = None if length == 0 else length
            expected = tool_digest(algorithm, big, offset, reach)
            check('check-file-name %s [%d,+%d]' % (algorithm, offset, length),
                  chosen == algorithm and values == [expected], '%s %s, %ssum says %s' % (chosen, values, algorithm,
                                                                                          expected))

        # The first name of the client's list that the server knows is used.
        body = sftp.string('big') + sftp.string('SHA1,whirlpool,sha256,md5') + struct.pack('>QQI', 0, 0, 0)
        chosen, values = check_file_reply(sftp, *sftp.extended('check-file-name', body))
        check('check-file-name picks the first known algorithm', chosen == 'sha256' and
              values == [tool_digest('sha256', big)], chosen)

        # Block mode over a handle: one digest per block of the range, the last one short.
        handle = sftp.open('big', READ)
        for offset, length, block in [(0, 0, 65536), (12345, 200000, 32768), (299000, 0, 4096)]:
            body = sftp.string(handle) + sftp.string('sha1') + struct.pack('>QQI', offset, length, block)
            _, values = check_file_reply(sftp, *sftp.extended('check-file-handle', body))
            end = 300000 if length == 0 else offset + length
            expected = [tool_digest('sha1', big, start, min(block, end - start)) for start in range(offset, end, block)]
            check('check-file-handle sha1 blocks of %d over [%d,%d)' % (block, offset, end), values == expected,
                  '%d digests, %d expected' % (len(values), len(expected)))

        # md5-hash by name and by handle; the quick-check hash is not a condition.
        for name, target in [('md5-hash', sftp.string('big')), ('md5-hash-handle', sftp.string(handle))]:
            body = target + struct.pack('>QQ', 4096, 100000) + sftp.string(b'\0' * 16)
            kind, payload = sftp.extended(name, body)
            ok = kind == FXP_EXTENDED_REPLY
            if ok:
                reply_name, rest = sftp.take_string(payload)
                value, _ = sftp.take_string(rest)
                ok = reply_name == b'md5-hash' and value.hex() == tool_digest('md5', big, 4096, 100000)
            check(name + ' [4096,+100000]', ok, str(sftp.status_of(kind, payload)) if kind == FXP_STATUS else '')
        sftp.close_handle(handle)
    finally:
        sftp.close()


def copy_checks(server, work):
    root = os.path.join(work, 'copy-root')
    os.makedirs(os.path.join(root, 'into'))
    source = os.path.join(root, 'source')
    write_random(source, 1000000, 11)
    write_random(os.path.join(root, 'old'), 5000, 12)
    sftp = RawSftp(server, root)
    try:
        def copy_file(src, dst, overwrite):
            body = sftp.string(src) + sftp.string(dst) + (b'' if overwrite is None else bytes([overwrite]))
            return sftp.status_of(*sftp.extended('copy-file', body))

        code, message = copy_file('source', 'copied', 0)
        check('copy-file to a new name', code == 0 and cmp_range(source, 0, 1000000, os.path.join(root, 'copied')),
              '%s %s' % (code, message))
        code, message = copy_file('source', 'old', None)
        # Version 3 has no SSH_FX_FILE_ALREADY_EXISTS (11): the general failure (4).
        check('copy-file onto an existing file without overwrite is refused', code == 4,
              '%s %s' % (code, message))
        code, message = copy_file('source', 'old', 1)
        check('copy-file with overwrite replaces the file', code == 0 and
              cmp_range(source, 0, 1000000, os.path.join(root, 'old')), '%s %s' % (code, message))
        code, message = copy_file('source', 'into', 0)
        check('copy-file into a directory keeps the name', code == 0 and
              cmp_range(source, 0, 1000000, os.path.join(root, 'into', 'source')), '%s %s' % (code, message))

        # copy-data between two handles, from an offset, for a length and to the end.
        read = sftp.open('source', READ)
        for name, offset, length, expected_length in [('part', 70001, 200000, 200000), ('rest', 999000, 0, 1000),
                                                      ('past-end', 900000, 268435456, 100000)]:
            write = sftp.open(name, WRITE | CREAT | TRUNC)
            body = (sftp.string(read) + struct.pack('>QQ', offset, length) + sftp.string(write) +
                    struct.pack('>Q', 0))
            code, message = sftp.status_of(*sftp.extended('copy-data', body))
            sftp.close_handle(write)
            check('copy-data %s [%d,+%d]' % (name, offset, length), code == 0 and
                  cmp_range(source, offset, expected_length, os.path.join(root, name)), '%s %s' % (code, message))
        sftp.close_handle(read)
    finally:
        sftp.close()


def openssh_checks(server, work):
    root = os.path.join(work, 'openssh-root')
    os.makedirs(root)
    write_random(os.path.join(root, 'small'), 3000, 21)
    write_random(os.path.join(root, 'big'), 3 * 1024 * 1024 + 17, 22)
    with open(os.path.join(root, 'a'), 'w') as out:
        out.write('new content\n')
    with open(os.path.join(root, 'existing'), 'w') as out:
        out.write('old content\n')
    batch = os.path.join(work, 'batch')
    with open(batch, 'w') as out:
        out.write('ln small hard\nrename a existing\ncp big big-copy\n')
    command = '%s --root %s' % (server, root)
    run = subprocess.run([SFTP, '-q', '-b', batch, '-D', command], capture_output=True, text=True, timeout=120)
    check('sftp batch (ln, rename, cp) succeeds', run.returncode == 0, run.stdout + run.stderr)

    small, hard = os.stat(os.path.join(root, 'small')), None
    try:
        hard = os.stat(os.path.join(root, 'hard'))
    except FileNotFoundError:
        pass
    check('ln made a hard link', hard is not None and hard.st_ino == small.st_ino and small.st_nlink == 2)
    existing = open(os.path.join(root, 'existing')).read() if os.path.exists(os.path.join(root, 'existing')) else ''
    check('rename replaced the existing file', existing == 'new content\n' and
          not os.path.exists(os.path.join(root, 'a')), repr(existing))
    copy = os.path.join(root, 'big-copy')
    check('cp copied the file', os.path.exists(copy) and
          subprocess.run(['cmp', os.path.join(root, 'big'), copy]).returncode == 0)

    # df prints Size, Used, Avail, (root) and %Capacity in KiB from one statvfs reply, df -i the
    # same for inodes. One reading of each is judged, never the best of several: the free figures
    # against the reply's own totals (free never above total, avail never above free), which no
    # other writer can make a correct reply cross, and the totals against statvfs(3) of the served
    # directory on either side of it (other processes move free space, not the size of the volume;
    # where a file system moves that too, the reply's lies between the two readings).
    df_batch = os.path.join(work, 'df-batch')
    with open(df_batch, 'w') as out:
        out.write('df\ndf -i\n')
    before = os.statvfs(root)
    run = subprocess.run([SFTP, '-q', '-b', df_batch, '-D', command], capture_output=True, text=True, timeout=120)
    after = os.statvfs(root)
    rows = []
    for line in run.stdout.splitlines():
        fields = line.split()
        if len(fields) == 5 and fields[0].isdigit() and fields[4].endswith('%'):
            rows.append([int(value) for value in fields[:4]] + [int(fields[4][:-1])])
    check('df and df -i each print one row of figures', run.returncode == 0 and len(rows) == 2,
          run.stdout + run.stderr)
    if len(rows) != 2:
        return
    totals = {'df': [vfs.f_frsize * vfs.f_blocks // 1024 for vfs in (before, after)],
              'df -i': [vfs.f_files for vfs in (before, after)]}
    for name, (size, used, avail, free, capacity) in zip(('df', 'df -i'), rows):
        detail = 'size %d, used %d, avail %d, (root) %d, %d%%' % (size, used, avail, free, capacity)
        # Used is size less (root), each rounded down to KiB on its own: one apart at most.
        check(name + ' shows avail <= (root) <= size, and used the rest', avail <= free <= size and
              0 <= size - free - used <= 1, detail)
        check(name + ' shows the capacity its used and size give', size > 0 and
              abs(capacity - 100 * used // size) <= 1, detail)
        low, high = min(totals[name]), max(totals[name])
        check(name + ' shows the total statvfs(3) reports', low <= size <= high,
              '%s against %d..%d' % (detail, low, high))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--keep', action='store_true')
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='sftp-extensions-')
    try:
        for checks in (openssh_checks, hashing_checks, copy_checks):
            try:
                checks(args.server, work)
            except Exception as error:  # one broken group must not hide the others' results
                check(checks.__name__, False, repr(error))
    finally:
        if args.keep:
            print('== trees kept in ' + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print('== %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
