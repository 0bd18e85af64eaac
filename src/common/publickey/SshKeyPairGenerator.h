#pragma once
// Generates key pairs by type name through the default component manager: RSA of a given
// modulus length, ECDSA on P-256, P-384 or P-521, Ed25519 and Ed448; the composite ML-DSA
// pairs come from their private key classes. Names the generator does
// not know are asked of the registered KeyGeneratorFactory extensions (the program registers
// none).
//
// Class operations only; they may run on several threads at once and draw on the process-wide
// random source.
#include <memory>
#include <string_view>

#include "common/publickey/KeyGeneratorFactory.h"
#include "common/ssh/components/SshKeyPair.h"

namespace common::publickey {

class SshKeyPairGenerator {
public:
    SshKeyPairGenerator() = delete;

    static constexpr std::string_view SSH2_RSA = "ssh-rsa";
    static constexpr std::string_view ECDSA = "ecdsa";
    static constexpr std::string_view ED25519 = "ed25519";
    static constexpr std::string_view ED448 = "ed448";
    static constexpr std::string_view MLDSA44_ED25519 = "ssh-mldsa44-ed25519";
    static constexpr std::string_view MLDSA87_P384 = "ssh-mldsa87-p384";

    // The bit count of the one-argument form for RSA and ECDSA.
    static constexpr int DEFAULT_RSA_BITS = 3072;
    static constexpr int DEFAULT_ECDSA_BITS = 256;

    // A new pair of the named type, compared exactly: "ssh-rsa", "rsa" or "RSA" (`bits` is the
    // modulus length), "ecdsa" (256, 384 or 521), "ed25519" or "ssh-ed25519" and "ed448" or
    // "ssh-ed448", "ssh-mldsa44-ed25519" or "mldsa44-ed25519" and "ssh-mldsa87-p384" or
    // "mldsa87-p384" (`bits` ignored). Another name, with no extension offering it, throws
    // SshException("<name> is not supported", UNSUPPORTED_ALGORITHM); the generators' own
    // failures pass unchanged.
    static common::ssh::components::SshKeyPair generateKeyPair(std::string_view algorithm, int bits);
    // As above with the default bit count of the type (0 where it is ignored).
    static common::ssh::components::SshKeyPair generateKeyPair(std::string_view algorithm);

    // Extensions asked, in the order added, for names the generator does not know. A null
    // factory throws platform::NullPointerException.
    static void addKeyGeneratorFactory(std::shared_ptr<const KeyGeneratorFactory> factory);
    // Removes every registration of the factory; an unknown one is ignored.
    static void removeKeyGeneratorFactory(const KeyGeneratorFactory* factory);
};

}  // namespace common::publickey
