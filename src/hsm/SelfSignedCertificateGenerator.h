#pragma once
// The pieces of a new software encryption keystore: the RSA key pair, its self-signed
// certificate and the PKCS#12 keystore holding both, and the OpenSSL providers they need.
// Every function may be called from any thread.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string_view>

#include "common/util/OpenSslPtr.h"

namespace hsm {

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Pkcs12Free {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;

class SelfSignedCertificateGenerator {
public:
    SelfSignedCertificateGenerator() = delete;

    // The common name the keystore's certificate carries, and its signature algorithm.
    static constexpr std::string_view COMMON_NAME = "Orvessa Software Encryption";
    static constexpr std::string_view SIGNATURE_ALGORITHM = "SHA256withRSA";

    // A new RSA key pair of `bits` bits with OpenSSL's default public exponent (65537).
    static common::util::EvpPkeyPtr generateRsaKeyPair(int bits);
    // An X.509 version 3 certificate without extensions, subject and issuer "CN=" + commonName,
    // valid from an hour ago for 3650 days, serial the current time in milliseconds, signed with
    // the pair's own private key. `signatureAlgorithm` is "SHA256withRSA", "SHA384withRSA" or
    // "SHA512withRSA"; any other throws IllegalArgumentException.
    static X509Ptr generateSelfSignedCertificate(EVP_PKEY* keyPair, std::string_view commonName,
                                                 std::string_view signatureAlgorithm);
    // A keystore with one private-key entry under `alias` (its friendlyName), the password
    // protecting both the file and the entry, and `chain` (leaf first) as the entry's chain.
    static Pkcs12Ptr createPkcs12Keystore(EVP_PKEY* keyPair, std::span<X509* const> chain, std::string_view alias,
                                          std::string_view password);
    // Makes sure OpenSSL's default provider, which builds and signs certificates, is available,
    // loading it when it is not; once per process. Throws CryptoException when it cannot be.
    static void ensureProvider();
    // Loads OpenSSL's legacy provider beside the default one, once per process, for keystores
    // protected with RC2, RC4 or single-DES PBE. Throws CryptoException when it cannot be.
    static void ensureLegacyProvider();
};

}  // namespace hsm
