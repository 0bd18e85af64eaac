#!/usr/bin/env bash
# Makes the user keys and certificates the client authentication tests load:
#   ca_rsa            a 3072-bit RSA authority
#   user_rsa          a 3072-bit RSA user key and user_rsa-cert.pub, its user certificate
#   id_ed25519        an Ed25519 user key and id_ed25519-cert.pub, its user certificate
#   other_ed25519     an Ed25519 key the certificate above does not certify
#   id_work           an Ed25519 key encrypted with the passphrase "correct horse"
set -euo pipefail
cd "$(dirname "$0")"
rm -f ca_rsa* user_rsa* id_ed25519* other_ed25519* id_work*
ssh-keygen -q -t rsa -b 3072 -N '' -C ca -f ca_rsa
ssh-keygen -q -t rsa -b 3072 -N '' -C user -f user_rsa
ssh-keygen -q -t ed25519 -N '' -C user -f id_ed25519
ssh-keygen -q -t ed25519 -N '' -C other -f other_ed25519
ssh-keygen -q -t ed25519 -N 'correct horse' -a 4 -C work -f id_work
ssh-keygen -q -s ca_rsa -t rsa-sha2-512 -I user-rsa -n tester -V always:forever user_rsa.pub
ssh-keygen -q -s ca_rsa -t rsa-sha2-512 -I user-ed25519 -n tester -V always:forever id_ed25519.pub
rm -f ca_rsa ca_rsa.pub other_ed25519.pub
