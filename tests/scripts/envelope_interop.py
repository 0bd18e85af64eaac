#!/usr/bin/python3
"""Independent envelope encryption for the keystore tests, with python3-cryptography.

  envelope_interop.py decrypt KEYSTORE PASSWORD ENVELOPE         prints the plaintext in hex
  envelope_interop.py encrypt KEYSTORE PASSWORD TEXT_HEX IV_LEN  prints the envelope text

The envelope is Base64 (standard alphabet, padded) of: W (u16 big-endian) | N (u8) | the data
key wrapped with RSA-OAEP (SHA-256, MGF1 with SHA-1, no label) | the N-byte IV | AES-GCM
ciphertext with its 16-byte tag, no associated data. The RSA key pair is the PKCS#12
keystore's (private key and certificate). Exits with status 2 and a message on stderr on any
failure.
"""
import base64
import os
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.serialization import pkcs12
except ImportError as e:
    sys.stderr.write("envelope_interop: python3-cryptography is missing: {}\n".format(e))
    sys.exit(2)

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA256(), label=None)


def load(path, password):
    with open(path, "rb") as f:
        key, cert, _ = pkcs12.load_key_and_certificates(f.read(), password.encode("utf-8"))
    if key is None or cert is None:
        raise ValueError("the keystore lacks a key or a certificate")
    return key, cert


def decrypt(path, password, envelope):
    key, _ = load(path, password)
    data = base64.b64decode(envelope, validate=True)
    w, n = int.from_bytes(data[0:2], "big"), data[2]
    wrapped, iv, sealed = data[3:3 + w], data[3 + w:3 + w + n], data[3 + w + n:]
    data_key = key.decrypt(wrapped, OAEP)
    return AESGCM(data_key).decrypt(iv, sealed, None)


def encrypt(path, password, text, iv_length):
    _, cert = load(path, password)
    data_key, iv = os.urandom(32), os.urandom(iv_length)
    wrapped = cert.public_key().encrypt(data_key, OAEP)
    sealed = AESGCM(data_key).encrypt(iv, text, None)
    data = len(wrapped).to_bytes(2, "big") + bytes([iv_length]) + wrapped + iv + sealed
    return base64.b64encode(data).decode("ascii")


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "decrypt":
            sys.stdout.write(decrypt(argv[2], argv[3], argv[4]).hex() + "\n")
            return 0
        if len(argv) == 6 and argv[1] == "encrypt":
            sys.stdout.write(encrypt(argv[2], argv[3], bytes.fromhex(argv[4]), int(argv[5])) + "\n")
            return 0
    except Exception as e:  # any failure is the test's finding, reported on stderr
        sys.stderr.write("envelope_interop: {}: {}\n".format(type(e).__name__, e))
        return 2
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
