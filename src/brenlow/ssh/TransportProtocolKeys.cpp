// Key exchange on the transport: queueing our KEXINIT, negotiating from the two KEXINITs as
// sent, and switching each direction to new keys at its NEWKEYS.
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/KexInitPayload.h"
#include "brenlow/ssh/NameList.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyDerivation.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportMessages.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "brenlow/ssh/TransportProtocolHelper.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/compression/SshCompression.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::ssh::SshException;

// This and the following accessors return copies made under kexFieldsMutex_, so a caller holds
// nothing that a re-key could replace under it. The lock is released between two calls, so names
// read one after the other may belong to different exchanges.
std::string TransportProtocol::getKeyExchangeAlgorithm() {
    std::lock_guard lock(kexFieldsMutex_);
    return keyExchangeAlgorithm_;
}
std::string TransportProtocol::getPublicKeyAlgorithm() {
    std::lock_guard lock(kexFieldsMutex_);
    return publicKeyAlgorithm_;
}
// During a re-key this still gives the previous exchange's cipher until performKeyExchange has
// settled the whole new set and stores it.
std::string TransportProtocol::getCipherCS() {
    std::lock_guard lock(kexFieldsMutex_);
    return cipherCS_;
}
std::string TransportProtocol::getCipherSC() {
    std::lock_guard lock(kexFieldsMutex_);
    return cipherSC_;
}
// Holds IMPLICIT_MAC instead of a negotiated name when the cipher of this direction does its own
// authentication.
std::string TransportProtocol::getMacCS() {
    std::lock_guard lock(kexFieldsMutex_);
    return macCS_;
}
std::string TransportProtocol::getMacSC() {
    std::lock_guard lock(kexFieldsMutex_);
    return macSC_;
}
std::string TransportProtocol::getCompressionCS() {
    std::lock_guard lock(kexFieldsMutex_);
    return compressionCS_;
}
std::string TransportProtocol::getCompressionSC() {
    std::lock_guard lock(kexFieldsMutex_);
    return compressionSC_;
}
// The shared pointer keeps the component alive for the caller even if a new exchange replaces the
// field meanwhile. Between the peer's next KEXINIT and the new choice it is still the finished
// component of the last exchange.
std::shared_ptr<SshKeyExchange> TransportProtocol::getKeyExchange() {
    std::lock_guard lock(kexFieldsMutex_);
    return keyExchange_;
}
// Empty means that no KEXINIT of ours belongs to a running exchange: sendKeyExchangeInit fills the
// field and completeKeyExchange clears it.
std::vector<std::uint8_t> TransportProtocol::getLocalKexInit() {
    std::lock_guard lock(kexFieldsMutex_);
    return localKexInit_;
}
std::vector<std::uint8_t> TransportProtocol::getRemoteKexInit() {
    std::lock_guard lock(kexFieldsMutex_);
    return remoteKexInit_;
}

// Starts an exchange from our side or answers the peer's: the packet loop calls it at the rekey
// limit, performKeyExchange on the peer's KEXINIT. When both happen in one exchange, the second
// call finds the stored payload and sends nothing. kexLock_ is taken before kexFieldsMutex_; keep
// that order.
void TransportProtocol::sendKeyExchangeInit() {
    std::lock_guard lock(kexLock_);
    // The counters restart before the early returns. Otherwise the packet loop would find the
    // limit still exceeded and call this again after each further packet of a running exchange.
    outgoingBytesSinceKex_ = 0;
    outgoingPacketsSinceKex_ = 0;
    incomingBytesSinceKex_ = 0;
    incomingPacketsSinceKex_ = 0;
    // DISCONNECTED is final; without this test a late rekey would put a closed transport back into
    // the key exchange state.
    if (transportState_.load() == DISCONNECTED) return;
    transportState_ = PERFORMING_KEYEXCHANGE;
    {
        std::lock_guard fields(kexFieldsMutex_);
        // Our KEXINIT for this exchange already exists. A second one would be a protocol error,
        // and would replace the bytes from which both sides negotiate and compute the exchange
        // hash.
        if (!localKexInit_.empty()) {
            updateWantsWrite();
            return;
        }
    }
    try {
        keyExchangeState_.start();
        // Each role announces its own strict marker; performKeyExchange looks for the opposite one
        // in the peer's list.
        auto payload = TransportProtocolHelper::generateKexInit(context_, isExtensionNegotiationSupported(),
                                                                getExtensionNegotiationString(),
                                                                isServerMode() ? STRICT_KEX_SERVER : STRICT_KEX_CLIENT);
        {
            // Stored before the message is posted, so it is never queued without its bytes being
            // readable through getLocalKexInit. A copy is kept because the payload itself is moved
            // into the message.
            std::lock_guard fields(kexFieldsMutex_);
            localKexInit_ = payload;
        }
        kexQueue_.clear();
        Log::debug("Posting SSH_MSG_KEX_INIT");
        postMessage(std::make_shared<KexInitMessage>(std::move(payload)), true);
    } catch (const SshException&) {
        // Failures here end the connection but are not rethrown. If the payload could not be
        // built, localKexInit_ stays empty, and that is how performKeyExchange notices.
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        disconnect(BY_APPLICATION, std::string("Internal error"));
    } catch (const platform::IOException&) {
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        disconnect(PROTOCOL_ERROR, std::string("Failed to create SSH_MSG_KEX_INIT"));
    }
    updateWantsWrite();
}

// With the Isolate property set, cuts each registry of the context down to a single algorithm,
// using the same cipher, MAC and compression for both directions. Only a KEXINIT built afterwards
// shows the cut, so performKeyExchange calls this before sendKeyExchangeInit. Nothing here
// restores the registries later.
void TransportProtocol::checkAlgorithms() {
    if (!configuration_.getBoolean("Isolate", false)) return;
    auto kex = configuration_.getProperty("IsolatedKex", "ecdh-sha2-nistp256");
    auto cipher = configuration_.getProperty("IsolatedCipher", "aes128-ctr");
    auto mac = configuration_.getProperty("IsolatedMac", "hmac-sha1");
    auto compression = configuration_.getProperty("IsolatedCompression", "none");
    auto publicKey = configuration_.getProperty("IsolatedPublicKey", "ssh-rsa");
    context_.supportedKeyExchanges().removeAllBut(kex);
    context_.supportedCiphersCS().removeAllBut(cipher);
    context_.supportedCiphersSC().removeAllBut(cipher);
    context_.supportedMacsCS().removeAllBut(mac);
    context_.supportedMacsSC().removeAllBut(mac);
    context_.supportedCompressionsCS().removeAllBut(compression);
    context_.supportedCompressionsSC().removeAllBut(compression);
    context_.supportedPublicKeys().removeAllBut(publicKey);
}

// The order of list1 decides, and it has to be the client's list, as SSH lets the client's
// preference win. With list1 "aes256-ctr,aes128-ctr" and list2 "aes128-ctr,aes256-ctr" the result
// is aes256-ctr. Without a common name it fires an event and throws.
std::string TransportProtocol::selectNegotiatedComponent(std::string_view list1, std::string_view list2) {
    auto name = firstCommonName(list1, list2);
    if (name) return *name;
    // The base is called as (peer, own); the client swaps the lists, so its own comes first.
    bool ownFirst = !isServerMode();
    // Listeners get the lists as local and remote, so the order of the arguments has to be undone
    // for the role first. The event goes out before the throw, while both lists are still at hand.
    Event event(shared_from_this(), EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT, true);
    event.addAttribute(EventCodes::ATTRIBUTE_LOCAL_COMPONENT_LIST, std::string(ownFirst ? list1 : list2));
    event.addAttribute(EventCodes::ATTRIBUTE_REMOTE_COMPONENT_LIST, std::string(ownFirst ? list2 : list1));
    fireEvent(event);
    throw platform::IOException("Failed to negotiate a transport component from " + std::string(list1) + " and " +
                                std::string(list2));
}

// Makes a throwaway instance just to ask it, from the registry of the given direction, as the two
// may differ. An empty name answers false, which leads the caller to negotiate a MAC.
bool TransportProtocol::usesIntegratedMac(const std::string& cipherName, bool clientToServer) {
    if (cipherName.empty()) return false;
    auto& ciphers = clientToServer ? context_.supportedCiphersCS() : context_.supportedCiphersSC();
    return ciphers.getInstance(cipherName)->isMAC();
}

// Runs for the peer's KEXINIT, directly from the dispatcher or later for a held one. It makes sure
// our own KEXINIT is out, chooses method and host key type, starts the component, then chooses
// ciphers, MACs and compression. No keys change here: generateNewKeys uses the stored names once
// NEWKEYS is reached.
void TransportProtocol::performKeyExchange(std::span<const std::uint8_t> payload) {
    // The identification line has to precede any binary packet, and sendKeyExchangeInit below may
    // queue our first one.
    sendLocalIdentification();
    checkAlgorithms();
    transportState_ = PERFORMING_KEYEXCHANGE;
    {
        std::lock_guard lock(kexFieldsMutex_);
        // The payload is kept byte for byte, because the exchange hash covers it exactly as the
        // peer sent it.
        remoteKexInit_.assign(payload.begin(), payload.end());
    }
    auto remote = KexInitPayload::parse(payload);
    // The results of these calls are not kept. The MAC lists are left until the ciphers are
    // chosen, since a MAC may not be needed at all.
    parseNameList(remote.keyExchanges);
    parseNameList(remote.hostKeys);
    parseNameList(remote.ciphersCS);
    parseNameList(remote.ciphersSC);

    // The common prefix matches the client's and the server's form of the name alike. Unlike
    // strictness, this is determined anew in each exchange.
    peerSupportsExtInfo_ = remote.keyExchanges.find("ext-info-") != std::string::npos;
    // Strictness is settled by the first exchange and kept for the connection. A re-key must not
    // change it, since the sequence resets at each later NEWKEYS depend on both sides agreeing
    // about it.
    if (!firstKexComplete_.load()) {
        auto marker = isServerMode() ? STRICT_KEX_CLIENT : STRICT_KEX_SERVER;
        strictKex_ = remote.keyExchanges.find(marker) != std::string::npos;
        // Under strict key exchange the peer's KEXINIT must be the first packet it sent.
        if (strictKex_.load() && currentIncomingSequence_ != 0)
            throw platform::IOException("Strict KEX mode requires SSH_MSG_KEXINIT to be the first packet");
    }
    // From here a failure is the key exchange's own: no common algorithm, no host key, a
    // component that cannot start.
    KeyExchangeFailureMark failureMark(keyExchangeFailed_);

    onKeyExchangeInit();
    // If we opened this exchange ourselves, our KEXINIT is already stored and nothing more is
    // sent.
    sendKeyExchangeInit();

    // Our side of the choice is read back from the KEXINIT we sent, so both peers decide from
    // the same two messages whatever changed in the context since.
    auto sent = getLocalKexInit();
    // sendKeyExchangeInit reports neither a failed build nor a closed transport to its caller, so
    // an empty payload is the sign of both.
    if (sent.empty()) throw platform::IOException("Failed to create SSH_MSG_KEX_INIT");
    auto local = KexInitPayload::parse(sent);
    // With the markers removed from our side, no marker in the peer's list can turn up as the
    // common name and be taken for a method.
    const std::string localKeyExchanges = KexInitPayload::stripMarkers(local.keyExchanges);

    // The peer's lists are arbitrary text and are escaped so that control characters cannot break
    // up the log; ours come from the context.
    if (Log::isDebugEnabled()) {
        Log::debug("Remote Key Exchanges: {}", common::util::escapeForLog(remote.keyExchanges));
        Log::debug("Remote Public Keys: {}", common::util::escapeForLog(remote.hostKeys));
        Log::debug("Remote Ciphers CS: {}", common::util::escapeForLog(remote.ciphersCS));
        Log::debug("Remote Ciphers SC: {}", common::util::escapeForLog(remote.ciphersSC));
        Log::debug("Remote Macs CS: {}", common::util::escapeForLog(remote.macsCS));
        Log::debug("Remote Macs SC: {}", common::util::escapeForLog(remote.macsSC));
        Log::debug("Remote Compression CS: {}", common::util::escapeForLog(remote.compressionsCS));
        Log::debug("Remote Compression SC: {}", common::util::escapeForLog(remote.compressionsSC));
        Log::debug("Lang: {}", common::util::escapeForLog(remote.languagesSC));
        Log::debug("First Packet Follows: {}", remote.firstKexPacketFollows ? "true" : "false");
        Log::debug("Local Key Exchanges: {}", localKeyExchanges);
        Log::debug("Local Public Keys: {}", local.hostKeys);
        Log::debug("Local Ciphers CS: {}", local.ciphersCS);
        Log::debug("Local Ciphers SC: {}", local.ciphersSC);
        Log::debug("Local Macs CS: {}", local.macsCS);
        Log::debug("Local Macs SC: {}", local.macsSC);
        Log::debug("Local Compression CS: {}", local.compressionsCS);
        Log::debug("Local Compression SC: {}", local.compressionsSC);
    }

    // A failed choice names the kind and the peer's offer, as the user needs it to fix either end.
    auto negotiate = [this](std::string_view kind, const std::string& theirs, const std::string& ours) {
        try {
            // The peer's list goes first, as selectNegotiatedComponent expects; the client's
            // version swaps them.
            return selectNegotiatedComponent(theirs, ours);
        } catch (const platform::IOException&) {
            throw platform::IOException("no matching " + std::string(kind) + " found. Their offer: " + theirs,
                                        std::current_exception());
        }
    };
    // Only an SshException, such as a component that cannot be created, is translated below. The
    // IOException of a failed choice passes through unchanged, its own event already fired.
    try {
        auto keyExchangeAlgorithm = negotiate("key exchange method", remote.keyExchanges, localKeyExchanges);
        std::shared_ptr<SshKeyExchange> keyExchange =
            context_.supportedKeyExchanges().getInstance(keyExchangeAlgorithm);
        auto publicKeyAlgorithm = negotiate("host key type", remote.hostKeys, local.hostKeys);
        // A peer may send its first method message along with its KEXINIT, betting on its own
        // first names. The bet holds only if both became the choice: if it lists curve25519-sha256
        // before ecdh-sha2-nistp256 and the latter is chosen, guessRight is false.
        bool guessRight =
            firstName(remote.keyExchanges) == keyExchangeAlgorithm && firstName(remote.hostKeys) == publicKeyAlgorithm;
        {
            // Names and component change under one lock, so they are replaced together.
            std::lock_guard lock(kexFieldsMutex_);
            keyExchangeAlgorithm_ = keyExchangeAlgorithm;
            publicKeyAlgorithm_ = publicKeyAlgorithm;
            keyExchange_ = keyExchange;
        }

        // Fired after kexFieldsMutex_ is released, so a listener may call the accessors above. The
        // remote method list still carries the peer's markers, the local one does not.
        Event event(shared_from_this(), EventCodes::EVENT_KEY_EXCHANGE_INIT, true);
        event.addAttribute("REMOTE_KEY_EXCHANGES", remote.keyExchanges);
        event.addAttribute("LOCAL_KEY_EXCHANGES", localKeyExchanges);
        event.addAttribute("REMOTE_PUBLICKEYS", remote.hostKeys);
        event.addAttribute("LOCAL_PUBLICKEYS", local.hostKeys);
        event.addAttribute("REMOTE_CIPHERS_CS", remote.ciphersCS);
        event.addAttribute("LOCAL_CIPHERS_CS", local.ciphersCS);
        event.addAttribute("REMOTE_CIPHERS_SC", remote.ciphersSC);
        event.addAttribute("LOCAL_CIPHERS_SC", local.ciphersSC);
        event.addAttribute("REMOTE_CS_MACS", remote.macsCS);
        event.addAttribute("LOCAL_CS_MACS", local.macsCS);
        event.addAttribute("REMOTE_SC_MACS", remote.macsSC);
        event.addAttribute("LOCAL_SC_MACS", local.macsSC);
        event.addAttribute("REMOTE_CS_COMPRESSIONS", remote.compressionsCS);
        event.addAttribute("LOCAL_CS_COMPRESSIONS", local.compressionsCS);
        event.addAttribute("REMOTE_SC_COMPRESSIONS", remote.compressionsSC);
        event.addAttribute("LOCAL_SC_COMPRESSIONS", local.compressionsSC);
        fireEvent(event);

        // A wrongly guessed packet belongs to a method that will not run, so one message has to be
        // dropped. With a right guess it is processed normally, and without the flag there is
        // nothing to drop.
        bool discardNext = remote.firstKexPacketFollows && !guessRight;
        initializeKeyExchange(*keyExchange, remote.firstKexPacketFollows && guessRight, guessRight);
        // Message numbers 30 to 49 are reused by the different methods, so which of them may
        // arrive depends on the chosen method and on our role.
        keyExchangeState_.beginAlgorithm(KeyExchangeState::expectedMessages(keyExchangeAlgorithm, isServerMode()),
                                         discardNext);

        auto cipherCS = negotiate("cipher", remote.ciphersCS, local.ciphersCS);
        auto cipherSC = negotiate("cipher", remote.ciphersSC, local.ciphersSC);
        // Each direction is decided on its own. If only the client-to-server cipher authenticates
        // itself, macCS keeps the placeholder while macSC is negotiated, and the client-to-server
        // MAC lists need no name in common.
        std::string macCS(IMPLICIT_MAC);
        if (!usesIntegratedMac(cipherCS, true)) {
            parseNameList(remote.macsCS);
            macCS = negotiate("MAC", remote.macsCS, local.macsCS);
        }
        std::string macSC(IMPLICIT_MAC);
        if (!usesIntegratedMac(cipherSC, false)) {
            parseNameList(remote.macsSC);
            macSC = negotiate("MAC", remote.macsSC, local.macsSC);
        }
        parseNameList(remote.compressionsCS);
        auto compressionCS = negotiate("compression method", remote.compressionsCS, local.compressionsCS);
        parseNameList(remote.compressionsSC);
        auto compressionSC = negotiate("compression method", remote.compressionsSC, local.compressionsSC);
        {
            // generateNewKeys reads these fields at NEWKEYS, so they must be in place before the
            // exchange gets that far.
            std::lock_guard lock(kexFieldsMutex_);
            cipherCS_ = cipherCS;
            cipherSC_ = cipherSC;
            macCS_ = macCS;
            macSC_ = macSC;
            compressionCS_ = compressionCS;
            compressionSC_ = compressionSC;
        }
        if (Log::isDebugEnabled()) {
            Log::debug("Negotiated Key Exchange: {}", keyExchangeAlgorithm);
            Log::debug("Negotiated Public Key: {}", publicKeyAlgorithm);
            Log::debug("Negotiated Cipher CS: {}", cipherCS);
            Log::debug("Negotiated Cipher SC: {}", cipherSC);
            Log::debug("Negotiated Mac CS: {}", macCS);
            Log::debug("Negotiated Mac SC: {}", macSC);
            Log::debug("Negotiated Compression CS: {}", compressionCS);
            Log::debug("Negotiated Compression SC: {}", compressionSC);
        }
        keyExchangeInitialized();
    } catch (const SshException& e) {
        auto cause = e.getCause();
        if (cause) Log::debug("Key exchange negotiation failed", cause);
        Event event(shared_from_this(), EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
        fireEvent(event);
        // The original goes along as the cause, and describeFailure follows the causes to build
        // the disconnect reason.
        throw platform::IOException(std::string("Unexpected protocol termination: ") + e.what(),
                                    std::current_exception());
    }
}

// Derives one IV or key from the shared secret, the exchange hash, the letter and the session
// identifier; the letter is what makes the six values of an exchange differ. The digest is that of
// the key exchange method. generateNewKeys must have set the session identifier before the first
// call.
common::util::SecretBytes TransportProtocol::makeSshKey(char letter, std::size_t length) {
    auto keyExchange = getKeyExchange();
    if (!keyExchange) throw platform::IllegalStateException("No key exchange has run");
    auto digests = common::ssh::components::ComponentManager::getInstance().supportedDigests();
    auto digest = digests.getInstance(keyExchange->getHashAlgorithm());
    // Wiped whatever the derivation throws.
    const auto secret = keyExchange->getSecret();
    auto hash = keyExchange->getExchangeHash();
    // In the first exchange this equals the hash above. After a re-key the hash is new while the
    // identifier stays, so the two must not be interchanged.
    auto sessionId = getSessionIdentifier();
    return SshKeyDerivation::deriveSshKey(*digest, secret.span(), hash, letter, sessionId, length);
}

// The arguments of these four are incoming, client to server, and client role. What a client reads
// flows from server to client, so this one uses the B, D and F keys.
void TransportProtocol::generateNewKeysClientIn() {
    generateNewKeys(true, false, true);
}
void TransportProtocol::generateNewKeysClientOut() {
    generateNewKeys(false, true, true);
}
// A server reads what the client wrote, so it derives the same A, C and E keys as
// generateNewKeysClientOut.
void TransportProtocol::generateNewKeysServerIn() {
    generateNewKeys(true, true, false);
}
void TransportProtocol::generateNewKeysServerOut() {
    generateNewKeys(false, false, false);
}

// Switches one direction to the keys of the current exchange. It builds the components, installs
// them under the locks of that direction, and completes the exchange if the other direction has
// switched already. Failures are not thrown but handed to failKeyInstallation.
void TransportProtocol::generateNewKeys(bool incoming, bool clientToServer, bool clientRole) {
    auto keyExchange = getKeyExchange();
    if (!keyExchange) {
        failKeyInstallation(std::make_exception_ptr(platform::IllegalStateException("No key exchange has run")));
        return;
    }
    try {
        {
            std::lock_guard lock(fieldsMutex_);
            // The session identifier is the hash of the first exchange and stays the same for the
            // whole connection. Whichever direction switches first sets it, and it must happen
            // before makeSshKey reads it below.
            if (sessionIdentifier_.empty()) sessionIdentifier_ = keyExchange->getExchangeHash();
        }
        std::string cipherName, macName, compressionName;
        {
            std::lock_guard lock(kexFieldsMutex_);
            cipherName = clientToServer ? cipherCS_ : cipherSC_;
            macName = clientToServer ? macCS_ : macSC_;
            compressionName = clientToServer ? compressionCS_ : compressionSC_;
        }
        // The letter follows the direction of the data, not our role, so the writer on one end and
        // the reader on the other derive equal values: A, C and E from client to server, B, D and
        // F back.
        const char ivLetter = clientToServer ? 'A' : 'B';
        const char keyLetter = clientToServer ? 'C' : 'D';
        const char macLetter = clientToServer ? 'E' : 'F';

        // Every component is made and keyed before any is installed, so a failure leaves the
        // direction on its old keys as a whole, never half switched.
        auto& ciphers = clientToServer ? context_.supportedCiphersCS() : context_.supportedCiphersSC();
        auto cipher = ciphers.getInstance(cipherName);
        {
            // The inner block ends the life of the IV and the key as soon as the cipher has been
            // initialised with them.
            auto iv = makeSshKey(ivLetter, cipher->getBlockSize());
            auto key = makeSshKey(keyLetter, cipher->getKeyLength());
            cipher->init(incoming ? common::ssh::components::SshCipher::DECRYPT_MODE
                                  : common::ssh::components::SshCipher::ENCRYPT_MODE,
                         iv.span(), key.span());
        }

        std::unique_ptr<common::ssh::components::SshHmac> mac;
        // For a cipher with built-in authentication mac stays null, and installing null below also
        // removes the MAC of the previous keys.
        if (!cipher->isMAC()) {
            auto& macs = clientToServer ? context_.supportedMacsCS() : context_.supportedMacsSC();
            mac = macs.getInstance(macName);
            auto macKey = makeSshKey(macLetter, mac->getMacSize());
            mac->init(macKey.span());
        }

        std::unique_ptr<common::ssh::compression::SshCompression> compression;
        bool deferred = false;
        // With no compression chosen the pointer stays null, which switches off whatever the
        // previous exchange had installed.
        if (!compressionName.empty() && compressionName != "none") {
            auto& compressions =
                clientToServer ? context_.supportedCompressionsCS() : context_.supportedCompressionsSC();
            compression = compressions.getInstance(compressionName);
            compression->init(incoming ? common::ssh::compression::SshCompression::DECOMPRESSOR
                                       : common::ssh::compression::SshCompression::COMPRESSOR,
                              context_.getCompressionLevel());
            // After authentication a delayed method starts at once: the peer switches it on with
            // the new keys of a re-key too.
            if (compression->isDelayedUntilAuthenticated() && !authenticated_.load()) {
                deferred = true;
                Log::debug(incoming ? "Deferring incoming {} compression until after authentication"
                                    : "Deferring outgoing {} compression until after authentication",
                           compression->getAlgorithm());
            }
        }

        if (incoming) {
            // The packet loop holds this lock for each decode step, so the cipher, MAC and
            // compression cannot change in the middle of one.
            std::lock_guard lock(incomingKeysLock_);
            decoder_.setCipher(std::move(cipher));
            decoder_.setMac(std::move(mac));
            // A compression parked by an earlier exchange is dropped; otherwise
            // enablePostAuthCompression would later install it over the new one.
            deferredIncomingCompression_.reset();
            if (deferred) {
                decoder_.setCompression(nullptr);
                deferredIncomingCompression_ = std::move(compression);
            } else {
                decoder_.setCompression(std::move(compression));
            }
            if (strictKex_.load()) {
                Log::debug("Resetting INCOMING sequence from {} to zero for strict transport protocol requirements",
                           incomingSequence_);
                // The packet loop has counted the NEWKEYS packet before dispatching it. If that
                // was number 3, the counter already stands at 4, and zero becomes the number of
                // the next packet, the first under the new keys.
                incomingSequence_ = 0;
            }
        } else {
            // Same lock order as in enablePostAuthCompression: kexLock_ first, then encoderMutex_.
            // Reversing it in one place could deadlock the two.
            std::lock_guard lock(kexLock_);
            std::lock_guard encoding(encoderMutex_);
            encoder_.setCipher(std::move(cipher));
            encoder_.setMac(std::move(mac));
            deferredOutgoingCompression_.reset();
            if (deferred) {
                encoder_.setCompression(nullptr);
                deferredOutgoingCompression_ = std::move(compression);
            } else {
                encoder_.setCompression(std::move(compression));
            }
            // The peer restarts its count when it receives our NEWKEYS. If only one end did so,
            // the next packet would fail its integrity check, which covers the sequence number.
            if (strictKex_.load()) {
                Log::debug("Resetting OUTGOING sequence from {} to zero for strict transport protocol requirements",
                           outgoingSequence_);
                outgoingSequence_ = 0;
            }
        }
    } catch (...) {
        failKeyInstallation(std::current_exception());
        return;
    }
    // The second direction to switch finishes the exchange. If our NEWKEYS went out first, the
    // peer's completes it; if the peer's came first, our outgoing switch does. A failed
    // installation in either direction prevents completion.
    bool otherDirectionSwitched = incoming ? keyExchange->hasSentNewKeys() : keyExchange->hasReceivedNewKeys();
    if (!otherDirectionSwitched || keysFailed_.load()) return;
    // The unqualified call can reach an override in a derived class, while the qualified one runs
    // this class's version directly.
    if (clientRole)
        completeKeyExchange(*keyExchange);
    else
        TransportProtocol::completeKeyExchange(*keyExchange);
}

// Marks the keys as failed before anything else, so that the other direction, if it still
// switches, does not report a complete exchange.
void TransportProtocol::failKeyInstallation(std::exception_ptr failure) {
    keysFailed_ = true;
    Log::error("Failed to create transport component", failure);
    // The future is failed only while someone may still be waiting to connect; in a re-key it is
    // normally done and the disconnect alone tells of the failure. The cause is set before done,
    // so a woken waiter finds it.
    if (connectFuture_ && !connectFuture_->isDone()) {
        connectFuture_->setFailure(failure);
        connectFuture_->done(false);
    }
    // A direction that cannot switch can never be read (or read us) again: end the connection
    // rather than leave it keyed on one side only.
    disconnect(PROTOCOL_ERROR, "Failed to create a transport component! " + common::logger::exceptionMessage(failure));
}

}  // namespace brenlow::ssh
