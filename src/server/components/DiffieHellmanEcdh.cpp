#include "server/components/DiffieHellmanEcdh.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <exception>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/Mpint.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Utils.h"

namespace server::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::JCEProvider;

[[noreturn]] void fail(const char* call) {
    throw SshException(std::string(call) + " failed", SshException::KEY_EXCHANGE_FAILED);
}

}  // namespace

DiffieHellmanEcdh::DiffieHellmanEcdh(std::string algorithm, std::string curveName, std::string hashAlgorithm,
                                     std::int32_t priority)
    : SshKeyExchangeServer(std::move(hashAlgorithm), common::ssh::components::SecurityLevel::STRONG, priority),
      algorithm_(std::move(algorithm)),
      curveName_(std::move(curveName)) {}

void DiffieHellmanEcdh::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                             const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                             std::span<const std::uint8_t> serverKexInit,
                             std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                             std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey,
                             bool firstPacketFollows, bool useFirstPacket) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit,
               std::move(hostPrivateKey), std::move(hostPublicKey), firstPacketFollows, useFirstPacket);
}

void DiffieHellmanEcdh::prepare() {
    newDigest();  // only proves the digest is there
    const auto source = JCEProvider::sourceFor("EC");
    // The provider spells P-256 "prime256v1"; the group resolves our name to its own.
    auto curve = ECUtils::getNamedCurve(curveName_);
    const char* providerName = OSSL_EC_curve_nid2name(EC_GROUP_get_curve_name(curve.get()));
    if (providerName == nullptr) fail("OSSL_EC_curve_nid2name");
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", source.propertyQuery()));
    if (!ctx) fail("EVP_PKEY_CTX_new_from_name");
    if (EVP_PKEY_keygen_init(ctx.get()) != 1) fail("EVP_PKEY_keygen_init");
    std::string group = providerName;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) fail("EVP_PKEY_CTX_set_params");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) fail("EVP_PKEY_generate");
    keyPair_.reset(key);
    provider_ = source.provider.value_or("");
}

std::vector<std::uint8_t> DiffieHellmanEcdh::encodeQS() const {
    auto curve = ECUtils::getNamedCurve(curveName_);
    auto encoded = ECUtils::toByteArray(ECUtils::getPoint(*keyPair_), *curve);
    if (!encoded) throw SshException("The server point does not fit the curve", SshException::KEY_EXCHANGE_FAILED);
    return *encoded;
}

std::vector<std::uint8_t> DiffieHellmanEcdh::generateSecret() {
    // An off-curve or infinite point would leak bits of our scalar (invalid-curve attack).
    common::util::EvpPkeyPtr peer =
        common::ssh::kex::PeerValueChecks::checkEcPoint(clientPublic_, curveName_, "client");
    const auto source = JCEProvider::sourceFor("ECDH");
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair_.get(), source.propertyQuery()));
    if (!ctx) fail("EVP_PKEY_CTX_new_from_pkey");
    if (EVP_PKEY_derive_init(ctx.get()) != 1) fail("EVP_PKEY_derive_init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) fail("EVP_PKEY_derive_set_peer");
    std::size_t length = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) fail("EVP_PKEY_derive");
    common::util::SecretBytes shared(length);
    if (EVP_PKEY_derive(ctx.get(), shared.span().data(), &length) != 1) fail("EVP_PKEY_derive");
    keyPair_.reset();  // only K is needed from here on
    return common::ssh::kex::Mpint::toMpintBody(shared.span().first(length));
}

void DiffieHellmanEcdh::calculateExchangeHash() {
    auto digest = newDigest();
    exchangeHash_ = common::ssh::kex::ExchangeHash::publicValues(*digest, hashInputs(), clientPublic_, serverPublic_,
                                                                 secret_.span());
}

bool DiffieHellmanEcdh::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_INIT) return false;
    validateKeyExchangeMessage(SSH_MSG_KEX_ECDH_INIT);
    if (discardWrongGuess("SSH_MSG_KEX_ECDH_INIT")) return true;
    acceptKeyExchangeMessage(payload);
    try {
        prepare();
        common::util::ByteArrayReader reader(payload.subspan(1));
        clientPublic_ = reader.readBinaryString();
        serverPublic_ = encodeQS();
        secret_ = common::util::SecretBytes(generateSecret());
    } catch (const SshException& e) {
        // The point check and the provider calls already carry reason 9 and say what was wrong.
        if (e.getReason() == SshException::KEY_EXCHANGE_FAILED) throw;
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    }
    calculateExchangeHash();
    signExchangeHash();
    if (Log::isDebugEnabled())
        Log::debug("Using {} signature algorithm for host key of type {} with {} signature {}",
                   hostPublicKey()->getSigningAlgorithm(), hostPublicKey()->getAlgorithm(), signature_.size(),
                   common::util::Utils::bytesToHex(signature_));
    common::util::ByteArrayWriter serverPublic;
    serverPublic.writeBinaryString(serverPublic_);
    postReply(SSH_MSG_KEX_ECDH_REPLY, "SSH_MSG_KEX_ECDH_REPLY", serverPublic.toByteArray());
    return true;
}

}  // namespace server::components
