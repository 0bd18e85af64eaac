#!/usr/bin/python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

Keys, certificates and key files come from ssh-keygen, puttygen and openssl; KEXINIT payloads
are the ones a local sshd and paramiko send; the rest are hand-built records in the wire format.
Run from anywhere: python3 fuzz/seeds/make_seeds.py. Existing seeds of the same name are
replaced; inputs found by fuzzing are left alone.
"""
import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(os.path.dirname(HERE), "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def u32(n):
    return struct.pack(">I", n)


def u64(n):
    return struct.pack(">Q", n)


def sshstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def piece(b):
    if isinstance(b, str):
        b = b.encode()
    assert len(b) < 256
    return bytes([len(b)]) + b


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def keys(tmp):
    """Key files and the blobs of their public keys and certificates."""
    made = {}
    for kind, bits in [("rsa", "2048"), ("ecdsa", "256"), ("ecdsa", "384"), ("ecdsa", "521"), ("ed25519", None),
                       ("dsa", "1024")]:
        name = kind + (bits or "")
        path = os.path.join(tmp, name)
        args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name + "@seed", "-f", path]
        if bits:
            args[2:2] = ["-b", bits]
        try:
            run(*args)
        except subprocess.CalledProcessError:
            continue
        made[name] = path
    ca = os.path.join(tmp, "ca")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca)
    for name, path in made.items():
        run("ssh-keygen", "-q", "-s", ca, "-I", "seed-" + name, "-n", "alice,bob", "-O", "force-command=/bin/true",
            "-V", "+52w", path + ".pub")
    return made, ca


def public_blob(path):
    return base64.b64decode(read(path).split()[1])


def key_seeds(tmp):
    made, ca = keys(tmp)
    for name, path in made.items():
        blob = public_blob(path + ".pub")
        cert = public_blob(path + "-cert.pub")
        # public_key_blob: selector byte, signature piece, blob.
        put("public_key_blob", name, b"\x00" + piece(b"") + blob)
        put("public_key_blob", name + "-cert", b"\x00" + piece(b"\x00" * 8) + cert)
        put("private_key_file", name + "-openssh", read(path))
        put("public_key_file", name + ".pub", read(path + ".pub"))
        put("public_key_file", name + "-cert.pub", read(path + "-cert.pub"))
        rfc = os.path.join(tmp, name + ".rfc")
        with open(rfc, "wb") as f:
            subprocess.run(["ssh-keygen", "-e", "-f", path + ".pub"], check=True, stdout=f, stderr=subprocess.DEVNULL)
        put("public_key_file", name + ".rfc4716", read(rfc))
    for name in ("rsa2048", "ecdsa256", "dsa1024"):
        if name not in made:
            continue
        pem = os.path.join(tmp, name + "-pem")
        subprocess.run(["cp", made[name], pem], check=True)
        run("ssh-keygen", "-q", "-p", "-N", "", "-m", "PEM", "-f", pem)
        put("private_key_file", name + "-pem", read(pem))
        put("der_reader", name + "-pem.der", pem_body(read(pem)))
        pkcs8 = os.path.join(tmp, name + "-pkcs8")
        subprocess.run(["cp", made[name], pkcs8], check=True)
        run("ssh-keygen", "-q", "-p", "-N", "", "-m", "PKCS8", "-f", pkcs8)
        put("private_key_file", name + "-pkcs8", read(pkcs8))
        put("der_reader", name + "-pkcs8.der", pem_body(read(pkcs8)))
    # One encrypted file of each armour, for the recognition paths.
    enc = os.path.join(tmp, "enc")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-a", "2", "-f", enc)
    put("private_key_file", "ed25519-openssh-encrypted", read(enc))
    pem = os.path.join(tmp, "encpem")
    subprocess.run(["cp", made["ecdsa256"], pem], check=True)
    run("ssh-keygen", "-q", "-p", "-N", "secret", "-m", "PEM", "-f", pem)
    put("private_key_file", "ecdsa256-pem-encrypted", read(pem))
    # The ssh.com armour, exported by puttygen (RSA and DSA only), in the clear and encrypted.
    phrase = os.path.join(tmp, "phrase")
    with open(phrase, "w") as f:
        f.write("secret\n")
    for name in ("rsa2048", "dsa1024"):
        if name not in made:
            continue
        out = os.path.join(tmp, name + ".sshcom")
        run("puttygen", made[name], "-O", "private-sshcom", "-o", out)
        put("private_key_file", name + "-sshcom", read(out))
    enc = os.path.join(tmp, "rsa.sshcom.enc")
    run("puttygen", made["rsa2048"], "-O", "private-sshcom", "--new-passphrase", phrase, "-o", enc)
    put("private_key_file", "rsa2048-sshcom-encrypted", read(enc))
    # The legacy armour: no tool writes it, so it is built from its layout around an RSA key
    # whose numbers openssl reads out of a PEM copy.
    pem = os.path.join(tmp, "legacy-pem")
    subprocess.run(["cp", made["rsa2048"], pem], check=True)
    run("ssh-keygen", "-q", "-p", "-N", "", "-m", "PEM", "-f", pem)
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-text"], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode()
    numbers = {}
    current = None
    for line in text.splitlines():
        if line.startswith("modulus:"):
            current = "n"
        elif line.startswith("privateExponent:"):
            current = "d"
        elif line.startswith("publicExponent:"):
            numbers["e"] = int(line.split()[1])
            current = None
        elif line and not line.startswith(" "):
            current = None
        elif current:
            numbers[current] = numbers.get(current, "") + line.strip().replace(":", "")

    def mpint(n):
        return sshstr(n.to_bytes((n.bit_length() + 8) // 8, "big"))

    data = sshstr("ssh-rsa") + mpint(numbers["e"]) + mpint(int(numbers["n"], 16)) + mpint(int(numbers["d"], 16))
    blob = sshstr("none") + sshstr(data)
    put("private_key_file", "rsa2048-legacy",
        "---- BEGIN KESTRUNE ENCRYPTED PRIVATE KEY ----\nComment: seed\n" + base64.encodebytes(blob).decode() +
        "---- END KESTRUNE ENCRYPTED PRIVATE KEY ----\n")
    # authorized_keys with options, and known_hosts lines.
    lines = read(made["ed25519"] + ".pub").decode().strip()
    rsa = read(made["rsa2048"] + ".pub").decode().strip()
    put("public_key_file", "authorized_keys",
        'command="echo hi",no-pty ' + lines + "\n# comment\n\nfrom=\"10.0.0.*\" " + rsa + "\n")
    ed = " ".join(lines.split()[:2])
    ec = " ".join(read(made["ecdsa256"] + ".pub").decode().split()[:2])
    cert = " ".join(read(made["ed25519"] + "-cert.pub").decode().split()[:2])
    put("authorized_keys", "mixed",
        "# keys\n\n" + lines + "\n" + 'command="echo hi",no-pty ' + rsa + "\n  " + ec + "\t\r\n" + cert + "\n" +
        ed.split()[0] + " AAAAnot-base64!\nbroken-line\n")
    cakey = " ".join(read(ca + ".pub").decode().split()[:2])
    text = ("host.example,10.0.0.1 " + ed + "\n"
            "[host.example]:2222 " + ec + "\n"
            "*.example.org,!bad.example.org " + ed + "\n"
            "@cert-authority *.example " + cakey + "\n"
            "@revoked * " + ec + "\n"
            "host?.example " + cert + "\n"
            "# a comment\n\nbroken-line\n")
    kh = os.path.join(tmp, "known_hosts")
    with open(kh, "w") as f:
        f.write("host.example,10.0.0.1 " + ed + "\n[host.example]:2222 " + ec + "\n")
    run("ssh-keygen", "-H", "-f", kh)
    put("known_hosts", "plain", piece("host.example") + text.encode())
    put("known_hosts", "hashed", piece("10.0.0.1") + read(kh))
    put("known_hosts", "port", piece("[host.example]:2222") + text.encode())
    put("base64", "ed25519-blob", ed.split()[1])
    put("base64", "lines", base64.encodebytes(public_blob(made["rsa2048"] + ".pub")))
    return made


def pem_body(text):
    lines = [l for l in text.decode().splitlines() if l and not l.startswith("-----") and ":" not in l]
    return base64.b64decode("".join(lines))


def kexinit_from_sshd(tmp):
    """The KEXINIT payload a local sshd sends first."""
    hostkey = os.path.join(tmp, "hostkey")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    config = os.path.join(tmp, "sshd_config")
    with open(config, "w") as f:
        f.write("HostKey %s\nListenAddress 127.0.0.1:%d\nStrictModes no\nPidFile none\n" % (hostkey, port))
    os.makedirs("/run/sshd", exist_ok=True)
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                time.sleep(0.05)
        c.sendall(b"SSH-2.0-seed\r\n")
        data = b""
        while b"\n" not in data:
            data += c.recv(4096)
        banner, rest = data.split(b"\n", 1)
        while len(rest) < 4 or len(rest) < 4 + struct.unpack(">I", rest[:4])[0]:
            rest += c.recv(65536)
        c.close()
        length = struct.unpack(">I", rest[:4])[0]
        padding = rest[4]
        return rest[5:4 + length - padding], rest[:4 + length]
    finally:
        sshd.kill()
        sshd.wait()


def kexinit_from_paramiko():
    out = subprocess.run(["/usr/bin/python3", "-c", """
import paramiko, sys
from paramiko.message import Message
t = paramiko.Transport(__import__('socket').socket())
captured = []
t._send_message = lambda m: captured.append(m.asbytes())
t._send_kex_init()
sys.stdout.buffer.write(captured[0])
"""], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout


def plain_packet(payload, block=8, length_aligned=True):
    aligned = 5 + len(payload) if length_aligned else 1 + len(payload)
    padding = (block - (aligned + 4) % block) % block + 4
    return u32(1 + len(payload) + padding) + bytes([padding]) + payload + bytes(range(padding))


def packet_seeds(kexinit):
    ignore = b"\x02" + sshstr("ignored")
    service = b"\x05" + sshstr("ssh-userauth")
    # Suites: 0 plain, 1 ctr+hmac, 2 cbc+hmac, 3 ctr+etm, 4 gcm, 5 chacha.
    formats = {0: (8, True), 1: (16, True), 2: (16, True), 3: (16, False), 4: (16, False), 5: (8, False)}
    for suite, (block, aligned) in formats.items():
        packets = [plain_packet(p, block, aligned) for p in (ignore, service)]
        put("packet_decoder", "sealed-%d" % suite, bytes([suite, 1 | (200 << 1 & 0xFE)]) + b"".join(piece(p) for p in packets))
        put("packet_decoder", "sealed-bytewise-%d" % suite, bytes([suite, 1]) + b"".join(piece(p) for p in packets))
    compressor = zlib.compressobj()
    z = [compressor.compress(p) + compressor.flush(zlib.Z_SYNC_FLUSH) for p in (ignore, service)]
    put("packet_decoder", "sealed-zlib-1", bytes([0x81, 1 | 0x40]) + b"".join(piece(plain_packet(p, 16)) for p in z))
    put("packet_decoder", "raw-plain-kexinit", bytes([0, 0xFE]) + plain_packet(kexinit[:1000] if len(kexinit) > 1000 else kexinit))
    put("packet_decoder", "raw-plain-bad-length", bytes([0, 0x10]) + u32(0xFFFFFFFF) + b"\x04" * 12)


def sftp_seeds():
    v3 = u32(0x0000000F) + u64(1234) + u32(1000) + u32(1000) + u32(0o100644) + u32(1700000000) + u32(1700000001)
    v3ext = u32(0x8000000F) + u64(1) + u32(0) + u32(0) + u32(0o40755) + u32(0) + u32(0) + u32(1) + sshstr("x@e") + sshstr("v")
    v4 = (u32(0x0000003D) + b"\x01" + u64(99) + sshstr("alice") + sshstr("staff") + u32(0o644) + u64(1700000000) +
          u64(1700000000) + u64(1700000000))
    v5 = u32(0x00000201 | 0x0C) + b"\x02" + u64(10) + u32(0o755) + u64(1) + u64(2) + u32(0x1) + u32(0) + u32(0)
    v6 = (u32(0x0000FFFD & ~0x8000 & ~0x0010 & ~0x0020 & ~0x0002) + b"\x01" + u64(5) + u64(8) + sshstr("u") + sshstr("g") +
          u32(0o600) + u64(1) + u32(1) + u64(2) + u32(2) + u64(3) + u32(3) + u64(4) + u32(4) + sshstr(u32(0)) +
          u32(1) + u32(1) + b"\x01" + sshstr("text/plain") + u32(2) + sshstr("raw-name"))
    for name, version, record in [("v3", 3, v3), ("v3-extended", 3, v3ext), ("v4", 4, v4), ("v5", 5, v5), ("v6", 6, v6)]:
        put("sftp_attributes", name, bytes([version - 3, 1]) + record)
        put("sftp_attributes", name + "-latin1", bytes([version - 3, 2]) + record)
    # Replies: type, request id, body.
    name3 = b"\x68" + u32(7) + u32(2) + sshstr("a.txt") + sshstr("-rw-r--r-- 1 alice staff 1234 Jan 1 a.txt") + v3 + \
        sshstr("dir") + sshstr("drwxr-xr-x 2 bob staff 0 Jan 1 dir") + v3
    put("sftp_reply", "name-v3", b"\x00\x01" + name3)
    put("sftp_reply", "name-v4", b"\x01\x01" + b"\x68" + u32(7) + u32(1) + sshstr("b") + v4)
    put("sftp_reply", "status", b"\x00\x01" + b"\x65" + u32(3) + u32(2) + sshstr("No such file") + sshstr("en"))
    put("sftp_reply", "handle", b"\x00\x01" + b"\x66" + u32(4) + sshstr(b"\x00\x01\x02\x03"))
    put("sftp_reply", "data", b"\x00\x01" + b"\x67" + u32(5) + sshstr(b"hello world"))
    put("sftp_reply", "attrs-v6", b"\x03\x01" + b"\x69" + u32(6) + v6)
    put("sftp_reply", "version", b"\x00\x01" + b"\x02" + u32(3) + sshstr("posix-rename@openssh.com") + sshstr("1") +
        sshstr("newline") + sshstr("\n"))
    put("sftp_reply", "extended-reply", b"\x00\x01" + b"\xc9" + u32(9) + sshstr(u64(1) * 11))


def text_seeds():
    # Terminal modes: VINTR, VERASE, ECHO, ICANON, speeds, IUTF8, end.
    put("terminal_modes", "common", b"\x01" + u32(3) + b"\x03" + u32(127) + b"\x35" + u32(1) + b"\x33" + u32(1) +
        b"\x80" + u32(38400) + b"\x81" + u32(38400) + b"\x2a" + u32(1) + b"\x00")
    put("terminal_modes", "truncated", b"\x01" + u32(3) + b"\x35\x00")
    for name, text in [("rfc4648", "Zm9vYmFy"), ("padded", "Zm9vYg=="), ("spaces", "Zm9v\r\n YmFy\t"), ("bad", "Zm9v!")]:
        put("base64", name, text)
    put("properties", "logging", "# logging\ntolvane.logging.level=DEBUG\n! comment\nkey : value with \\t tab\n"
        "multi = one \\\n    two\nunicode=\\u00e9t\\u00E9\nempty\n")
    put("properties", "escapes", "a\\ b=c\\=d\nx\\:y\\\\\n\\u004")
    put("ssh_config", "sections", piece("10.0.0.1") + piece("SSH-2.0-OpenSSH_9.6 Debian") + piece("alice") + piece("Port") +
        b"Port 22\nPort 2222\nUser alice\nCiphers aes128-ctr\nmatch 10\\.0\\..*\nPingTimeout 30\nCiphers aes256-ctr\n"
        b"match OpenSSH_9.*\nKexAlgorithms curve25519-sha256\n")
    put("ssh_config", "boolean", piece("h1") + piece("x") + piece("") + piece("Compression") +
        b"Compression yes\nmatch h.*\r\nCompression no\n  match b.*\nK v\n")
    # Proxy replies: selector 0 HTTP, 1 SOCKS4, 2 SOCKS5; +4 with credentials.
    put("proxy_reply", "http-ok", b"\x00HTTP/1.0 200 Connection established\r\nProxy-Agent: seed\r\n\r\nSSH-2.0-x\r\n")
    put("proxy_reply", "http-auth", b"\x04HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")
    put("proxy_reply", "socks4-ok", b"\x01\x00\x5a\x00\x16\x7f\x00\x00\x01")
    put("proxy_reply", "socks4-refused", b"\x01\x00\x5b\x00\x00\x00\x00\x00\x00")
    put("proxy_reply", "socks5-ok", b"\x02\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x16")
    put("proxy_reply", "socks5-domain", b"\x02\x05\x00\x05\x00\x00\x03\x09localhost\x00\x16")
    put("proxy_reply", "socks5-auth", b"\x06\x05\x02\x01\x00\x05\x00\x00\x04" + b"\x00" * 15 + b"\x01" + b"\x00\x16")
    put("proxy_reply", "socks5-refused", b"\x02\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
    for name, glob, text in [("star", "*.txt", "a.txt"), ("double", "**/*.c", "src/a/b.c"), ("set", "[a-c!]?{x,y}", "bqx"),
                             ("negated", "[!a-z]*", "Zed"), ("escape", "a\\*b", "a*b"), ("unicode", "é*", "Éa")]:
        put("sftp_glob", name, piece(glob) + text.encode())
        put("scp_glob", name, piece(glob) + text.encode())
    for name, expression, text in [("anchors", "^a.*\\.txt$", "a1.txt"), ("groups", "(ab|cd)+[0-9]{2,3}", "abcd12"),
                                   ("unicode", "\\p{L}+", "été"), ("backtrack", "(a+)+b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaac"),
                                   ("lookahead", "(?=.*x)\\w+", "axb")]:
        put("sftp_regex", name, piece(expression) + text.encode())
    # The wire reader: selector bytes followed by the fields they read.
    put("byte_array_reader", "fields", b"\x00" + u32(7) + b"\x01" + u64(9) + b"\x04" + sshstr("name") + b"\x06" + sshstr(b"\x00\x01") +
        b"\x07" + sshstr(b"\x00\xff\x01") + b"\x08" + u32(17) + b"\x00\x05" + b"\x12\x34" + b"\x09\x03abc")
    put("byte_array_reader", "latin1", b"\x05" + sshstr(b"caf\xe9") + b"\x04" + sshstr("caf\u00e9") + b"\x04" + u32(0xFFFFFFFF))
    put("der_reader", "sequence", b"\x30\x0a\x02\x01\x01\x04\x05hello" + b"\x30\x81\x03\x02\x01\x00")
    put("der_reader", "long-length", b"\x04\x82\x00\x03abc\x02\x84\x00\x00\x00\x01\x05")
    # MCP: a revision byte (2 picks the one with batches), an Origin piece, then one message a line.
    call = b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":[1,{"b":null}]},' \
        b'"_meta":{"progressToken":"t"}}}'
    put("mcp_message", "session", b"\x00" + piece("http://localhost:6274") +
        b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' +
        call + b'\n{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}}\n'
        b'{"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":"test://note"}}\n'
        b'{"jsonrpc":"2.0","id":1,"result":{}}\n{"jsonrpc":"2.0","id":3,"method":"nope"}\n{"jsonrpc":"2.0",')
    put("mcp_message", "batch", b"\x02" + piece("http://[::1]:80") +
        b'[{"jsonrpc":"2.0","id":1,"method":"ping"},' + call + b',7,{"jsonrpc":"2.0","method":"x"}]\n[]\n[[[[]]]]')
    # Stdio lines: a limit byte (1 + b % 64), a piece of read sizes (1 + b each), then the stream.
    put("line_assembler", "crlf-at-the-limit", b"\x03" + piece(b"\x04") + b"abcd\r\nok\r\nabcde\r\n")
    put("line_assembler", "mixed", b"\x07" + piece(b"\x00\x02\x05") + ("\u00e9" * 8).encode() + b"\r\n  \r\n\r\r\nab\rcd\n" +
        b"x" * 9 + b"\nlast\r")


def covrel_seeds():
    piece = lambda text: bytes([len(text)]) + text.encode()
    put("covrel_reply", "allow", piece("2025-03-01T12:00:00.250+01:30") +
        b'{"executionId":"e-1","assessmentId":"a","decision":"ALLOW","risk":"LOW","analysisStatus":"COMPLETE",'
        b'"expiresAt":"2025-03-01T12:00:00.000000250Z","reason":"ok"}')
    put("covrel_reply", "odd-members", piece("2024-02-29T23:59Z") +
        b'{"executionId":42,"assessmentId":true,"decision":{},"expiresAt":[1],"detail":null}')
    put("covrel_reply", "not-json", piece("2025-13-01T00:00:00Z") + b"<html>bad gateway</html>")
    # Past what nanosecond ticks hold, and a number no double holds.
    put("covrel_reply", "far-expiry", piece("9999-12-31T23:59:59Z") +
        b'{"executionId":"e","assessmentId":"a","decision":"ALLOW","risk":"LOW","analysisStatus":"C",'
        b'"expiresAt":"2262-04-11T23:47:16.854775808Z"}')
    put("covrel_reply", "number-out-of-range", piece("1677-09-21T00:12:43.145224192Z") + b'{"received":1e400}')


def fernwick_seeds():
    put("fernwick_reply", "token", b'{"access_token":"t","token_type":"DPoP","expires_in":3600,"refresh_token":"r"}')
    put("fernwick_reply", "number-out-of-range", b'{"access_token":"t","expires_in":1e400}')
    put("fernwick_reply", "html", b"<html>bad gateway</html>")
    put("device_store_text", "config", b'{\n  "accessToken": "enc::x",\n  "accessTokenExpiresAt": 1767000000,\n'
        b'  "keyId": null,\n  "refreshToken": null,\n  "serverUrl": "https://localhost:8443"\n}\n')
    put("device_store_text", "number-out-of-range", b'{"accessTokenExpiresAt": -1E+400}')
    put("device_store_text", "cut-off", b'{"accessToken": "enc::')


def http_seeds():
    # Writes on one connection: a selector byte and a piece; an odd selector k repeats the piece
    # 1 + (k >> 1) * 64 times, so a request past a size limit stays a small file.
    def once(b):
        return b"\x00" + piece(b)

    def repeated(b, k):
        return bytes([(k << 1) | 1]) + piece(b)

    good = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    chunked = b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    # Refused requests, each with a good one behind it that must never be answered.
    for name, request in [
        ("word-after-version", b"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n"),
        ("nul-in-header", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x00b\r\n\r\n"),
        ("length-beside-chunked", b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        ("two-lengths", b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        ("chunked-gzip", b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                         b"3\r\nabc\r\n0\r\n\r\n"),
        ("two-hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
        ("two-origins", b"GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n"),
        ("smuggled-in-chunks", chunked + b"3\r\nabc\r\nGET /later HTTP/1.1\r\nHost: a\r\n\r\n"),
    ]:
        put("http_request", name, once(request) + once(good))
    put("http_request", "headers-too-large", once(b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: ") +
        repeated(b"a" * 255, 5) + once(b"\r\n\r\n") + once(good))
    # A trailer field past what the parser's header table holds (64 KiB), and many small ones.
    put("http_request", "trailer-too-large", once(chunked + b"1\r\na\r\n0\r\nX-Big: ") +
        repeated(b"a" * 250, 5) + once(b"\r\n\r\n") + once(good))
    put("http_request", "many-trailer-fields", once(chunked + b"1\r\na\r\n0\r\n") +
        repeated(b"X-T: " + b"b" * 40 + b"\r\n", 30) + once(b"\r\n") + once(good))
    # Accepted: kept-alive, pipelined, split across writes, each route and framing.
    put("http_request", "pipelined", once(good + b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
                                          b"GET /later HTTP/1.1\r\nHost: a\r\n\r\n") +
        once(b"GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"))
    put("http_request", "split", once(b"PO") + once(b"ST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Enc") +
        once(b"oding: chunked\r\n\r\n4\r\nab") + once(b"cd\r\n0\r\nX-T: t\r\n\r\n") + once(good))
    put("http_request", "continue", once(b"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                         b"Content-Length: 2\r\n\r\n") + once(b"ok"))
    put("http_request", "refused-with-body", once(b"POST /deny HTTP/1.1\r\nHost: a\r\nContent-Length: 9999\r\n\r\n") +
        repeated(b"z" * 200, 1) + once(good))
    put("http_request", "body-too-large", once(chunked) + repeated(b"f0\r\n" + b"y" * 240 + b"\r\n", 1))
    put("http_request", "http10-close", once(b"GET / HTTP/1.0\r\n\r\n" + good))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        key_seeds(tmp)
        try:
            kexinit, packet = kexinit_from_sshd(tmp)
            put("kex_init", "sshd", kexinit)
            put("byte_array_reader", "sshd-kexinit", kexinit)
        except Exception as e:  # the other seeds are still worth writing
            print("no sshd KEXINIT:", e, file=sys.stderr)
            kexinit = b"\x14" + bytes(16) + b"".join(sshstr("a,b") for _ in range(10)) + b"\x00" + u32(0)
        put("kex_init", "paramiko", kexinit_from_paramiko())
        put("kex_init", "minimal", b"\x14" + bytes(16) + b"".join(sshstr("") for _ in range(10)) + b"\x01" + u32(0))
        put("kex_init", "markers", b"\x14" + bytes(16) + sshstr("curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com") +
            b"".join(sshstr("x") for _ in range(9)) + b"\x00" + u32(0))
        packet_seeds(kexinit)
    sftp_seeds()
    text_seeds()
    covrel_seeds()
    http_seeds()
    fernwick_seeds()


if __name__ == "__main__":
    main()
