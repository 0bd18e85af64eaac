#!/usr/bin/python3
"""Our SFTP server over pipes (tests/tools/sftp-stdio-server) beside OpenSSH's sftp-server, under
the same OpenSSH sftp client (sftp -D), in one run: each row runs against both servers back to
back, REPEAT times, and the medians are reported with their ratios (ours / OpenSSH: above 1 means
we are slower or spend more).

usage: sftp_stdio_vs_openssh.py --ours PROGRAM [--size-mib N] [--files N] [--entries N] [--repeat N]

Rows: get and put of one file of N MiB (default 1024), put -r and get -r of a tree of N small files
(default 2,000), ls -l of a directory of N entries (default 10,000). Wall time is the sftp run's;
CPU is the server's user + sys, from GNU time around the server process.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REFERENCE = '/usr/lib/openssh/sftp-server'
SFTP = '/usr/bin/sftp'
TIME = '/usr/bin/time'


def make_tree(path, files):
    os.makedirs(path)
    for i in range(files):
        sub = os.path.join(path, 'd%02d' % (i % 20))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, 'f%05d' % i), 'wb') as out:
            out.write(os.urandom(1024 + (i * 37) % 4096))


def run_once(server_cmd, root, local, batch_lines):
    cpu_file = os.path.join(local, '..', 'cpu-%d.txt' % os.getpid())
    server = '%s -f "%%U %%S" -o %s %s' % (TIME, cpu_file, server_cmd.replace('{root}', root))
    batch = os.path.join(local, '..', 'batch.txt')
    with open(batch, 'w') as out:
        out.write('\n'.join(batch_lines) + '\n')
    started = time.monotonic()
    result = subprocess.run([SFTP, '-q', '-b', batch, '-D', server], cwd=local, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    wall = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError('sftp failed: %s' % result.stderr.decode(errors='replace'))
    with open(cpu_file) as cpu:
        user, system = cpu.read().split()[-2:]
    return wall, float(user) + float(system)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--ours', required=True)
    parser.add_argument('--size-mib', type=int, default=1024)
    parser.add_argument('--files', type=int, default=2000)
    parser.add_argument('--entries', type=int, default=10000)
    parser.add_argument('--repeat', type=int, default=3)
    args = parser.parse_args()
    # The servers start in their own directories, where a relative program path means nothing.
    args.ours = os.path.abspath(args.ours)

    work = tempfile.mkdtemp(prefix='sftp-bench-')
    try:
        servers = {'ours': args.ours + ' --root {root} --max-version 3', 'openssh': REFERENCE + ' -d {root}'}
        big = os.path.join(work, 'big.bin')
        with open(big, 'wb') as out:
            chunk = os.urandom(1 << 20)
            for _ in range(args.size_mib):
                out.write(chunk)
        make_tree(os.path.join(work, 'tree'), args.files)
        listing = os.path.join(work, 'listing')
        os.makedirs(listing)
        for i in range(args.entries):
            open(os.path.join(listing, 'entry-%05d' % i), 'wb').close()

        rows = [
            ('get %d MiB' % args.size_mib, lambda root: shutil.copy(big, os.path.join(root, 'big.bin')),
             ['get big.bin fetched.bin']),
            ('put %d MiB' % args.size_mib, None, ['put %s uploaded.bin' % big]),
            # Into an existing directory, which every server version can canonicalise.
            ('put -r %d files' % args.files, lambda root: os.makedirs(os.path.join(root, 'tree')),
             ['put -r %s tree' % os.path.join(work, 'tree')]),
            ('get -r %d files' % args.files,
             lambda root: shutil.copytree(os.path.join(work, 'tree'), os.path.join(root, 'tree')),
             ['get -r tree fetched-tree']),
            ('ls -l %d entries' % args.entries,
             lambda root: shutil.copytree(listing, os.path.join(root, 'listing')), ['ls -l listing']),
        ]
        print('| row | ours wall s | OpenSSH wall s | wall ratio | ours CPU s | OpenSSH CPU s | CPU ratio |')
        print('| --- | ---: | ---: | ---: | ---: | ---: | ---: |')
        for name, prepare, batch in rows:
            figures = {side: ([], []) for side in servers}
            for _ in range(args.repeat):
                for side, command in servers.items():
                    root = os.path.join(work, 'root-' + side)
                    local = os.path.join(work, 'local-' + side)
                    for path in (root, local):
                        shutil.rmtree(path, ignore_errors=True)
                        os.makedirs(path)
                    if prepare:
                        prepare(root)
                    try:
                        wall, cpu = run_once(command, root, local, batch)
                    except RuntimeError as failure:
                        print('%s: %s failed: %s' % (name, side, str(failure).strip().splitlines()[-1]))
                        continue
                    figures[side][0].append(wall)
                    figures[side][1].append(cpu)
            if not all(figures[side][0] for side in servers):
                print('| %s | failed | | | | | |' % name)
                continue
            ow, oc = statistics.median(figures['ours'][0]), statistics.median(figures['ours'][1])
            rw, rc = statistics.median(figures['openssh'][0]), statistics.median(figures['openssh'][1])
            print('| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |' %
                  (name, ow, rw, ow / rw if rw else 0, oc, rc, oc / rc if rc else float('inf')))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
