/*
 * Runs both roles of the curve25519-sha256 key exchange over a transport handed in by the caller.
 * In either role init calls start, which makes the ephemeral key pair and keeps the handshake
 * data; processMessage then takes the peer's single message and passes its public value to agree,
 * which derives K and the exchange hash H. The client verifies a signature over H, while the
 * server makes one and sends it in its reply. Results sit under mutex_, and the transport is
 * called with that mutex released. Both roles end by asking the transport for NEWKEYS, once their
 * results are stored.
 */
#include "TestCurve25519KeyExchange.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>

#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test {

namespace {

using common::ssh::SshException;
using common::ssh::components::jce::Curve25519;
using Bytes = std::vector<std::uint8_t>;

// An algorithm message whose payload is fixed when it is posted.
class AlgorithmMessage : public SshMessage {
public:
    AlgorithmMessage(std::string name, Bytes payload) : name_(std::move(name)), payload_(std::move(payload)) {}
    void messageSent(std::uint64_t) override {}
    // The payload goes out as it stands, so it must already hold the message number in its first
    // byte.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return name_; }

private:
    const std::string name_;
    const Bytes payload_;
};

// OpenSSL's digest calls return 1 on success. Any other result becomes an exception, so H is not
// finished from a digest that missed part of its input.
void check(int rc, const char* call) {
    if (rc != 1) throw SshException(std::string(call) + " failed", SshException::INTERNAL_ERROR);
}

// Feeds one SSH string (uint32 length, then the bytes) to the digest.
void updateString(EVP_MD_CTX* ctx, std::span<const std::uint8_t> bytes) {
    const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    // The length is written by hand in big-endian order, whatever the host's own order: 32 bytes
    // give 00 00 00 20.
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    check(EVP_DigestUpdate(ctx, length, sizeof length), "EVP_DigestUpdate");
    // An empty string still contributes its four zero length bytes above. Only the second update
    // is skipped, because the data pointer of an empty span may be null.
    if (!bytes.empty()) check(EVP_DigestUpdate(ctx, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

// The result is a view of text's own storage, so the string must outlive its use; agree passes
// member strings.
std::span<const std::uint8_t> textBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds number, then each string behind its uint32 length. An ECDH_INIT with a 32-byte value is 1
// + 4 + 32 = 37 bytes. The spans are copied into the writer before this returns, so callers may
// pass views of temporaries.
Bytes algorithmMessage(std::uint8_t number, std::initializer_list<std::span<const std::uint8_t>> strings) {
    common::util::ByteArrayWriter writer;
    writer.write(number);
    for (auto s : strings)
        writer.writeBinaryString(s);
    return writer.toByteArray();
}

}  // namespace

std::vector<std::uint8_t> TestCurve25519KeyExchange::toMpintBody(std::span<const std::uint8_t> magnitude) {
    // For 00 00 80 01 this stops at the 80, and the body becomes 00 80 01. For an all-zero
    // magnitude it reaches the end and the body stays empty.
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
    Bytes body;
    // The extra byte leaves room for the sign byte. Without the reserve the vector could grow
    // while it is filled and leave part of the secret behind in freed memory.
    body.reserve(static_cast<std::size_t>(magnitude.end() - first) + 1);
    // An mpint is signed, so a set top bit would read as a negative number without the zero byte
    // in front. The end test has to come first, since an all-zero magnitude has no byte to look
    // at.
    if (first != magnitude.end() && (*first & 0x80) != 0) body.push_back(0);
    body.insert(body.end(), first, magnitude.end());
    return body;
}

// This and the getters below copy under the lock, so a caller keeps a consistent value while the
// reading task works. The hash is empty until agree has finished.
std::vector<std::uint8_t> TestCurve25519KeyExchange::getExchangeHash() const {
    std::scoped_lock lock(mutex_);
    return exchangeHash_;
}

std::vector<std::uint8_t> TestCurve25519KeyExchange::getHostKey() const {
    std::scoped_lock lock(mutex_);
    return hostKey_;
}

std::vector<std::uint8_t> TestCurve25519KeyExchange::getSignature() const {
    std::scoped_lock lock(mutex_);
    return signature_;
}

common::util::SecretBytes TestCurve25519KeyExchange::getSecret() const {
    std::scoped_lock lock(mutex_);
    return common::util::SecretBytes::copyOf(secret_.span());
}

std::vector<std::uint8_t> TestCurve25519KeyExchange::getPublicValue() const {
    std::scoped_lock lock(mutex_);
    return publicValue_;
}

// start derives the public value from this scalar. Setting it after init would leave a scalar that
// does not belong to the public value already handed out.
void TestCurve25519KeyExchange::setPrivateKey(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != KEY_SIZE) throw platform::IllegalArgumentException("A curve25519 scalar is 32 bytes");
    std::scoped_lock lock(mutex_);
    privateKey_ = common::util::SecretBytes::copyOf(scalar);
}

// Takes mutex_ itself, and std::mutex is not recursive, so processMessage has to call this before
// it locks.
SshTransport& TestCurve25519KeyExchange::transport() const {
    std::scoped_lock lock(mutex_);
    if (transport_ == nullptr)
        throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    return *transport_;
}

void TestCurve25519KeyExchange::start(SshTransport& transport, const std::string& clientIdentification,
                                      const std::string& serverIdentification,
                                      std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit) {
    std::scoped_lock lock(mutex_);
    // A non-null transport_ is the mark that start has run; transport() tests the same pointer.
    if (transport_ != nullptr)
        throw SshException("The key exchange has already been initialised", SshException::ILLEGAL_USAGE);
    // A scalar is drawn only when setPrivateKey has not supplied one.
    if (privateKey_.empty()) {
        privateKey_ = common::util::SecretBytes(KEY_SIZE);
        common::ssh::components::jce::JCEComponentManager::getSecureRandom().nextBytes(privateKey_.span());
    }
    publicValue_.assign(KEY_SIZE, 0);
    Curve25519::keygen(publicValue_, privateKey_.span());
    transport_ = &transport;
    clientIdentification_ = clientIdentification;
    serverIdentification_ = serverIdentification;
    // The KEXINIT payloads are hashed later, in agree, so they are copied here and the caller's
    // buffers need not last beyond init.
    clientKexInit_.assign(clientKexInit.begin(), clientKexInit.end());
    serverKexInit_.assign(serverKexInit.begin(), serverKexInit.end());
}

// peerPublic is the other side's value and goes into the curve computation. clientPublic and
// serverPublic are the same two values in hash order, which does not depend on the role, so one of
// them repeats peerPublic. The caller holds mutex_, hence the direct use of members: the getters
// would lock it again.
void TestCurve25519KeyExchange::agree(std::span<const std::uint8_t> peerPublic, std::span<const std::uint8_t> hostKey,
                                      std::span<const std::uint8_t> clientPublic,
                                      std::span<const std::uint8_t> serverPublic) {
    if (peerPublic.size() != KEY_SIZE)
        throw SshException("The peer's curve25519 public value is not 32 bytes", SshException::KEY_EXCHANGE_FAILED);
    common::util::SecretBytes shared(KEY_SIZE);
    Curve25519::curve(shared.span(), privateKey_.span(), peerPublic);
    // This comes before the zero check, so a peer value refused there leaves no scalar behind
    // either. It also means agree can work once per instance, which done_ ensures in both callers.
    privateKey_ = common::util::SecretBytes();  // wiped: only K is needed from here on
    // A peer value of small order forces the all-zero secret, which would make K public.
    std::uint8_t any = 0;
    // OR-ing the bytes together gives zero exactly when each of them is zero, and the loop has no
    // early exit that depends on the secret.
    for (std::uint8_t b : shared.span())
        any |= b;
    if (any == 0) throw SshException("The curve25519 shared secret is zero", SshException::KEY_EXCHANGE_FAILED);
    // RFC 8731 reads the X25519 output as a big-endian unsigned integer.
    secret_ = common::util::SecretBytes(toMpintBody(shared.span()));

    // The digest is fetched on the first exchange and shared by later ones in the process; C++
    // makes the initialisation of a local static thread-safe.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (sha256 == nullptr) throw SshException("EVP_MD_fetch SHA2-256 failed", SshException::INTERNAL_ERROR);
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw SshException("EVP_MD_CTX_new failed", SshException::INTERNAL_ERROR);
    check(EVP_DigestInit_ex2(ctx.get(), sha256, nullptr), "EVP_DigestInit_ex2");
    // Both peers must feed the fields in this order: identifications, KEXINITs, host key, public
    // values, K, each pair with the client's first. Swapping two of them changes H, and the
    // signature check against another implementation then fails.
    updateString(ctx.get(), textBytes(clientIdentification_));
    updateString(ctx.get(), textBytes(serverIdentification_));
    updateString(ctx.get(), clientKexInit_);
    updateString(ctx.get(), serverKexInit_);
    updateString(ctx.get(), hostKey);
    updateString(ctx.get(), clientPublic);
    updateString(ctx.get(), serverPublic);
    updateString(ctx.get(), secret_.span());  // mpint K: the same framing as a string
    Bytes hash(static_cast<std::size_t>(EVP_MD_get_size(sha256)));
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(ctx.get(), hash.data(), &length), "EVP_DigestFinal_ex");
    hash.resize(length);
    // exchangeHash_ is assigned only after each digest call has succeeded, so a failure above
    // leaves it empty.
    exchangeHash_ = std::move(hash);
}

// The host key arguments and the two flags have no use in this role, so callers may pass null
// keys.
void TestCurve25519KeyExchangeClient::init(SshTransport& transport, const std::string& clientIdentification,
                                           const std::string& serverIdentification,
                                           std::span<const std::uint8_t> clientKexInit,
                                           std::span<const std::uint8_t> serverKexInit,
                                           std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                           std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    start(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
    // start has released mutex_ by now, which getPublicValue needs to take it again. The temporary
    // vector it returns lives to the end of this statement, long enough for algorithmMessage to
    // copy it.
    transport.postMessage(std::make_shared<AlgorithmMessage>(
                              "SSH_MSG_KEX_ECDH_INIT", algorithmMessage(SSH_MSG_KEX_ECDH_INIT, {getPublicValue()})),
                          true);
}

bool TestCurve25519KeyExchangeClient::processMessage(std::span<const std::uint8_t> payload) {
    // A message with another number is declined before any state changes, so the exchange can
    // still take its reply afterwards.
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_REPLY) return false;
    SshTransport& out = transport();
    {
        std::scoped_lock lock(mutex_);
        if (done_) throw SshException("Unexpected SSH_MSG_KEX_ECDH_REPLY", SshException::PROTOCOL_VIOLATION);
        // Set before parsing, so a reply that fails in any later step also uses up the exchange.
        done_ = true;

        // The fields stay in locals until the signature has been verified, so getHostKey and
        // getSignature return nothing from a refused reply. The hash and K are different: agree
        // stores them before the verification.
        Bytes hostKey, serverPublic, signature;
        try {
            // The first byte is the message number, checked above.
            common::util::ByteArrayReader reader(payload.subspan(1));
            hostKey = reader.readBinaryString();
            serverPublic = reader.readBinaryString();
            signature = reader.readBinaryString();
        } catch (const platform::IOException&) {
            throw SshException("Malformed SSH_MSG_KEX_ECDH_REPLY", SshException::PROTOCOL_VIOLATION,
                               std::current_exception());
        }
        // The server's value is both the peer value and Q_S; this side's own value is Q_C.
        agree(serverPublic, hostKey, publicValue_, serverPublic);

        // The signature names the algorithm ("rsa-sha2-256" over an "ssh-rsa" blob), so the key is
        // made as that type; the blob must still be of the family the name belongs to.
        std::unique_ptr<common::ssh::components::SshPublicKey> key;
        std::string blobAlgorithm;
        try {
            common::util::ByteArrayReader signatureReader(signature);
            std::string signatureAlgorithm = signatureReader.readString();
            common::util::ByteArrayReader keyReader(hostKey);
            blobAlgorithm = keyReader.readString();
            key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(signatureAlgorithm, hostKey);
        } catch (const std::exception&) {
            throw SshException("The host key or its signature cannot be read", SshException::KEY_EXCHANGE_FAILED,
                               std::current_exception());
        }
        // For an RSA host the signature may say "rsa-sha2-256" while the blob starts with
        // "ssh-rsa". The comparison therefore uses the key's encoding name rather than the name in
        // the signature.
        if (key->getEncodingAlgorithm() != blobAlgorithm)
            throw SshException("The host signature does not match the host key type",
                               SshException::KEY_EXCHANGE_FAILED);
        bool valid = false;
        try {
            valid = key->verifySignature(signature, exchangeHash_);
        } catch (const std::exception&) {
            throw SshException("The host signature cannot be verified", SshException::KEY_EXCHANGE_FAILED,
                               std::current_exception());
        }
        // A signature that was read but does not match is told apart from one that made
        // verifySignature throw; both carry KEY_EXCHANGE_FAILED.
        if (!valid) throw SshException("The host signature is invalid", SshException::KEY_EXCHANGE_FAILED);
        hostKey_ = std::move(hostKey);
        signature_ = std::move(signature);
    }
    // Called after the block has released mutex_. A transport that fetches K or H from inside this
    // call would deadlock if the lock were still held.
    out.sendNewKeys();
    return true;
}

void TestCurve25519KeyExchangeServer::init(SshTransport& transport, const std::string& clientIdentification,
                                           const std::string& serverIdentification,
                                           std::span<const std::uint8_t> clientKexInit,
                                           std::span<const std::uint8_t> serverKexInit,
                                           std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                                           std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool,
                                           bool) {
    // Checked before start, so a refused init leaves the instance unstarted and init can be called
    // again with proper keys.
    if (!hostPrivateKey || !hostPublicKey)
        throw SshException("The server key exchange needs the host key pair", SshException::ILLEGAL_USAGE);
    Bytes hostKey = hostPublicKey->getEncoded();
    start(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
    // start locks and releases mutex_ by itself, so the lock for the host key fields can be taken
    // only after it returns.
    std::scoped_lock lock(mutex_);
    hostPrivateKey_ = std::move(hostPrivateKey);
    hostPublicKey_ = std::move(hostPublicKey);
    hostKey_ = std::move(hostKey);
}

bool TestCurve25519KeyExchangeServer::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_INIT) return false;
    SshTransport& out = transport();
    Bytes reply;
    {
        std::scoped_lock lock(mutex_);
        if (done_) throw SshException("Unexpected SSH_MSG_KEX_ECDH_INIT", SshException::PROTOCOL_VIOLATION);
        done_ = true;

        Bytes clientPublic;
        try {
            common::util::ByteArrayReader reader(payload.subspan(1));
            clientPublic = reader.readBinaryString();
        } catch (const platform::IOException&) {
            throw SshException("Malformed SSH_MSG_KEX_ECDH_INIT", SshException::PROTOCOL_VIOLATION,
                               std::current_exception());
        }
        // Here the client's value is both the peer value and Q_C, and this side's own value is
        // Q_S.
        agree(clientPublic, hostKey_, clientPublic, publicValue_);
        try {
            common::ssh::components::SshKeyPair pair(hostPrivateKey_, hostPublicKey_);
            // The signature covers H, so this has to follow agree. The public key chooses the
            // algorithm name, which lets one RSA key sign under different SHA-2 names.
            signature_ = pair.sign(*hostPublicKey_, hostPublicKey_->getSigningAlgorithm(), exchangeHash_);
        } catch (const std::exception&) {
            throw SshException("Signing the exchange hash failed", SshException::KEY_EXCHANGE_FAILED,
                               std::current_exception());
        }
        // Assembled while the lock is held because it reads members; the posting below needs just
        // the finished bytes.
        reply = algorithmMessage(SSH_MSG_KEX_ECDH_REPLY, {hostKey_, publicValue_, signature_});
    }
    // The reply has to precede NEWKEYS, since it still belongs to the packets sent under the old
    // keys.
    out.postMessage(std::make_shared<AlgorithmMessage>("SSH_MSG_KEX_ECDH_REPLY", std::move(reply)), true);
    out.sendNewKeys();
    return true;
}

// Both names stand for the same exchange, and a factory is added for each so that getAlgorithm
// returns the negotiated one. The order of adding is the order in which the component factory
// lists them.
void addTestCurve25519Client(common::ssh::components::ComponentFactory<SshKeyExchange>& keyExchanges) {
    for (auto name :
         {TestCurve25519KeyExchange::CURVE25519_SHA256, TestCurve25519KeyExchange::CURVE25519_SHA256_LIBSSH})
        keyExchanges.add(std::make_shared<TestCurve25519KeyExchangeClientFactory>(std::string(name)));
}

void addTestCurve25519Server(common::ssh::components::ComponentFactory<SshKeyExchange>& keyExchanges) {
    for (auto name :
         {TestCurve25519KeyExchange::CURVE25519_SHA256, TestCurve25519KeyExchange::CURVE25519_SHA256_LIBSSH})
        keyExchanges.add(std::make_shared<TestCurve25519KeyExchangeServerFactory>(std::string(name)));
}

}  // namespace brenlow::ssh::test
