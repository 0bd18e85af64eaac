/*
 * Runs the client half of an elliptic-curve Diffie-Hellman exchange on OpenSSL, with the curve,
 * hash and priority given to the constructor so that the message flow does not depend on them.
 * init makes a key pair and posts its public point; processMessage reads the reply, derives the
 * secret, computes the exchange hash and sends NEWKEYS. keyPair_ links the two: initCrypto sets
 * it, encodeQC and generateSecret need it, and generateSecret drops it once the secret is derived.
 */
#include "client/components/DiffieHellmanEcdh.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <exception>

#include "brenlow/ssh/SshTransport.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace client::components {

namespace {

using common::ssh::SshException;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::JCEProvider;

// Names the OpenSSL call that failed. Being [[noreturn]], it lets callers use the results after
// the test without a return of their own.
[[noreturn]] void fail(const char* call) {
    throw SshException(std::string(call) + " failed", SshException::KEY_EXCHANGE_FAILED);
}

}  // namespace

DiffieHellmanEcdh::DiffieHellmanEcdh(std::string algorithm, std::string curveName, std::string hashAlgorithm,
                                     std::int32_t priority)
    : SshKeyExchangeClient(std::move(hashAlgorithm), common::ssh::components::SecurityLevel::STRONG, priority),
      algorithm_(std::move(algorithm)),
      curveName_(std::move(curveName)) {}

std::string DiffieHellmanEcdh::getProvider() const {
    return JCEProvider::sourceFor("EC").provider.value_or("");
}

void DiffieHellmanEcdh::initCrypto() {
    // Only proves the digest is there before anything is sent.
    common::ssh::components::ComponentManager::getInstance().supportedDigests().getInstance(getHashAlgorithm());
    const auto source = JCEProvider::sourceFor("EC");
    // The provider spells P-256 "prime256v1"; the group resolves our name to its own.
    auto curve = ECUtils::getNamedCurve(curveName_);
    const char* providerName = OSSL_EC_curve_nid2name(EC_GROUP_get_curve_name(curve.get()));
    // The lookup gives null for a curve it does not know, and building the std::string below from
    // null would be undefined.
    if (providerName == nullptr) fail("OSSL_EC_curve_nid2name");
    // The null library context means OpenSSL's default one; the property query narrows which
    // provider may serve the key.
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", source.propertyQuery()));
    if (!ctx) fail("EVP_PKEY_CTX_new_from_name");
    if (EVP_PKEY_keygen_init(ctx.get()) != 1) fail("EVP_PKEY_keygen_init");
    // OSSL_PARAM stores a pointer to this buffer, not a copy, so the string must live until the
    // parameters are set.
    std::string group = providerName;
    // Size 0 makes OpenSSL measure the string itself, so "prime256v1" goes in as 10 characters.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) fail("EVP_PKEY_CTX_set_params");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) fail("EVP_PKEY_generate");
    // Takes ownership of the raw key and frees a pair left from an earlier call.
    keyPair_.reset(key);
}

std::vector<std::uint8_t> DiffieHellmanEcdh::encodeQC() const {
    // Holds from initCrypto until generateSecret has derived the secret; outside that span there
    // is no point to encode.
    if (!keyPair_) throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    auto curve = ECUtils::getNamedCurve(curveName_);
    auto encoded = ECUtils::toByteArray(ECUtils::getPoint(*keyPair_), *curve);
    if (!encoded) throw SshException("The client point does not fit the curve", SshException::KEY_EXCHANGE_FAILED);
    return *encoded;
}

void DiffieHellmanEcdh::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                             const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                             std::span<const std::uint8_t> serverKexInit,
                             std::shared_ptr<common::ssh::components::SshPrivateKey>,
                             std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    // Handlers are tried in order, so the one for SshException has to stand before the general
    // one. An SshException leaves as an SshIOException, while other standard exceptions leave as
    // an SshException with KEY_EXCHANGE_FAILED.
    try {
        keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
        initCrypto();
        clientPublic_ = encodeQC();
        common::util::ByteArrayWriter message;
        message.write(SSH_MSG_KEX_ECDH_INIT);
        message.writeBinaryString(clientPublic_);
        postAlgorithmMessage("SSH_MSG_KEX_ECDH_INIT", message.toByteArray());
    } catch (const SshException& e) {
        throw common::ssh::SshIOException(e);
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    }
}

std::vector<std::uint8_t> DiffieHellmanEcdh::generateSecret() {
    if (!keyPair_) throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    // An off-curve or infinite point would leak bits of our scalar (invalid-curve attack).
    common::util::EvpPkeyPtr peer =
        common::ssh::kex::PeerValueChecks::checkEcPoint(serverPublic_, curveName_, "server");
    const auto source = JCEProvider::sourceFor("ECDH");
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair_.get(), source.propertyQuery()));
    if (!ctx) fail("EVP_PKEY_CTX_new_from_pkey");
    if (EVP_PKEY_derive_init(ctx.get()) != 1) fail("EVP_PKEY_derive_init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) fail("EVP_PKEY_derive_set_peer");
    std::size_t length = 0;
    // With a null buffer the call just reports the size needed, 32 bytes for P-256 or 66 for
    // P-521. The second call fills the buffer and sets length to what it wrote, hence
    // first(length) below.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) fail("EVP_PKEY_derive");
    common::util::SecretBytes shared(length);
    if (EVP_PKEY_derive(ctx.get(), shared.span().data(), &length) != 1) fail("EVP_PKEY_derive");
    keyPair_.reset();  // only K is needed from here on
    // The derived value has a fixed width, but an mpint drops needless leading zeros: a 66-byte
    // P-521 result starting with 0x00 0x7f becomes 65 bytes.
    return toMpintBody(shared.span().first(length));
}

bool DiffieHellmanEcdh::processMessage(std::span<const std::uint8_t> payload) {
    // The test for an empty payload comes first because reading payload[0] of an empty span is
    // undefined.
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_REPLY) return false;
    // Outside the try, so an exception from this check is not rewrapped below.
    acceptKeyExchangeMessage(payload);
    try {
        common::util::ByteArrayReader reader(payload.subspan(1));
        hostKey_ = reader.readBinaryString();
        serverPublic_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        secret_ = common::util::SecretBytes(generateSecret());
        // The hash takes in the host key, both public points and the secret, so all of them must
        // be in place. NEWKEYS comes last, so a reply that fails an earlier step does not trigger
        // it.
        calculateExchangeHash();
        transport().sendNewKeys();
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    }
    return true;
}

}  // namespace client::components
