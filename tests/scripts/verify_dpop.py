#!/usr/bin/python3
"""An independent check of our JOSE output, with jwcrypto (Debian python3-jwcrypto).

verify mode (default): reads DPoP proofs, one per line, on standard input and checks each one
the way a resource server would (RFC 9449 section 4.3): the signature with the public JWK of its
own header, "typ" "dpop+jwt", "alg" "ES256", a header of exactly typ, alg and jwk whose jwk is a
public P-256 key with the expected kid, exactly the claims jti, htm, htu, iat (and ath when an
access token is given), the expected htm, htu and ath, iat near now and every jti new.
Prints "ok N" and exits 0, or prints the first failure with its line number and exits 1.

  verify_dpop.py --htm POST --htu https://h/x [--kid KID] [--access-token TOKEN] < proofs

sign mode: prints a public JWK (one JSON line), then COUNT compact ES256 JWS over the payload
{"n": i}, one per line, signed by jwcrypto with that key.

  verify_dpop.py --sign COUNT
"""
import argparse
import base64
import hashlib
import json
import re
import sys
import time

from jwcrypto import jwk, jws

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
B64URL = re.compile(r"^[A-Za-z0-9_-]+$")


def b64url_decode(text):
    if not B64URL.match(text):
        raise ValueError("not unpadded base64url: %r" % text)
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check(proof, args, seen):
    parts = proof.split(".")
    if len(parts) != 3:
        raise ValueError("not three parts")
    for part in parts:
        b64url_decode(part)
    if len(b64url_decode(parts[2])) != 64:
        raise ValueError("signature is %d bytes, not 64" % len(b64url_decode(parts[2])))
    header = json.loads(b64url_decode(parts[0]))
    if set(header) != {"typ", "alg", "jwk"}:
        raise ValueError("header members %s" % sorted(header))
    if header["typ"] != "dpop+jwt" or header["alg"] != "ES256":
        raise ValueError("typ/alg %r/%r" % (header["typ"], header["alg"]))
    public = header["jwk"]
    if set(public) - {"kid"} != {"kty", "crv", "x", "y"}:
        raise ValueError("jwk members %s" % sorted(public))
    if public["kty"] != "EC" or public["crv"] != "P-256":
        raise ValueError("jwk is not a P-256 key")
    if args.kid is not None and public.get("kid") != args.kid:
        raise ValueError("jwk kid %r, expected %r" % (public.get("kid"), args.kid))
    key = jwk.JWK(**public)
    if key.has_private:
        raise ValueError("header jwk carries a private key")
    token = jws.JWS()
    token.deserialize(proof)
    token.verify(key, alg="ES256")  # raises on a bad signature
    claims = json.loads(token.payload)
    expected = ["jti", "htm", "htu", "iat"]
    if args.access_token is not None:
        expected.append("ath")
    if list(claims) != expected:
        raise ValueError("claims %s, expected %s" % (list(claims), expected))
    if not UUID_V4.match(claims["jti"]):
        raise ValueError("jti %r is not a UUID v4" % claims["jti"])
    if claims["jti"] in seen:
        raise ValueError("jti %r repeated" % claims["jti"])
    seen.add(claims["jti"])
    if claims["htm"] != args.htm or claims["htu"] != args.htu:
        raise ValueError("htm/htu %r %r" % (claims["htm"], claims["htu"]))
    if not isinstance(claims["iat"], int) or isinstance(claims["iat"], bool) or abs(claims["iat"] - time.time()) > 120:
        raise ValueError("iat %r is not an integer near now" % claims["iat"])
    if args.access_token is not None:
        digest = hashlib.sha256(args.access_token.encode("ascii", "replace")).digest()
        ath = base64.urlsafe_b64encode(digest).decode().rstrip("=")
        if claims["ath"] != ath:
            raise ValueError("ath %r, expected %r" % (claims["ath"], ath))


def verify(args):
    seen = set()
    count = 0
    for number, line in enumerate(sys.stdin, 1):
        proof = line.strip()
        if not proof:
            continue
        try:
            check(proof, args, seen)
        except Exception as e:  # any failure of any proof fails the run, with its line
            print("line %d: %s: %s" % (number, type(e).__name__, e))
            return 1
        count += 1
    print("ok %d" % count)
    return 0 if count > 0 else 1


def sign(count):
    key = jwk.JWK.generate(kty="EC", crv="P-256")
    print(key.export_public())
    for i in range(count):
        token = jws.JWS(json.dumps({"n": i}))
        token.add_signature(key, alg="ES256", protected=json.dumps({"alg": "ES256"}))
        print(token.serialize(compact=True))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sign", type=int)
    parser.add_argument("--htm")
    parser.add_argument("--htu")
    parser.add_argument("--kid")
    parser.add_argument("--access-token")
    args = parser.parse_args()
    if args.sign is not None:
        return sign(args.sign)
    if args.htm is None or args.htu is None:
        parser.error("--htm and --htu are required to verify")
    return verify(args)


if __name__ == "__main__":
    sys.exit(main())
