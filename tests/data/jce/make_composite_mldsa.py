#!/usr/bin/env python3
"""Writes composite-mldsa.txt in this folder.

Run it with a python3 whose `cryptography` offers ML-DSA (48 or later); Debian's does not.

Each case is a composite key made from fixed secrets and a composite signature made here, with
`cryptography`'s own ML-DSA, Ed25519 and ECDSA: the message representative M' is prefix ||
label || 00 || SHA-512(message), ML-DSA signs M' with the label as its context, the classical
key signs M' itself (Ed25519 pure, ECDSA with SHA-384). Signing is hedged, so running the script
again gives other signatures of the same keys.
"""
import hashlib
import os
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, mldsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

D = os.path.dirname(os.path.abspath(__file__)) + "/"
PREFIX = b"CompositeAlgorithmSignatures2025"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")  # a leading zero when the top bit is set
    return string(b)


def m_prime(label, message):
    return PREFIX + label + b"\x00" + hashlib.sha512(message).digest()


def mldsa44_ed25519(mldsa_seed, ed_seed, message):
    label = b"COMPSIG-MLDSA44-Ed25519-SHA512"
    pq = mldsa.MLDSA44PrivateKey.from_seed_bytes(mldsa_seed)
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(ed_seed)
    composite = pq.public_key().public_bytes(*RAW) + ed.public_key().public_bytes(*RAW)
    m = m_prime(label, message)
    signature = pq.sign(m, label) + ed.sign(m)
    assert len(composite) == 1344 and len(signature) == 2484
    return composite, signature


def mldsa87_p384(mldsa_seed, ec_scalar, message):
    label = b"COMPSIG-MLDSA87-ECDSA-P384-SHA512"
    pq = mldsa.MLDSA87PrivateKey.from_seed_bytes(mldsa_seed)
    key = ec.derive_private_key(int.from_bytes(ec_scalar, "big"), ec.SECP384R1())
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    composite = pq.public_key().public_bytes(*RAW) + string(point)
    m = m_prime(label, message)
    r, s = decode_dss_signature(key.sign(m, ec.ECDSA(hashes.SHA384())))
    signature = pq.sign(m, label) + mpint(r) + mpint(s)
    assert len(composite) == 2693 and len(signature) >= 4635
    return composite, signature


def main():
    out = [
        "# Composite ML-DSA keys and signatures made by make_composite_mldsa.py with python",
        "# cryptography's ML-DSA, Ed25519 and ECDSA. 'composite' is the composite public key as",
        "# the key blob carries it, 'signature' the bare composite signature of 'message'.",
        "",
    ]
    mldsa_seed = bytes(range(32))
    ed_seed = bytes(range(0x40, 0x60))
    message = b"composite test message"
    composite, signature = mldsa44_ed25519(mldsa_seed, ed_seed, message)
    out += ["algorithm = ssh-mldsa44-ed25519", "mldsa_seed = " + mldsa_seed.hex(), "ed25519_seed = " + ed_seed.hex(),
            "message = " + message.hex(), "composite = " + composite.hex(), "signature = " + signature.hex(), ""]

    mldsa_seed = bytes(range(0x80, 0xA0))
    scalar = hashlib.sha384(b"p384 scalar").digest()
    composite, signature = mldsa87_p384(mldsa_seed, scalar, message)
    out += ["algorithm = ssh-mldsa87-p384", "mldsa_seed = " + mldsa_seed.hex(), "ec_scalar = " + scalar.hex(),
            "message = " + message.hex(), "composite = " + composite.hex(), "signature = " + signature.hex(), ""]
    with open(D + "composite-mldsa.txt", "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
