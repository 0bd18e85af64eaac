#!/usr/bin/python3
"""Drives an SFTP server with asyncssh's SFTP client at one protocol version and checks every
result against the server's tree on the local file system, which this script can read directly
(the server runs on this machine and serves ROOT).

usage: asyncssh_sftp_client.py --port P --user U --key KEY --version N --root ROOT
                               [--expect-version M] [--work NAME] [--asyncssh-debug LEVEL]

The client asks for version N; the session must settle on M (default N), the lower of N and
the server's highest, and the checks follow M.

The server's working directory must be ROOT (REALPATH "." answers it). The script makes its
fixtures in ROOT/NAME (default "asyncssh-vN"), which must not exist yet, and prints one line per
check, "PASS name" or "FAIL name: detail", then "version=N". Exit code 0 when every check
passed, 1 when one failed, 2 when the client could not connect or start.

Error codes are checked against what each version's draft defines, but where a draft has a
more specific code (FILE_ALREADY_EXISTS 11, DIR_NOT_EMPTY 18, NOT_A_DIRECTORY 19,
FILE_IS_A_DIRECTORY 24) the plain SSH_FX_FAILURE (4) is taken as well: our server answers an
exclusive open or a rename onto an existing file, a non-empty directory and RMDIR of something
that is not a directory with it at every version.

Call it with /usr/bin/python3: Debian's asyncssh (2.10.1) belongs to that interpreter.
"""

import argparse
import asyncio
import hashlib
import os
import stat
import sys
import warnings

warnings.filterwarnings('ignore', message='.*has been deprecated')

import asyncssh  # noqa: E402
from asyncssh.constants import (FILEXFER_TYPE_DIRECTORY, FILEXFER_TYPE_REGULAR,  # noqa: E402
                                FILEXFER_TYPE_SYMLINK, FILEXFER_TYPE_UNKNOWN)

FX_NO_SUCH_FILE, FX_FAILURE, FX_OP_UNSUPPORTED = 2, 4, 8
FX_FILE_ALREADY_EXISTS, FX_DIR_NOT_EMPTY, FX_NOT_A_DIRECTORY, FX_FILE_IS_A_DIRECTORY = 11, 18, 19, 24


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, name, ok, detail=''):
        if ok:
            print('PASS %s' % name)
        else:
            self.failed += 1
            print('FAIL %s: %s' % (name, detail))
        sys.stdout.flush()
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, 'got %r, want %r' % (got, want))


def type_of(attrs):
    if attrs.type != FILEXFER_TYPE_UNKNOWN:
        return attrs.type
    mode = attrs.permissions or 0
    if stat.S_ISDIR(mode):
        return FILEXFER_TYPE_DIRECTORY
    if stat.S_ISLNK(mode):
        return FILEXFER_TYPE_SYMLINK
    if stat.S_ISREG(mode):
        return FILEXFER_TYPE_REGULAR
    return FILEXFER_TYPE_UNKNOWN


def local_type(st):
    if stat.S_ISDIR(st.st_mode):
        return FILEXFER_TYPE_DIRECTORY
    if stat.S_ISLNK(st.st_mode):
        return FILEXFER_TYPE_SYMLINK
    if stat.S_ISREG(st.st_mode):
        return FILEXFER_TYPE_REGULAR
    return FILEXFER_TYPE_UNKNOWN


def known_codes(code):
    """The codes a server may answer for a failure whose specific code is `code`."""
    return {code, FX_FAILURE}


async def expect_error(checks, name, codes, operation):
    try:
        await operation
    except asyncssh.SFTPError as exc:
        return checks.check(name, exc.code in codes, 'status %d "%s", want one of %s' % (exc.code, exc.reason,
                                                                                         sorted(codes)))
    return checks.check(name, False, 'succeeded, want status %s' % sorted(codes))


def write_file(path, data):
    with open(path, 'wb') as out:
        out.write(data)


def read_file(path):
    with open(path, 'rb') as f:
        return f.read()


def make_fixture(work):
    os.mkdir(work)
    write_file(os.path.join(work, 'file'), b'0123456789abcdefghij')
    write_file(os.path.join(work, 'big'), os.urandom(3 * 1024 * 1024 + 5))
    os.mkdir(os.path.join(work, 'dir'))
    write_file(os.path.join(work, 'dir', 'inner'), b'inner')
    os.mkdir(os.path.join(work, 'full'))
    write_file(os.path.join(work, 'full', 'x'), b'x')
    os.symlink('file', os.path.join(work, 'link-file'))
    os.symlink('dir', os.path.join(work, 'link-dir'))
    os.symlink('missing', os.path.join(work, 'dangling'))
    write_file(os.path.join(work, 'existing'), b'existing')
    os.utime(os.path.join(work, 'file'), ns=(1600000000123456789, 1700000000987654321))


async def check_attributes(checks, sftp, version, work, base):
    path = base + '/file'
    local = os.stat(os.path.join(work, 'file'))
    attrs = await sftp.stat(path)
    checks.equal('stat size', attrs.size, local.st_size)
    # Version 3 carries the whole mode; from version 4 on the type has its own field, and
    # asyncssh keeps only the permission bits.
    if version >= 4:
        checks.equal('stat permissions', stat.S_IMODE(attrs.permissions or 0), stat.S_IMODE(local.st_mode))
    else:
        checks.equal('stat permissions', attrs.permissions, local.st_mode)
    checks.equal('stat type', type_of(attrs), FILEXFER_TYPE_REGULAR)
    checks.equal('stat mtime', attrs.mtime, int(local.st_mtime))
    checks.equal('stat atime', attrs.atime, int(local.st_atime))
    if version >= 4:
        checks.check('stat type field (v4+)', attrs.type == FILEXFER_TYPE_REGULAR, 'type %r' % attrs.type)
        # Owner and group are text from version 4 on: the name, or the number as text.
        import grp
        import pwd
        owners = {str(local.st_uid)}
        groups = {str(local.st_gid)}
        try:
            owners.add(pwd.getpwuid(local.st_uid).pw_name)
            groups.add(grp.getgrgid(local.st_gid).gr_name)
        except KeyError:
            pass
        checks.check('stat owner text (v4+)', attrs.owner in owners, 'owner %r, want one of %s' % (attrs.owner,
                                                                                                   sorted(owners)))
        checks.check('stat group text (v4+)', attrs.group in groups, 'group %r, want one of %s' % (attrs.group,
                                                                                                   sorted(groups)))
        if attrs.mtime_ns is not None:
            checks.equal('stat mtime nanoseconds (v4+)', attrs.mtime_ns, local.st_mtime_ns % 1000000000)
    else:
        checks.equal('stat uid (v3)', attrs.uid, local.st_uid)
        checks.equal('stat gid (v3)', attrs.gid, local.st_gid)

    d = await sftp.stat(base + '/dir')
    checks.equal('stat directory type', type_of(d), FILEXFER_TYPE_DIRECTORY)

    link = await sftp.lstat(base + '/link-file')
    checks.equal('lstat link type', type_of(link), FILEXFER_TYPE_SYMLINK)
    checks.equal('lstat link size', link.size, len('file'))
    followed = await sftp.stat(base + '/link-file')
    checks.equal('stat through link', (type_of(followed), followed.size), (FILEXFER_TYPE_REGULAR, local.st_size))
    dangling = await sftp.lstat(base + '/dangling')
    checks.equal('lstat dangling link', type_of(dangling), FILEXFER_TYPE_SYMLINK)
    await expect_error(checks, 'stat dangling link', {FX_NO_SUCH_FILE}, sftp.stat(base + '/dangling'))
    await expect_error(checks, 'stat missing', {FX_NO_SUCH_FILE}, sftp.stat(base + '/missing'))

    async with sftp.open(path, 'rb') as f:
        fattrs = await f.stat()
        checks.equal('fstat equals stat', (fattrs.size, fattrs.permissions, fattrs.mtime),
                     (attrs.size, attrs.permissions, attrs.mtime))

    await sftp.chmod(path, 0o640)
    checks.equal('setstat chmod', stat.S_IMODE(os.stat(os.path.join(work, 'file')).st_mode), 0o640)
    await sftp.utime(path, (1500000000, 1510000000))
    after = os.stat(os.path.join(work, 'file'))
    checks.equal('setstat utime', (int(after.st_atime), int(after.st_mtime)), (1500000000, 1510000000))
    await sftp.truncate(path, 7)
    checks.equal('setstat truncate', read_file(os.path.join(work, 'file')), b'0123456')
    await expect_error(checks, 'setstat missing', {FX_NO_SUCH_FILE}, sftp.chmod(base + '/missing', 0o600))
    async with sftp.open(path, 'r+b') as f:
        await f.chmod(0o600)
    checks.equal('fsetstat chmod', stat.S_IMODE(os.stat(os.path.join(work, 'file')).st_mode), 0o600)


async def check_listing(checks, sftp, work, base):
    names = await sftp.readdir(base)
    seen = {}
    for entry in names:
        name = entry.filename if isinstance(entry.filename, str) else entry.filename.decode()
        if name in ('.', '..'):
            continue
        checks.check('listing has %s once' % name, name not in seen, 'listed twice')
        seen[name] = entry
    wanted = sorted(os.listdir(work))
    checks.equal('listing names', sorted(seen), wanted)
    for name in wanted:
        if name not in seen:
            continue
        local = os.lstat(os.path.join(work, name))
        entry = seen[name].attrs
        # Links are listed as links: the entry's attributes are the link's own.
        checks.equal('listing type of %s' % name, type_of(entry), local_type(local))
        if not stat.S_ISDIR(local.st_mode):
            checks.equal('listing size of %s' % name, entry.size, local.st_size)
    await expect_error(checks, 'listing of a missing directory', {FX_NO_SUCH_FILE}, sftp.readdir(base + '/missing'))


async def check_files(checks, sftp, version, work, base):
    big = read_file(os.path.join(work, 'big'))
    async with sftp.open(base + '/big', 'rb') as f:
        data = await f.read()
    checks.check('read whole file', data == big, '%d bytes, want %d' % (len(data), len(big)))
    async with sftp.open(base + '/big', 'rb') as f:
        await f.seek(1000000)
        part = await f.read(5000)
        checks.check('read at offset', part == big[1000000:1005000], '%d bytes' % len(part))
        await f.seek(len(big))
        checks.equal('read at end of file', await f.read(100), b'')

    async with sftp.open(base + '/new', 'wb') as f:
        await f.write(b'hello world')
    checks.equal('open "w" creates', read_file(os.path.join(work, 'new')), b'hello world')
    async with sftp.open(base + '/new', 'r+b') as f:
        await f.write(b'HELLO', 6)
    checks.equal('write at offset', read_file(os.path.join(work, 'new')), b'hello HELLO')
    async with sftp.open(base + '/new', 'ab') as f:
        await f.write(b'!')
    checks.equal('open "a" appends', read_file(os.path.join(work, 'new')), b'hello HELLO!')
    async with sftp.open(base + '/new', 'wb') as f:
        await f.write(b'x')
    checks.equal('open "w" truncates', read_file(os.path.join(work, 'new')), b'x')
    async with sftp.open(base + '/exclusive', 'xb') as f:
        await f.write(b'made')
    checks.equal('open "x" creates', read_file(os.path.join(work, 'exclusive')), b'made')
    await expect_error(checks, 'open "x" on an existing file', known_codes(FX_FILE_ALREADY_EXISTS),
                       sftp.open(base + '/existing', 'xb'))
    await expect_error(checks, 'open "r" of a missing file', {FX_NO_SUCH_FILE}, sftp.open(base + '/missing', 'rb'))

    local_out = os.path.join(work, '..', os.path.basename(work) + '-download')
    await sftp.get(base + '/big', local_out)
    checks.check('get matches', read_file(local_out) == big, 'the downloaded copy differs')
    os.remove(local_out)
    await sftp.put(os.path.join(work, 'big'), base + '/uploaded')
    checks.check('put matches', hashlib.sha256(read_file(os.path.join(work, 'uploaded'))).digest() ==
                 hashlib.sha256(big).digest(), 'the uploaded copy differs')


async def check_paths(checks, sftp, version, work, base):
    await sftp.mkdir(os.path.basename(work) + '/made')
    checks.check('mkdir relative', os.path.isdir(os.path.join(work, 'made')), 'no directory made')
    await expect_error(checks, 'mkdir existing', known_codes(FX_FILE_ALREADY_EXISTS),
                       sftp.mkdir(base + '/made'))
    await expect_error(checks, 'mkdir under a missing parent', {FX_NO_SUCH_FILE, 10}, sftp.mkdir(base + '/no/x'))
    await sftp.rmdir(base + '/made')
    checks.check('rmdir', not os.path.exists(os.path.join(work, 'made')), 'still there')
    await expect_error(checks, 'rmdir non-empty', known_codes(FX_DIR_NOT_EMPTY), sftp.rmdir(base + '/full'))
    await expect_error(checks, 'rmdir missing', known_codes(FX_NO_SUCH_FILE), sftp.rmdir(base + '/missing'))

    await sftp.rename(base + '/existing', base + '/renamed')
    checks.check('rename', os.path.exists(os.path.join(work, 'renamed')) and
                 not os.path.exists(os.path.join(work, 'existing')), 'not moved')
    await expect_error(checks, 'rename onto an existing file', known_codes(FX_FILE_ALREADY_EXISTS),
                       sftp.rename(base + '/renamed', base + '/new'))
    checks.equal('rename onto an existing file keeps both', (read_file(os.path.join(work, 'renamed')),
                                                             read_file(os.path.join(work, 'new'))),
                 (b'existing', b'x'))
    await expect_error(checks, 'rename missing', {FX_NO_SUCH_FILE}, sftp.rename(base + '/missing', base + '/m2'))
    if version >= 5:
        # Versions 5 and 6 carry rename flags: OVERWRITE replaces the target in one step.
        await sftp.rename(base + '/renamed', base + '/new', flags=asyncssh.FXR_OVERWRITE)
        checks.check('rename with OVERWRITE (v5+)', read_file(os.path.join(work, 'new')) == b'existing' and
                     not os.path.exists(os.path.join(work, 'renamed')), 'not replaced')
        await sftp.rename(base + '/new', base + '/renamed')

    await sftp.remove(base + '/renamed')
    checks.check('remove', not os.path.exists(os.path.join(work, 'renamed')), 'still there')
    await expect_error(checks, 'remove missing', {FX_NO_SUCH_FILE}, sftp.remove(base + '/missing'))
    await expect_error(checks, 'remove a directory', known_codes(FX_FILE_IS_A_DIRECTORY) | {3},
                       sftp.remove(base + '/dir'))

    checks.equal('readlink', await sftp.readlink(base + '/link-file'), 'file')
    checks.equal('readlink dangling', await sftp.readlink(base + '/dangling'), 'missing')
    # asyncssh makes links with SSH_FXP_LINK from version 6 on, with SSH_FXP_SYMLINK before.
    await sftp.symlink('file', base + '/sl')
    checks.equal('symlink stores the target as sent', os.readlink(os.path.join(work, 'sl')), 'file')
    await sftp.symlink(os.path.join(work, 'dir'), base + '/sl-abs')
    checks.equal('symlink stores an absolute target as sent', os.readlink(os.path.join(work, 'sl-abs')),
                 os.path.join(work, 'dir'))
    checks.equal('readlink of a made link', await sftp.readlink(base + '/sl'), 'file')
    if version >= 6:
        await sftp.link(base + '/file', base + '/hard')
        checks.check('hard link (LINK request, v6)',
                     os.path.samefile(os.path.join(work, 'file'), os.path.join(work, 'hard')), 'not the same file')

    rp = await sftp.realpath(base + '/dir/../file')
    checks.equal('realpath normalises', rp, base + '/file')


async def run(args):
    checks = Checks()
    options = dict(username=args.user, client_keys=[args.key], known_hosts=None)
    try:
        conn = await asyncssh.connect('127.0.0.1', args.port, **options)
    except (OSError, asyncssh.Error) as exc:
        print('cannot connect: %s' % exc, file=sys.stderr)
        return 2
    async with conn:
        try:
            sftp = await conn.start_sftp_client(sftp_version=args.version)
        except (OSError, asyncssh.Error) as exc:
            print('cannot start the SFTP client: %s' % exc, file=sys.stderr)
            return 2
        async with sftp:
            # At version 3 the server takes SYMLINK's first path as the target, as OpenSSH's
            # does; asyncssh uses that order only for servers whose version string names such a
            # program. From version 4 on both follow the drafts (the link first).
            sftp._handler._nonstandard_symlink = sftp.version < 4
            checks.equal('negotiated version', sftp.version, args.expect_version or args.version)
            version = sftp.version
            root = os.path.realpath(args.root)
            cwd = await sftp.realpath('.')
            checks.equal('realpath "."', cwd, root)
            name = args.work or 'asyncssh-v%d' % version
            work = os.path.join(root, name)
            make_fixture(work)
            base = cwd + '/' + name
            for part in (check_attributes, check_listing, check_files, check_paths):
                try:
                    if part is check_listing:
                        await part(checks, sftp, work, base)
                    else:
                        await part(checks, sftp, version, work, base)
                except (OSError, asyncssh.Error) as exc:
                    checks.check(part.__name__, False, 'stopped by %s: %s' % (type(exc).__name__, exc))
    print('version=%d' % sftp.version)
    return 1 if checks.failed else 0


def main(argv):
    parser = argparse.ArgumentParser(description='Checks an SFTP server with asyncssh\'s client.')
    parser.add_argument('--port', type=int, required=True)
    parser.add_argument('--user', required=True)
    parser.add_argument('--key', required=True, help='the private key file')
    parser.add_argument('--version', type=int, required=True, choices=range(3, 7))
    parser.add_argument('--root', required=True, help='the directory the server serves')
    parser.add_argument('--expect-version', type=int, choices=range(3, 7),
                        help='the version the session must settle on (default: --version)')
    parser.add_argument('--work', help='the fixture directory under ROOT (default asyncssh-vN)')
    parser.add_argument('--asyncssh-debug', type=int, choices=(1, 2))
    args = parser.parse_args(argv)
    if args.asyncssh_debug:
        import logging
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
        asyncssh.set_log_level(logging.DEBUG)
        asyncssh.set_debug_level(args.asyncssh_debug)
    return asyncio.run(run(args))


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
