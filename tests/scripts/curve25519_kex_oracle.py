#!/usr/bin/python3
"""Independent oracle for the curve25519-sha256 key exchange, built on python3-cryptography.

  curve25519_kex_oracle.py CLIENT_SCALAR SERVER_SCALAR V_C V_S I_C I_S K_S SIGNATURE

Every argument is hex ("-" when empty): the two X25519 private scalars, the two identification
lines, the two KEXINIT payloads, the server's host key blob and the server's signature blob
(string algorithm, string signature). Prints, one per line:

  qc <hex>           the client's public value
  qs <hex>           the server's public value
  k <hex>            the mpint body of the shared secret K
  h <hex>            the exchange hash H (SHA-256)
  signature <word>   "valid" or "invalid" for an ssh-ed25519 signature over H, else "unchecked"
"""
import hashlib
import struct
import sys

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
except ImportError as e:  # the C++ test reports this text
    print("cryptography is not importable by %s: %s" % (sys.executable, e), file=sys.stderr)
    sys.exit(3)


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def read_strings(blob):
    out = []
    while blob:
        (n,) = struct.unpack(">I", blob[:4])
        out.append(blob[4:4 + n])
        blob = blob[4 + n:]
    return out


def mpint_body(value):
    return value.to_bytes((value.bit_length() + 8) // 8, "big") if value else b""


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main(argv):
    if len(argv) != 9:
        print(__doc__, file=sys.stderr)
        return 2
    client_scalar, server_scalar, v_c, v_s, i_c, i_s, k_s, signature = (unhex(a) for a in argv[1:])
    client = X25519PrivateKey.from_private_bytes(client_scalar)
    server = X25519PrivateKey.from_private_bytes(server_scalar)
    q_c, q_s = raw_public(client), raw_public(server)
    shared = client.exchange(server.public_key())
    if shared != server.exchange(client.public_key()):
        print("the two sides disagree on the shared secret", file=sys.stderr)
        return 1
    k = mpint_body(int.from_bytes(shared, "big"))
    h = hashlib.sha256(b"".join(ssh_string(x) for x in (v_c, v_s, i_c, i_s, k_s, q_c, q_s, k))).digest()

    verdict = "unchecked"
    key_fields = read_strings(k_s)
    sig_fields = read_strings(signature)
    if key_fields and key_fields[0] == b"ssh-ed25519" and sig_fields and sig_fields[0] == b"ssh-ed25519":
        try:
            Ed25519PublicKey.from_public_bytes(key_fields[1]).verify(sig_fields[1], h)
            verdict = "valid"
        except InvalidSignature:
            verdict = "invalid"

    for name, value in (("qc", q_c), ("qs", q_s), ("k", k), ("h", h)):
        print(name, value.hex())
    print("signature", verdict)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
