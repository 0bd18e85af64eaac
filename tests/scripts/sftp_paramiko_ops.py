"""Runs single SFTP requests with paramiko's SFTPClient and prints each answer on a line.

  sftp_paramiko_ops.py --port PORT --user USER --password-file FILE OP...

Each OP is a request and its arguments joined by ":" (an argument may not hold one):
  symlink:SOURCE:DEST   SFTPClient.symlink(SOURCE, DEST) -> "symlink: ok"
  readlink:PATH         -> "readlink PATH: TEXT"
  normalize:PATH        -> "normalize PATH: ABSOLUTE"
  write:MODE:PATH:TEXT  open(PATH, MODE) and write TEXT -> "write MODE PATH: ok"
  read:MODE:PATH        open(PATH, MODE) and read it all -> "read MODE PATH: TEXT"
A request that fails prints "OP: failed: KIND: TEXT" (KIND is IOError for a status the server
answered with) and the run goes on. Exits 0 once connected, 1 when it could not log in.
"""
import argparse
import sys

import paramiko


def run(sftp, op):
    parts = op.split(":")
    kind = parts[0]
    if kind == "symlink":
        sftp.symlink(parts[1], parts[2])
        return "symlink: ok"
    if kind == "readlink":
        return "readlink {}: {}".format(parts[1], sftp.readlink(parts[1]))
    if kind == "normalize":
        return "normalize {}: {}".format(parts[1], sftp.normalize(parts[1]))
    if kind == "write":
        with sftp.open(parts[2], parts[1]) as f:
            f.write(parts[3].encode("utf-8"))
        return "write {} {}: ok".format(parts[1], parts[2])
    if kind == "read":
        with sftp.open(parts[2], parts[1]) as f:
            return "read {} {}: {}".format(parts[1], parts[2], f.read().decode("utf-8"))
    raise ValueError("unknown request " + kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("ops", nargs="+")
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.read().rstrip("\n")

    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        client.connect("127.0.0.1", port=args.port, username=args.user, password=password, allow_agent=False,
                       look_for_keys=False, timeout=30, banner_timeout=30, auth_timeout=30)
        sftp = client.open_sftp()
        sftp.get_channel().settimeout(60)
    except Exception as failure:  # the test reads the failure from the output
        print("failed: {}: {}".format(type(failure).__name__, failure), flush=True)
        client.close()
        return 1
    try:
        for op in args.ops:
            try:
                print(run(sftp, op), flush=True)
            except Exception as failure:  # each request's failure is a finding of the test
                print("{}: failed: {}: {}".format(op, type(failure).__name__, failure), flush=True)
        sftp.close()
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
