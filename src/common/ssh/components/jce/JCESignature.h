#pragma once
// One provider signature engine, named as the key types name them ("SHA256WithRSA",
// "SHA1WithDSA", "SHA384WithECDSA", "Ed25519"): initialised for signing or verifying with a
// provider key, fed the data, then asked once for the signature or the verdict. Each use makes
// its own engine; one thread at a time.
#include <openssl/evp.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/util/OpenSslPtr.h"

namespace common::ssh::components::jce {

// The provider could not make or check a signature (as opposed to finding it invalid).
class SignatureException : public GeneralSecurityException {
public:
    explicit SignatureException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : GeneralSecurityException(message, std::move(cause)) {}
};

class JCESignature {
public:
    static constexpr std::string_view SHA1_WITH_RSA = "SHA1WithRSA";
    static constexpr std::string_view SHA256_WITH_RSA = "SHA256WithRSA";
    static constexpr std::string_view SHA512_WITH_RSA = "SHA512WithRSA";
    static constexpr std::string_view SHA1_WITH_DSA = "SHA1WithDSA";
    static constexpr std::string_view SHA256_WITH_ECDSA = "SHA256WithECDSA";
    static constexpr std::string_view SHA384_WITH_ECDSA = "SHA384WithECDSA";
    static constexpr std::string_view SHA512_WITH_ECDSA = "SHA512WithECDSA";
    static constexpr std::string_view ED25519 = "Ed25519";
    static constexpr std::string_view ED448 = "Ed448";

    // SEQUENCE { INTEGER r, INTEGER s }: the form the DSA and ECDSA engines verify, from the
    // two integers' two's-complement contents.
    static std::vector<std::uint8_t> derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

    // The engine for a name above (letter case ignored), from the provider the lookup table
    // names for it, else OpenSSL's default choice. Throws NoSuchAlgorithmException for an
    // unknown name or when the provider lacks the scheme or its digest.
    static JCESignature getInstance(std::string_view algorithm);

    JCESignature(JCESignature&&) noexcept = default;
    JCESignature& operator=(JCESignature&&) noexcept = default;
    ~JCESignature();

    std::string getAlgorithm() const { return algorithm_; }
    // The name of the provider that serves the scheme ("default").
    std::string getProvider() const;

    // The key must fit the scheme; otherwise InvalidKeyException. The key is shared, not copied.
    void initSign(EVP_PKEY* privateKey);
    void initVerify(EVP_PKEY* publicKey);
    void update(std::span<const std::uint8_t> data);
    // The signature in the scheme's provider form (RSA: k bytes; DSA and ECDSA: DER; EdDSA: raw).
    // Throws SignatureException when the provider fails.
    std::vector<std::uint8_t> sign();
    // The provider's verdict. An RSA signature whose length is not the modulus length, and a
    // failure of the provider other than an invalid signature, throw SignatureException.
    bool verify(std::span<const std::uint8_t> signature);

private:
    enum class Mode { NONE, SIGN, VERIFY };

    JCESignature(std::string algorithm, std::string scheme, std::string digest, std::string propertyQuery,
                 std::string provider);
    void init(EVP_PKEY* key, Mode mode);
    bool oneShot() const noexcept { return digest_.empty(); }

    std::string algorithm_;
    std::string scheme_;         // OpenSSL key type of the scheme: "RSA", "DSA", "EC", "ED25519", "ED448"
    std::string digest_;         // OpenSSL digest name; empty for EdDSA, which signs in one pass
    std::string propertyQuery_;  // empty for OpenSSL's default choice
    std::string provider_;
    Mode mode_ = Mode::NONE;
    common::util::EvpMdCtxPtr ctx_;
    common::util::EvpPkeyPtr key_;
    std::vector<std::uint8_t> buffered_;  // EdDSA input, signed or checked in one pass
};

}  // namespace common::ssh::components::jce
