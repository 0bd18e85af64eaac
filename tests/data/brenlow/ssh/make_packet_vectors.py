#!/usr/bin/python3
"""Writes packets.txt and keyderivation.txt in this folder.

packets.txt: binary packets of RFC 4253 section 6 and its encrypt-then-MAC, AES-GCM (RFC 5647
with the 4-byte length as additional data) and chacha20-poly1305 variants, built here from
python3-cryptography primitives for fixed keys, fixed padding bytes and fixed sequence numbers.
Each case is one direction of one connection: its packets are in order, so the CTR keystream and
the GCM invocation counter run on from one packet to the next.

keyderivation.txt: RFC 4253 section 7.2 key derivation with hashlib, for letters A to F,
SHA-1, SHA-256 and SHA-512, and lengths 0, the digest size, the digest size + 1 and 64. 'out' is
every digest block produced (K1 || K2 || ...), which is what the code under test returns.
"""
import hashlib
import hmac
import os
import random
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305

D = os.path.dirname(os.path.abspath(__file__)) + "/"
rng = random.Random(20240611)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def padding_length(n, block, with_length):
    base = 9 if with_length else 5
    return ((block - ((n + base) % block)) % block) + 4


SEQUENCES = [0, 1, 0xFFFFFFFE, 0xFFFFFFFF]
SIZES = [1, 20, 27, 300]


def plain_packet(payload, padding):
    return struct.pack(">IB", 1 + len(payload) + len(padding), len(padding)) + payload + padding


def original_ctr_hmac(key, iv, mackey, packets):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    out = []
    for seq, payload, padding in packets:
        p = plain_packet(payload, padding)
        mac = hmac.new(mackey, struct.pack(">I", seq) + p, hashlib.sha256).digest()
        out.append(enc.update(p) + mac)
    return out


def etm_ctr_hmac(key, iv, mackey, packets):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    out = []
    for seq, payload, padding in packets:
        p = plain_packet(payload, padding)
        sent = p[:4] + enc.update(p[4:])
        mac = hmac.new(mackey, struct.pack(">I", seq) + sent, hashlib.sha256).digest()
        out.append(sent + mac)
    return out


def gcm(key, iv, packets):
    aead = AESGCM(key)
    fixed, counter = iv[:4], int.from_bytes(iv[4:12], "big")
    out = []
    for _seq, payload, padding in packets:
        p = plain_packet(payload, padding)
        nonce = fixed + counter.to_bytes(8, "big")
        out.append(p[:4] + aead.encrypt(nonce, p[4:], p[:4]))
        counter = (counter + 1) % (1 << 64)
    return out


def chacha20(key, nonce8, counter, data):
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<Q", counter) + nonce8), mode=None).encryptor()
    return c.update(data) + c.finalize()


def chacha_poly(keydata, packets):
    main, header = keydata[:32], keydata[32:64]
    out = []
    for seq, payload, padding in packets:
        p = plain_packet(payload, padding)
        nonce = struct.pack(">Q", seq)
        enc_len = chacha20(header, nonce, 0, p[:4])
        enc_body = chacha20(main, nonce, 1, p[4:])
        poly_key = chacha20(main, nonce, 0, bytes(32))
        tag = Poly1305.generate_tag(poly_key, enc_len + enc_body)
        out.append(enc_len + enc_body + tag)
    return out


def make_packets(block, with_length):
    packets = []
    for seq, n in zip(SEQUENCES, SIZES):
        payload = rand(n)
        packets.append((seq, payload, rand(padding_length(n, block, with_length))))
    return packets


def write_packets():
    cases = []
    key16, iv16, mackey = rand(16), rand(16), rand(32)
    pk = make_packets(16, True)
    cases.append(("aes128-ctr, hmac-sha2-256, original format", "aes128-ctr", "hmac-sha2-256",
                  iv16, key16, mackey, pk, original_ctr_hmac(key16, iv16, mackey, pk)))
    key16, iv16, mackey = rand(16), rand(16), rand(32)
    pk = make_packets(16, False)
    cases.append(("aes128-ctr, hmac-sha2-256-etm@openssh.com", "aes128-ctr", "hmac-sha2-256-etm@openssh.com",
                  iv16, key16, mackey, pk, etm_ctr_hmac(key16, iv16, mackey, pk)))
    key32 = rand(32)
    # The invocation counter starts near 2^64 so the test also crosses its wrap.
    iv12 = rand(4) + bytes.fromhex("fffffffffffffffe")
    pk = make_packets(16, False)
    cases.append(("aes256-gcm@openssh.com", "aes256-gcm@openssh.com", "", iv12, key32, b"", pk, gcm(key32, iv12, pk)))
    key64 = rand(64)
    pk = make_packets(8, False)
    cases.append(("chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com", "", b"", key64, b"", pk,
                  chacha_poly(key64, pk)))

    with open(D + "packets.txt", "w") as f:
        f.write("# Binary packets, one direction of one connection per case, packets in order.\n")
        f.write("# Written by make_packet_vectors.py with python3-cryptography. 'padding<i>' is the\n")
        f.write("# random padding of packet i; 'out<i>' the packet as sent, MAC or tag included.\n")
        for name, cipher, mac, iv, key, mk, packets, outs in cases:
            f.write("\n# %s\n" % name)
            f.write("cipher = %s\nmac = %s\niv = %s\nkey = %s\nmackey = %s\ncount = %d\n"
                    % (cipher, mac, iv.hex(), key.hex(), mk.hex(), len(packets)))
            for i, ((seq, payload, padding), out) in enumerate(zip(packets, outs)):
                f.write("seq%d = %d\npayload%d = %s\npadding%d = %s\nout%d = %s\n"
                        % (i, seq, i, payload.hex(), i, padding.hex(), i, out.hex()))


def derive(hash_name, k, h, letter, session, length):
    def mpint(body):
        return struct.pack(">I", len(body)) + body

    out = hashlib.new(hash_name, mpint(k) + h + letter.encode() + session).digest()
    while len(out) < length:
        out += hashlib.new(hash_name, mpint(k) + h + out).digest()
    return out


def write_derivations():
    with open(D + "keyderivation.txt", "w") as f:
        f.write("# RFC 4253 key derivation, written by make_packet_vectors.py with hashlib. 'k' is the\n")
        f.write("# mpint body of the shared secret; 'out' every digest block produced.\n")
        for hash_name, digest_name in (("sha1", "SHA-1"), ("sha256", "SHA-256"), ("sha512", "SHA-512")):
            size = hashlib.new(hash_name).digest_size
            # A secret whose top bit is set carries the mpint's leading zero byte.
            k = b"\x00" + bytes([0x80 | rng.getrandbits(7)]) + rand(31)
            h = rand(size)
            session = rand(size)
            for letter in "ABCDEF":
                for length in sorted({0, size, size + 1, 64}):
                    f.write("\nhash = %s\nk = %s\nh = %s\nsession = %s\nletter = %s\nlength = %d\nout = %s\n"
                            % (digest_name, k.hex(), h.hex(), session.hex(), letter, length,
                               derive(hash_name, k, h, letter, session, length).hex()))
            # The first exchange: the session identifier is H itself; a secret without the zero byte.
            k = bytes([rng.getrandbits(7)]) + rand(31)
            f.write("\nhash = %s\nk = %s\nh = %s\nsession = %s\nletter = C\nlength = 64\nout = %s\n"
                    % (digest_name, k.hex(), h.hex(), h.hex(), derive(hash_name, k, h, "C", h, 64).hex()))


write_packets()
write_derivations()
