#pragma once
// What the two composite ML-DSA key types share: the message representative M' that both
// component signatures cover, the composite labels (also the ML-DSA context string), and the
// recognition of a composite signature wrapped in its SSH signature blob.
// Class operations only, no state; any thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"

namespace common::ssh::components::jce {

class CompositeSignatureUtils {
public:
    CompositeSignatureUtils() = delete;

    static constexpr std::string_view COMPOSITE_PREFIX = "CompositeAlgorithmSignatures2025";
    static constexpr std::string_view MLDSA44_ED25519_LABEL = "COMPSIG-MLDSA44-Ed25519-SHA512";
    static constexpr std::string_view MLDSA87_P384_LABEL = "COMPSIG-MLDSA87-ECDSA-P384-SHA512";
    // The same three as bytes, for M' and the ML-DSA context.
    static std::span<const std::uint8_t> prefixBytes() noexcept { return bytesOf(COMPOSITE_PREFIX); }
    static std::span<const std::uint8_t> mldsa44Ed25519Label() noexcept { return bytesOf(MLDSA44_ED25519_LABEL); }
    static std::span<const std::uint8_t> mldsa87P384Label() noexcept { return bytesOf(MLDSA87_P384_LABEL); }

    static constexpr std::size_t MAX_CONTEXT_BYTES = 255;
    static constexpr std::size_t PREHASH_BYTES = 64;

    // prefix || label || byte(context length) || context || SHA-512(message). An empty message
    // stands for an absent one. A context above 255 bytes throws SshException(ILLEGAL_USAGE)
    // "Context length exceeds 255 bytes: <n>"; a provider without SHA-512 throws
    // SshException(CRYPTO_PROVIDER_FAILURE) "SHA-512 digest algorithm not available".
    static std::vector<std::uint8_t> constructMPrime(std::span<const std::uint8_t> prefix,
                                                     std::span<const std::uint8_t> label,
                                                     std::span<const std::uint8_t> context,
                                                     std::span<const std::uint8_t> message);

    // The inner signature of string(algorithmName) || string(signature), or `signature` itself
    // when it does not start with a string as long as the name that fits the data (a bare
    // composite signature) or cannot be read as a wrapper at all. A wrapper of the right length
    // but another name throws SshException "Signature algorithm mismatch: ..."; bytes after the
    // inner string throw SshException "Unexpected trailing data in SSH signature wrapper".
    static std::vector<std::uint8_t> unwrapSignature(std::span<const std::uint8_t> signature,
                                                     std::string_view algorithmName);

    // The signature to check from what a verifier was given: empty, or a wrapper naming
    // another algorithm, gives nothing (the verification is false).
    static std::optional<std::vector<std::uint8_t>> signatureToVerify(std::span<const std::uint8_t> signature,
                                                                      std::string_view algorithmName);

    // The registration self-test: a fresh pair must verify its own signature and refuse it for a
    // changed message. platform::IllegalStateException "<name> self-test failed: ..." otherwise.
    static std::string selfTest(std::string_view name, const std::function<SshKeyPair()>& generate);

    // The public key blob string(name) || string(composite); any failure of `composite` (a key
    // not set) or of the writing throws SshException "Failed to encode <name> public key".
    static std::vector<std::uint8_t> encodePublicKeyBlob(std::string_view name,
                                                         const std::function<std::vector<std::uint8_t>()>& composite);
    // The composite public key of a blob that must be string(name) || string(composite) and
    // nothing more: data ending early logs "Failed to decode <name> public key" at ERROR and
    // throws SshException "Failed to decode public key: ..."; another name and trailing bytes
    // throw their own SshExceptions.
    static std::vector<std::uint8_t> readPublicKeyBlob(std::span<const std::uint8_t> blob, std::string_view name);

    // The message of a failure for the texts that append it; "null" when it has none.
    static std::string messageOf(const std::exception& e) {
        const std::string text = e.what();
        return text.empty() ? "null" : text;
    }

private:
    static std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
};

}  // namespace common::ssh::components::jce
