#pragma once
// Envelope keys wrapped with RSA-OAEP (SHA-256, MGF1 with SHA-1, empty label) under the key pair
// of a PKCS#12 keystore, which the first provider for a path creates with a self-signed
// certificate. The keystore is created owner-only from its first byte, and of two first uses at
// once (threads or processes) exactly one key survives: the loser opens the winner's file.
#include <filesystem>
#include <memory>
#include <string>

#include "common/util/OpenSslPtr.h"
#include "hsm/BaseEnvelopeEncryptionProvider.h"

namespace hsm {

class SoftwareEncryptionProvider : public BaseEnvelopeEncryptionProvider {
public:
    class Builder {
    public:
        Builder& keystorePath(std::filesystem::path path);
        Builder& alias(std::string alias);
        Builder& password(std::string password);
        Builder& keySize(int bits);
        // Opens or creates the keystore. Throws IllegalStateException: "Software encryption key
        // missing from keystore.", "Software encryption certificate missing from keystore." or
        // "Failed to initialize software encryption provider." (with the cause) for anything else.
        std::unique_ptr<SoftwareEncryptionProvider> build();

    private:
        friend class SoftwareEncryptionProvider;
        std::filesystem::path keystorePath_ = std::filesystem::path("conf") / "private" / "software-encryption.p12";
        std::string alias_;
        std::string password_;
        int keySize_ = 2048;
    };

    static Builder builder() { return Builder(); }

protected:
    std::vector<std::uint8_t> encryptKey(std::span<const std::uint8_t> dataKey) override;
    common::util::SecretBytes decryptKey(std::span<const std::uint8_t> wrappedKey) override;

private:
    SoftwareEncryptionProvider(const Builder& builder);
    friend class Builder;
    common::util::EvpPkeyPtr publicKey_;
    common::util::EvpPkeyPtr privateKey_;
};

}  // namespace hsm
