#!/usr/bin/env python3
"""ML-DSA fixtures from an independent implementation (Python `cryptography` 48 or later).

Run it with an interpreter whose `cryptography` has `mldsa` (Debian 12's is too old):

  python3 make_fixtures.py generate   # writes data/cryptography_vectors.txt, data/shake_vectors.txt
  python3 make_fixtures.py check      # verifies data/our_signatures.txt, exits 1 on any failure

Both files hold "field = value" lines in hex, one case per block, blocks separated by blank lines.

`generate` derives public keys from fixed seeds and signs with `cryptography` (its signing is
hedged, so the signatures change on every run; the keys do not). `check` is the other direction:
our_signatures.txt holds the deterministic signatures made by our code, written by

  common_mldsa_tests --gtest_also_run_disabled_tests \
      --gtest_filter='*DISABLED_WriteOurSignatures*'

and `check` confirms that `cryptography` accepts every one of them, under the key it derives from
the same seed, and rejects each under a wrong context.
"""
import hashlib
import pathlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import mldsa

DATA = pathlib.Path(__file__).resolve().parent / "data"
SETS = {"ML-DSA-44": mldsa.MLDSA44PrivateKey, "ML-DSA-87": mldsa.MLDSA87PrivateKey}


def seeds(name):
    derived = hashlib.sha256(f"tolvane ml-dsa fixture {name}".encode()).digest()
    return [bytes(32), bytes([0xFF]) * 32, derived]


def messages():
    # (message, context): empty both, a short message under a short context, and a longer
    # message under the longest context allowed.
    long_message = bytes(range(256)) * 4
    long_context = hashlib.shake_256(b"context").digest(255)
    return [(b"", b""), (b"abc", b"ssh test context"), (long_message, long_context)]


def write_cases(path, header, cases):
    blocks = ["\n".join(f"{field} = {value}" for field, value in case.items()) for case in cases]
    path.write_text(header + "\n\n" + "\n\n".join(blocks) + "\n")


def read_cases(path):
    cases, current = [], {}
    for line in path.read_text().splitlines() + [""]:
        line = line.strip()
        if not line:
            if current:
                cases.append(current)
            current = {}
        elif not line.startswith("#"):
            field, _, value = line.partition("=")
            current[field.strip()] = value.strip()
    return cases


def pattern(length):
    return bytes(i % 251 for i in range(length))


def generate_shake():
    # Input lengths on either side of each rate (168 and 136 bytes), and outputs that run past
    # one block, so the padding and the squeeze's block change are both exercised.
    cases = []
    for name, rate, function in (("SHAKE128", 168, hashlib.shake_128), ("SHAKE256", 136, hashlib.shake_256)):
        inputs = [b"", b"abc", pattern(rate - 1), pattern(rate), pattern(rate + 1), pattern(500)]
        for data in inputs:
            cases.append({"variant": name, "in": data.hex(), "out": function(data).digest(rate + 32).hex()})
    write_cases(DATA / "shake_vectors.txt",
                "# SHAKE known answers from Python hashlib. Written by make_fixtures.py generate.", cases)


def generate():
    generate_shake()
    cases = []
    for name, private_class in SETS.items():
        for index, seed in enumerate(seeds(name)):
            key = private_class.from_seed_bytes(seed)
            message, context = messages()[index]
            # Without a context argument at all for the first case, to cover the default.
            signature = key.sign(message, context) if context else key.sign(message)
            key.public_key().verify(signature, message, context if context else None)
            cases.append({"set": name, "seed": seed.hex(),
                          "publicKey": key.public_key().public_bytes_raw().hex(),
                          "message": message.hex(), "context": context.hex(),
                          "signature": signature.hex()})
    write_cases(DATA / "cryptography_vectors.txt",
                "# ML-DSA keys derived from seeds and signatures made by Python cryptography\n"
                "# (hedged, so they differ on every run). Written by make_fixtures.py generate.",
                cases)


def wrong_context(context):
    return context[:-1] + bytes([context[-1] ^ 1]) if context else b"x"


def check():
    cases = read_cases(DATA / "our_signatures.txt")
    failures = []
    for name in SETS:
        if not any(case["set"] == name for case in cases):
            failures.append(f"{name}: no signatures to check")
    for case in cases:
        name, seed = case["set"], case["seed"]
        public = SETS[name].from_seed_bytes(bytes.fromhex(seed)).public_key()
        if public.public_bytes_raw().hex() != case["publicKey"]:
            failures.append(f"{name} seed {seed[:16]}...: our public key differs")
        message, context = bytes.fromhex(case["message"]), bytes.fromhex(case["context"])
        signature = bytes.fromhex(case["signature"])
        try:
            public.verify(signature, message, context)
        except InvalidSignature:
            failures.append(f"{name} seed {seed[:16]}...: our signature does not verify")
        try:
            public.verify(signature, message, wrong_context(context))
            failures.append(f"{name} seed {seed[:16]}...: our signature verifies under a wrong context")
        except InvalidSignature:
            pass
    if failures:
        sys.exit("\n".join(failures))
    print(f"all {len(cases)} of our signatures verify")


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("generate", "check"):
        sys.exit("usage: make_fixtures.py generate|check")
    generate() if sys.argv[1] == "generate" else check()
