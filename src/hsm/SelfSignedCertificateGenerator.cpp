/*
 * Generates RSA key pairs, signs certificates with their own key and packs both into PKCS#12,
 * reporting every refused OpenSSL call through throwOpenSslFailure, which the other sources here
 * use too. The certificate and keystore functions make the default provider available first, while
 * generateRsaKeyPair leaves that to its caller. Which providers are ready is process-wide state,
 * kept in flags behind mutexes. Providers loaded explicitly are listed and unloaded at exit.
 */
#include "hsm/SelfSignedCertificateGenerator.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "hsm/CryptoException.h"
#include "platform/Errors.h"

namespace hsm {
namespace {

struct X509NameFree {
    void operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

struct X509StackFree {
    // The stack only borrows the caller's certificates.
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets an ASN.1 time to the whole second of a millisecond instant; certificates carry no fraction.
void setTime(ASN1_TIME* time, std::int64_t millis, const char* what) {
    // The division drops the fraction: 1,999 ms becomes second 1.
    if (ASN1_TIME_set(time, static_cast<time_t>(millis / 1000)) == nullptr) throwOpenSslFailure(what);
}

// Names must match exactly, case included. The digests belong to OpenSSL and are not freed.
const EVP_MD* digestOf(std::string_view signatureAlgorithm) {
    if (signatureAlgorithm == "SHA256withRSA") return EVP_sha256();
    if (signatureAlgorithm == "SHA384withRSA") return EVP_sha384();
    if (signatureAlgorithm == "SHA512withRSA") return EVP_sha512();
    throw platform::IllegalArgumentException("Unsupported signature algorithm: " + std::string(signatureAlgorithm));
}

// A provider we loaded stays for the life of the process; it is handed back before OpenSSL's
// own clean-up (registered earlier, so run later), which would otherwise find it still held.
void unloadAtExit(OSSL_PROVIDER* provider) {
    // Both statics are constructed before the exit handler is registered, so they are destroyed
    // after it has run and it can still use them.
    static std::mutex mutex;
    static std::vector<OSSL_PROVIDER*> loaded;
    std::scoped_lock lock(mutex);
    // The list is empty only at the first provider, which keeps the handler to a single
    // registration.
    if (loaded.empty())
        std::atexit([] {
            std::scoped_lock atExit(mutex);
            // Unloads in reverse order of loading.
            for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
                OSSL_PROVIDER_unload(*it);
            loaded.clear();
        });
    loaded.push_back(provider);
}

}  // namespace

// An empty queue gives "unknown error". Clearing what is left afterwards keeps old entries from
// being blamed for the next failure.
void throwOpenSslFailure(const std::string& operation) {
    unsigned long code = ERR_get_error();
    std::string reason = "unknown error";
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text;
    }
    ERR_clear_error();
    throw CryptoException(operation + ": " + reason);
}

common::util::EvpPkeyPtr SelfSignedCertificateGenerator::generateRsaKeyPair(int bits) {
    if (bits < 1024) throw platform::IllegalArgumentException("RSA key size too small: " + std::to_string(bits));
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) throwOpenSslFailure("EVP_PKEY_CTX_new_from_name RSA");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) throwOpenSslFailure("EVP_PKEY_keygen_init");
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) throwOpenSslFailure("EVP_PKEY_CTX_set_rsa_keygen_bits");
    // Starting from null makes OpenSSL allocate the key; the returned pointer then owns it.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) throwOpenSslFailure("EVP_PKEY_generate");
    return common::util::EvpPkeyPtr(key);
}

// The fields are filled in first and the signature comes last, because it covers all of them. The
// certificate takes its own reference to the public key, so the caller still owns `keyPair`.
X509Ptr SelfSignedCertificateGenerator::generateSelfSignedCertificate(EVP_PKEY* keyPair, std::string_view commonName,
                                                                      std::string_view signatureAlgorithm) {
    ensureProvider();
    const EVP_MD* digest = digestOf(signatureAlgorithm);
    if (keyPair == nullptr) throw platform::IllegalArgumentException("No key pair");

    // Three readings of the clock, in this order, as the certificates made so far have them.
    const std::int64_t notBefore = nowMillis() - 3'600'000;
    // 3650 days of 86,400,000 ms each, counted from now. With the start an hour back the whole
    // span is an hour longer, and a verifier whose clock runs up to an hour slow already accepts
    // the certificate.
    const std::int64_t notAfter = nowMillis() + 315'360'000'000;
    const std::int64_t serial = nowMillis();

    X509Ptr cert(X509_new());
    if (!cert) throwOpenSslFailure("X509_new");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) throwOpenSslFailure("X509_set_version");
    // This getter and the two getm calls below return the certificate's own fields, which are set
    // in place and must not be freed here.
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) != 1)
        throwOpenSslFailure("ASN1_INTEGER_set_int64");
    setTime(X509_getm_notBefore(cert.get()), notBefore, "ASN1_TIME_set notBefore");
    setTime(X509_getm_notAfter(cert.get()), notAfter, "ASN1_TIME_set notAfter");

    X509NamePtr name(X509_NAME_new());
    if (!name) throwOpenSslFailure("X509_NAME_new");
    if (commonName.size() > INT_MAX) throw platform::IllegalArgumentException("Common name too long");
    // The explicit length lets `commonName` come without a terminating null; -1 and 0 append it as
    // a name component of its own.
    if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1)
        throwOpenSslFailure("X509_NAME_add_entry_by_txt");
    // The certificate copies the name both times, so `name` is still freed here.
    if (X509_set_subject_name(cert.get(), name.get()) != 1) throwOpenSslFailure("X509_set_subject_name");
    if (X509_set_issuer_name(cert.get(), name.get()) != 1) throwOpenSslFailure("X509_set_issuer_name");
    if (X509_set_pubkey(cert.get(), keyPair) != 1) throwOpenSslFailure("X509_set_pubkey");
    // Returns the signature's size, so success is any positive number rather than 1.
    if (X509_sign(cert.get(), keyPair, digest) <= 0) throwOpenSslFailure("X509_sign");
    return cert;
}

// The first certificate must belong to the key, or PKCS12_create refuses the pair. It gives both
// the same local key id, by which openKeystore later matches them. The remaining certificates go
// in as additional ones, and there may be none.
Pkcs12Ptr SelfSignedCertificateGenerator::createPkcs12Keystore(EVP_PKEY* keyPair, std::span<X509* const> chain,
                                                               std::string_view alias, std::string_view password) {
    ensureProvider();
    if (keyPair == nullptr || chain.empty() || chain.front() == nullptr)
        throw platform::IllegalArgumentException("A keystore entry needs a key pair and a certificate");
    X509StackPtr rest(sk_X509_new_null());
    if (!rest) throwOpenSslFailure("sk_X509_new_null");
    for (X509* cert : chain.subspan(1))
        if (sk_X509_push(rest.get(), cert) <= 0) throwOpenSslFailure("sk_X509_push");
    // PKCS12_create reads null-terminated strings, which a string_view does not promise.
    const std::string name(alias);
    const std::string pass(password);
    // OpenSSL's defaults protect new files with PBES2 (PBKDF2, AES-256-CBC) and an HMAC-SHA-256 MAC.
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), name.c_str(), keyPair, chain.front(), rest.get(), 0, 0, 0, 0, 0));
    if (!p12) throwOpenSslFailure("PKCS12_create");
    return p12;
}

// The lock is held during loading, so a second thread waits until the provider is usable. `ready`
// is set last; after a failure the next call tries again.
void SelfSignedCertificateGenerator::ensureProvider() {
    static std::mutex mutex;
    static bool ready = false;
    std::scoped_lock lock(mutex);
    if (ready) return;
    // Asking for availability activates the built-in fallback (the default provider) when no
    // provider was loaded explicitly; only a configuration that loaded others needs it added.
    if (OSSL_PROVIDER_available(nullptr, "default") != 1) {
        // The final 1 keeps OpenSSL's fallback providers enabled despite the explicit load.
        OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
        if (provider == nullptr) throwOpenSslFailure("OSSL_PROVIDER_try_load default");
        unloadAtExit(provider);
    }
    ready = true;
}

void SelfSignedCertificateGenerator::ensureLegacyProvider() {
    // Loading a provider explicitly ends the implicit loading of the default one, so that comes first.
    ensureProvider();
    // Separate from ensureProvider's mutex, which has already been released by now, so the two
    // locks are never held together.
    static std::mutex mutex;
    static bool ready = false;
    std::scoped_lock lock(mutex);
    if (ready) return;
    OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (provider == nullptr) throwOpenSslFailure("OSSL_PROVIDER_try_load legacy");
    unloadAtExit(provider);
    ready = true;
}

}  // namespace hsm
