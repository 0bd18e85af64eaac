/*
 * Wraps and unwraps data keys with an RSA key pair kept in a password-protected PKCS#12 file. The
 * builder collects the settings, and the constructor does all the file work once: it reads the
 * keystore or has createKeystore make one, then passes the bytes to openKeystore, so a new file
 * goes through the same checks as an old one. KeystoreContents gathers the key and certificates
 * from the file's bags, and openKeystore pairs them up. Afterwards encryptKey uses only the public
 * key and decryptKey only the private one, each through a new OAEP context.
 */
#include "hsm/SoftwareEncryptionProvider.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "hsm/CryptoException.h"
#include "hsm/SelfSignedCertificateGenerator.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace hsm {
namespace {

// The unpacking calls hand over the stack together with its elements, so both are freed; the same
// holds for the bags below.
struct Pkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;

struct SafeBagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackFree>;

// Frees the decrypted key body wiped.
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;

struct OpenSslStringFree {
    void operator()(char* s) const noexcept { OPENSSL_free(s); }
};

// PBE schemes whose ciphers (RC2, RC4, single DES) live only in OpenSSL's legacy provider; files
// made with the older PKCS#12 defaults use them.
bool needsLegacyProvider(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return false;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    // Triple-DES schemes are absent from the list because the default provider has that cipher.
    switch (OBJ_obj2nid(oid)) {
        case NID_pbe_WithSHA1And128BitRC4:
        case NID_pbe_WithSHA1And40BitRC4:
        case NID_pbe_WithSHA1And128BitRC2_CBC:
        case NID_pbe_WithSHA1And40BitRC2_CBC:
        case NID_pbeWithMD2AndDES_CBC:
        case NID_pbeWithMD5AndDES_CBC:
        case NID_pbeWithMD2AndRC2_CBC:
        case NID_pbeWithMD5AndRC2_CBC:
        case NID_pbeWithSHA1AndDES_CBC:
        case NID_pbeWithSHA1AndRC2_CBC:
            return true;
        default:
            return false;
    }
}

// Must run before the decryption it serves. The legacy provider is thus loaded only when a file
// really uses one of these schemes.
void requireCipherFor(const X509_ALGOR* algorithm) {
    if (needsLegacyProvider(algorithm)) SelfSignedCertificateGenerator::ensureLegacyProvider();
}

// Keystore aliases compare without regard to ASCII case, as keystores made elsewhere store them.
bool sameAlias(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z only, so "Key" equals "KEY", while bytes outside ASCII have to match
        // exactly.
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// OpenSSL allocates the name, which is copied and freed here. nullopt means the bag has no name,
// as distinct from an empty one.
std::optional<std::string> friendlyNameOf(PKCS12_SAFEBAG* bag) {
    std::unique_ptr<char, OpenSslStringFree> name(PKCS12_get_friendlyname(bag));
    if (!name) return std::nullopt;
    return std::string(name.get());
}

// Answers an empty vector when the attribute is missing or of another type, and callers read that
// as "no id". The attribute still belongs to the bag, hence the copy.
std::vector<std::uint8_t> localKeyIdOf(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING || attr->value.octet_string == nullptr) return {};
    const ASN1_OCTET_STRING* id = attr->value.octet_string;
    const unsigned char* data = ASN1_STRING_get0_data(id);
    return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(id));
}

// Owns everything it holds, because the bag it was read from is freed before the certificates are
// matched.
struct CertificateBag {
    X509Ptr certificate;
    std::optional<std::string> friendlyName;
    std::vector<std::uint8_t> localKeyId;
};

// What a keystore's bags hold: the private key of the alias (when found) and every certificate.
class KeystoreContents {
public:
    // Keeps a view of the alias and a reference to the password, so both must outlive this object;
    // openKeystore passes its own parameters, which do.
    KeystoreContents(std::string_view alias, const std::string& password) : alias_(alias), password_(password) {}

    void readBags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
            readBag(sk_PKCS12_SAFEBAG_value(bags, i));
    }

    // Null until a key bag with the right alias turns up; its local id is recorded along with it.
    common::util::EvpPkeyPtr key;
    std::vector<std::uint8_t> keyLocalId;
    std::vector<CertificateBag> certificates;

private:
    void readBag(PKCS12_SAFEBAG* bag) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag: {
                const auto name = friendlyNameOf(bag);
                // The first matching key wins. Nameless keys and those of other entries are
                // skipped before any attempt to decrypt them.
                if (key || !name || !sameAlias(*name, alias_)) return;
                Pkcs8Ptr decrypted;
                // Points either into `decrypted`, which owns its body, or into the bag, which
                // keeps its own.
                const PKCS8_PRIV_KEY_INFO* info = nullptr;
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                    const X509_ALGOR* algorithm = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                    requireCipherFor(algorithm);
                    decrypted.reset(PKCS12_decrypt_skey(bag, password_.c_str(), static_cast<int>(password_.size())));
                    if (!decrypted) throwOpenSslFailure("PKCS12_decrypt_skey");
                    info = decrypted.get();
                } else {
                    // Borrowed from the bag; putting it in a Pkcs8Ptr would free it twice.
                    info = PKCS12_SAFEBAG_get0_p8inf(bag);
                }
                // Builds a key of its own from `info`, so it survives both the bag and the
                // decrypted body.
                key.reset(EVP_PKCS82PKEY(info));
                if (!key) throwOpenSslFailure("EVP_PKCS82PKEY");
                keyLocalId = localKeyIdOf(bag);
                return;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return;
                X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) throwOpenSslFailure("PKCS12_SAFEBAG_get1_cert");
                // Every X.509 certificate is kept, whatever its name, because the key that decides
                // which one counts may sit in a later safe.
                certificates.push_back({std::move(cert), friendlyNameOf(bag), localKeyIdOf(bag)});
                return;
            }
            case NID_safeContentsBag:
                // Bags can be nested, and the inner ones are read into the same fields.
                readBags(PKCS12_SAFEBAG_get0_safes(bag));
                return;
            default:
                return;
        }
    }

    std::string_view alias_;
    const std::string& password_;
};

struct KeyPair {
    common::util::EvpPkeyPtr publicKey;
    common::util::EvpPkeyPtr privateKey;
};

// Opens the keystore's entry for the alias. The MAC is checked first, so a wrong password fails
// before anything is decrypted.
KeyPair openKeystore(std::span<const std::uint8_t> der, std::string_view alias, const std::string& password) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw platform::IOException("Keystore too large");
    // d2i_PKCS12 moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12) throwOpenSslFailure("d2i_PKCS12 (not a PKCS#12 keystore)");
    // The cast loses nothing: the constructor has already refused passwords longer than INT_MAX.
    const int passLength = static_cast<int>(password.size());
    // Presence is asked first because PKCS12_verify_mac also fails for a file that carries no MAC,
    // which is not a wrong password.
    if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), password.c_str(), passLength) != 1) {
        ERR_clear_error();
        throw platform::IOException("Keystore password was incorrect");
    }

    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) throwOpenSslFailure("PKCS12_unpack_authsafes");
    KeystoreContents contents(alias, password);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        // Freed at the end of each round; by then readBags has copied out what is needed.
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                if (!bags) throwOpenSslFailure("PKCS12_unpack_p7data");
                break;
            case NID_pkcs7_encrypted:
                // The scheme is read from the safe's own header, so that its cipher is available
                // before the unpacking below decrypts it.
                if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr)
                    requireCipherFor(safe->d.encrypted->enc_data->algorithm);
                bags.reset(PKCS12_unpack_p7encdata(safe, password.c_str(), passLength));
                if (!bags) throwOpenSslFailure("PKCS12_unpack_p7encdata");
                break;
            default:
                continue;  // enveloped safes need a recipient key; no keystore of ours has one
        }
        contents.readBags(bags.get());
    }

    // Reached when no key bag had the alias, even if the file holds other keys.
    if (!contents.key) throw platform::IllegalStateException("Software encryption key missing from keystore.");
    // The entry's certificate is the one sharing its local key id; an entry without ids names it by alias.
    X509* certificate = nullptr;
    // Requiring a non-empty id stops a key without one from matching certificates that have none
    // either. The loop does not stop at a match, so the last one counts.
    for (const auto& bag : contents.certificates)
        if (!contents.keyLocalId.empty() && bag.localKeyId == contents.keyLocalId) certificate = bag.certificate.get();
    // Tried only when the ids gave nothing.
    if (certificate == nullptr)
        for (const auto& bag : contents.certificates)
            if (bag.friendlyName && sameAlias(*bag.friendlyName, alias)) certificate = bag.certificate.get();
    if (certificate == nullptr)
        throw platform::IllegalStateException("Software encryption certificate missing from keystore.");

    KeyPair pair;
    // Returns a reference of its own, so the public key stays valid once `contents` and its
    // certificates are gone.
    pair.publicKey.reset(X509_get_pubkey(certificate));
    if (!pair.publicKey) throwOpenSslFailure("X509_get_pubkey");
    // Other key types are refused here, at opening, instead of at the first wrapping, since OAEP
    // works with RSA only.
    if (EVP_PKEY_is_a(contents.key.get(), "RSA") != 1 || EVP_PKEY_is_a(pair.publicKey.get(), "RSA") != 1)
        throw platform::IllegalArgumentException("The keystore entry does not hold an RSA key pair");
    pair.privateKey = std::move(contents.key);
    return pair;
}

// RSA-OAEP as the envelopes have always been made: SHA-256 as the hash but MGF1 with SHA-1 (not
// OpenSSL's default of MGF1 following the hash), and an empty label.
common::util::EvpPkeyCtxPtr oaepContext(EVP_PKEY* key, bool encrypting) {
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) throwOpenSslFailure("EVP_PKEY_CTX_new_from_pkey");
    // The operation is initialised before the settings below, which the context accepts only for
    // an operation already begun.
    if ((encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        throwOpenSslFailure(encrypting ? "EVP_PKEY_encrypt_init" : "EVP_PKEY_decrypt_init");
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
        throwOpenSslFailure("EVP_PKEY_CTX_set_rsa_padding");
    // OAEP with SHA-256 takes 2 * 32 + 2 = 66 bytes of the modulus. A 2048-bit key leaves 256 - 66
    // = 190 bytes, and the 1024 bits that generateRsaKeyPair allows at least leave 62, so a
    // 32-byte data key fits either way.
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0) throwOpenSslFailure("EVP_PKEY_CTX_set_rsa_oaep_md");
    if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) throwOpenSslFailure("EVP_PKEY_CTX_set_rsa_mgf1_md");
    return ctx;
}

// Makes the keystore file, or finds that another creator made it first; answers its bytes.
std::vector<std::uint8_t> createKeystore(const std::filesystem::path& path, std::string_view alias,
                                         const std::string& password, int keySize) {
    // A bare file name has no parent and needs no directory.
    if (path.has_parent_path()) platform::createDirectories(path.parent_path(), false);
    auto pair = SelfSignedCertificateGenerator::generateRsaKeyPair(keySize);
    auto certificate = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair.get(), SelfSignedCertificateGenerator::COMMON_NAME, SelfSignedCertificateGenerator::SIGNATURE_ALGORITHM);
    // The certificate is its own issuer, so the chain is this single entry.
    X509* chain[] = {certificate.get()};
    auto keystore = SelfSignedCertificateGenerator::createPkcs12Keystore(pair.get(), chain, alias, password);
    // Null makes i2d_PKCS12 allocate the buffer, which is copied into `bytes` and then released
    // with OpenSSL's own function.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(keystore.get(), &der);
    if (length <= 0) throwOpenSslFailure("i2d_PKCS12");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    // Two first uses at once must not leave two keys: the loser's key is dropped unused, and it
    // opens the winner's file, so every envelope made by either is wrapped under the same key.
    if (platform::writeOwnerOnlyFileIfAbsent(path, bytes)) return bytes;
    // The file just found may have been made with another alias or password; openKeystore, which
    // gets these bytes next, settles that.
    return platform::readFile(path);
}

}  // namespace

// The setters only store their value and return the builder for chaining; nothing is checked
// before build().
SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keystorePath(std::filesystem::path path) {
    keystorePath_ = std::move(path);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::alias(std::string alias) {
    alias_ = std::move(alias);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::password(std::string password) {
    password_ = std::move(password);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keySize(int bits) {
    keySize_ = bits;
    return *this;
}

std::unique_ptr<SoftwareEncryptionProvider> SoftwareEncryptionProvider::Builder::build() {
    // The constructor is private so that only a builder makes providers.
    return std::unique_ptr<SoftwareEncryptionProvider>(new SoftwareEncryptionProvider(*this));
}

// Leaves either a provider with both keys or an exception. Failures come out as
// IllegalStateException: a missing key or certificate keeps its own message, while the rest, such
// as a wrong password, become the cause of a general one.
SoftwareEncryptionProvider::SoftwareEncryptionProvider(const Builder& builder) {
    try {
        SelfSignedCertificateGenerator::ensureProvider();
        if (builder.password_.size() > static_cast<std::size_t>(INT_MAX))
            throw platform::IllegalArgumentException("Keystore password too long");
        // With an error code a missing file is plainly false, and a path that cannot be examined
        // is reported. Taking the latter for missing would start making a new keystore.
        std::error_code error;
        const bool exists = std::filesystem::exists(builder.keystorePath_, error);
        if (error) throw platform::IOException("stat " + builder.keystorePath_.string() + ": " + error.message());
        // The key size matters only when the file is made; an existing keystore keeps the size it
        // has.
        const std::vector<std::uint8_t> der =
            exists ? platform::readFile(builder.keystorePath_)
                   : createKeystore(builder.keystorePath_, builder.alias_, builder.password_, builder.keySize_);
        KeyPair pair = openKeystore(der, builder.alias_, builder.password_);
        publicKey_ = std::move(pair.publicKey);
        privateKey_ = std::move(pair.privateKey);
    } catch (const platform::IllegalStateException&) {
        throw;
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Failed to initialize software encryption provider.",
                                              std::current_exception());
    }
}

// Asks OpenSSL twice: without an output buffer it only reports the size needed, and with one it
// encrypts. The result is as long as the RSA modulus, for example 256 bytes for a 2048-bit key,
// well below the envelope's limit of 65535.
std::vector<std::uint8_t> SoftwareEncryptionProvider::encryptKey(std::span<const std::uint8_t> dataKey) {
    auto ctx = oaepContext(publicKey_.get(), true);
    std::size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, dataKey.data(), dataKey.size()) <= 0)
        throwOpenSslFailure("EVP_PKEY_encrypt");
    std::vector<std::uint8_t> wrapped(length);
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, dataKey.data(), dataKey.size()) <= 0)
        throwOpenSslFailure("EVP_PKEY_encrypt");
    // The second call stores the number of bytes actually written in `length`.
    wrapped.resize(length);
    return wrapped;
}

common::util::SecretBytes SoftwareEncryptionProvider::decryptKey(std::span<const std::uint8_t> wrappedKey) {
    auto ctx = oaepContext(privateKey_.get(), false);
    // The first call gives only an upper bound, since the true length is unknown before
    // decryption. For a 2048-bit key that may be 256, and the second call then lowers it to 32 for
    // an AES-256 data key.
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, wrappedKey.data(), wrappedKey.size()) <= 0)
        throwOpenSslFailure("EVP_PKEY_decrypt");
    common::util::SecretBytes buffer(length);
    if (EVP_PKEY_decrypt(ctx.get(), buffer.data(), &length, wrappedKey.data(), wrappedKey.size()) <= 0)
        throwOpenSslFailure("EVP_PKEY_decrypt (wrong key or altered envelope)");
    // Trimmed to the real length because the GCM code picks its cipher by key size and would
    // refuse the whole buffer.
    return common::util::SecretBytes::copyOf(buffer.span().first(length));
}

}  // namespace hsm
