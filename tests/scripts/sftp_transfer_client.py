"""Uploads one file to an SFTP server and downloads it again with paramiko's SFTPClient.

  sftp_transfer_client.py --port PORT --user USER (--password-file FILE | --key FILE)
      --upload LOCAL --remote PATH --download LOCAL

Puts LOCAL at the server's PATH, then gets PATH into the second LOCAL; the password is read from
a file so that it stays off the command line. Prints "uploaded: BYTES" (the size the server
reported after the put) and "downloaded: BYTES". Exits 0 when both transfers completed, 1 on any
failure (with "failed: TEXT").
"""
import argparse
import os
import sys

import paramiko


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file")
    parser.add_argument("--key")
    parser.add_argument("--upload", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--download", required=True)
    args = parser.parse_args()

    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    credentials = {}
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            credentials["password"] = f.read().rstrip("\n")
    if args.key:
        credentials["key_filename"] = args.key
    try:
        client.connect("127.0.0.1", port=args.port, username=args.user, allow_agent=False,
                       look_for_keys=False, timeout=30, banner_timeout=30, auth_timeout=30, **credentials)
        sftp = client.open_sftp()
        sftp.get_channel().settimeout(60)
        attributes = sftp.put(args.upload, args.remote, confirm=True)
        print("uploaded: {}".format(attributes.st_size), flush=True)
        sftp.get(args.remote, args.download)
        print("downloaded: {}".format(os.path.getsize(args.download)), flush=True)
        sftp.close()
    except Exception as failure:  # every failure is the test's finding, reported as text
        print("failed: {}: {}".format(type(failure).__name__, failure), flush=True)
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
