#include "server/ConnectionProtocolServer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/NameList.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/ServerConnectionStateListener.h"
#include "server/SshServerContext.h"
#include "server/StreamLocalForwardingPolicy.h"
#include "server/TransportProtocolServer.h"

namespace server {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;
using common::logger::Log;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;

namespace {

constexpr std::string_view SSH_RSA = "ssh-rsa";
constexpr std::string_view RSA_SHA2_256 = "rsa-sha2-256";
constexpr std::string_view RSA_SHA2_512 = "rsa-sha2-512";

// Adds the pair unless a pair with the same public key blob is already there: an RSA key held
// under "ssh-rsa" and the SHA-2 names is one key, and a client refuses an announcement that
// lists a key twice.
void addOnce(std::vector<SshKeyPair>& pairs, std::vector<std::vector<std::uint8_t>>& blobs, const SshKeyPair& pair) {
    auto blob = pair.getPublicKey()->getEncoded();
    if (std::find(blobs.begin(), blobs.end(), blob) != blobs.end()) return;
    blobs.push_back(std::move(blob));
    pairs.push_back(pair);
}

}  // namespace

ConnectionProtocolServer::ConnectionProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport,
                                                   std::string username)
    : ConnectionProtocol(std::static_pointer_cast<brenlow::ssh::SshTransport>(transport), std::move(username)),
      serverContext_(transport->getServerContext()) {}

ConnectionProtocolServer::~ConnectionProtocolServer() = default;

SshServerContext& ConnectionProtocolServer::getContext() {
    return serverContext_;
}

std::shared_ptr<TransportProtocolServer> ConnectionProtocolServer::getServerTransport() const {
    return std::dynamic_pointer_cast<TransportProtocolServer>(getTransport());
}

std::shared_ptr<brenlow::ssh::ChannelNG> ConnectionProtocolServer::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    return serverContext_.getChannelFactory()->createChannel(channelType, std::move(connection));
}

void ConnectionProtocolServer::onStart() {
    auto transport = getTransport();
    if (!transport) throw platform::IllegalStateException("The connection's transport has gone");
    serverContext_.getConnectionManager().registerConnection(*transport, shared_from_this());
    addGlobalRequestHandler(std::make_shared<HostKeysProveGlobalRequestHandler>(*this));

    auto connection = getConnection();
    if (!connection) return;
    auto listeners = serverContext_.getStateListeners();
    // Weak: the connection owns this service, and the task must not keep it past a disconnect.
    std::weak_ptr<brenlow::ssh::ConnectionProtocol> weakSelf = shared_from_this();
    addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
            std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(
                connection, [weakSelf, listeners = std::move(listeners), connection] {
                    if (auto self = std::static_pointer_cast<ConnectionProtocolServer>(weakSelf.lock()))
                        self->advertiseFutureHostKeys();
                    for (const auto& listener : listeners) {
                        try {
                            listener->connectionServiceStarted(*connection);
                        } catch (const std::exception&) {
                            Log::error("A connection-state listener failed", std::current_exception());
                        }
                    }
                }));
}

void ConnectionProtocolServer::advertiseFutureHostKeys() {
    try {
        // Sent with or without future keys: it is how a client learns the host's keys of other
        // types, and drops from its known hosts every key of this host that the list leaves out.
        const auto futureKeys = serverContext_.getFutureHostKeys();

        // The keys in use come first.
        std::vector<SshKeyPair> pairs;
        std::vector<std::vector<std::uint8_t>> blobs;
        const std::string heldNames = serverContext_.getSupportedPublicKeys();
        const auto names = heldNames.empty() ? std::vector<std::string>() : brenlow::ssh::parseNameList(heldNames);
        for (const auto& name : names) {
            if (!serverContext_.isHostKeySupported(name)) continue;
            const auto pair = serverContext_.getHostKey(name);
            if (pair.getPublicKey() && pair.getPrivateKey()) addOnce(pairs, blobs, pair);
        }
        for (const auto& pair : futureKeys) {
            if (!pair.getPublicKey() || !pair.getPrivateKey()) {
                Log::warn("Skipping invalid future host key entry while preparing host key update advertisement");
                continue;
            }
            addOnce(pairs, blobs, pair);
        }
        if (pairs.empty()) return;

        common::util::ByteArrayWriter payload;
        for (const auto& blob : blobs)
            payload.writeBinaryString(blob);
        {
            std::lock_guard lock(announcedMutex_);
            announced_ = pairs;
        }
        // Without its connection: a message still queued when the transport ends must not keep
        // the connection (and so the transport that holds the message) alive.
        sendGlobalRequest(std::make_shared<brenlow::ssh::GlobalRequest>(std::string(HOSTKEYS_REQUEST), nullptr,
                                                                        payload.toByteArray()));
        Log::debug("Advertised {} host key(s) to client, {} of them future", pairs.size(), futureKeys.size());
    } catch (const platform::IOException&) {
        Log::error("Failed to advertise host keys", std::current_exception());
    } catch (const common::ssh::SshException&) {
        Log::error("Failed to advertise host keys", std::current_exception());
    }
}

std::vector<SshKeyPair> ConnectionProtocolServer::getAdvertisedHostKeys() const {
    std::lock_guard lock(announcedMutex_);
    return announced_;
}

std::vector<std::uint8_t> ConnectionProtocolServer::createHostKeysProofPayload(
    std::string_view name, std::span<const std::uint8_t> sessionIdentifier,
    std::span<const std::uint8_t> publicKeyBlob) {
    common::util::ByteArrayWriter writer(12 + name.size() + sessionIdentifier.size() + publicKeyBlob.size());
    writer.writeString(name);
    writer.writeBinaryString(sessionIdentifier);
    writer.writeBinaryString(publicKeyBlob);
    return writer.toByteArray();
}

std::string ConnectionProtocolServer::proofSigningAlgorithm(const SshPublicKey& key) const {
    if (key.getEncodingAlgorithm() != SSH_RSA) return key.getSigningAlgorithm();
    // A client that negotiated an RSA host-key algorithm verifies RSA proofs with that one;
    // otherwise it takes either SHA-2 form.
    if (auto transport = getServerTransport()) {
        const std::string negotiated = transport->getPublicKeyAlgorithm();
        if (negotiated == RSA_SHA2_256 || negotiated == RSA_SHA2_512) return negotiated;
    }
    return std::string(RSA_SHA2_512);
}

bool ConnectionProtocolServer::processForward(ForwardingRequest::Protocol protocol,
                                              common::util::ByteArrayReader& reader,
                                              common::util::ByteArrayWriter& response) {
    bool portZero = false;
    std::optional<ForwardingRequest> request;
    switch (protocol) {
        case ForwardingRequest::Protocol::TCP: {
            const std::string address = reader.readString();
            const std::uint32_t port = reader.readInt();
            if (port > 65535) {
                Log::debug("Refusing remote forwarding on {}:{}: not a port", address, port);
                return false;
            }
            portZero = port == 0;
            request = ForwardingRequest::ofTcpBind(address, static_cast<int>(port));
            break;
        }
        case ForwardingRequest::Protocol::DOMAIN_SOCKETS:
            request = ForwardingRequest::ofDomainSocketBind(reader.readString());
            break;
        default:
            throw platform::UnsupportedOperationException(std::string(common::forwarding::toString(protocol)));
    }

    auto connection = getConnection();
    const bool allowed = serverContext_.getForwardingPolicy()->validate(connection.get(), ForwardingRole::BIND,
                                                                        ForwardingType::REMOTE, *request);
    if (!allowed) {
        Log::debug("Forwarding Policy has denied {} remote forwarding access for {}",
                   common::util::escapeForLog(getUsername()), common::util::escapeForLog(request->bindName()));
        return false;
    }
    if (protocol == ForwardingRequest::Protocol::DOMAIN_SOCKETS &&
        !serverContext_.getPolicy<StreamLocalForwardingPolicy>()->isPermitted(request->bindPath())) {
        Log::debug("Refusing remote forwarding on {}: not inside the stream-local forwarding directory",
                   common::util::escapeForLog(request->bindPath()));
        return false;
    }
    Log::debug("Forwarding Policy has authorized {} remote forwarding access for {}",
               common::util::escapeForLog(getUsername()), common::util::escapeForLog(request->bindName()));
    if (!connection) return false;

    std::shared_ptr<common::forwarding::ForwardingHandle> handle;
    try {
        handle = serverContext_.getForwardingManager().bindLocal(*request, connection);
    } catch (const std::exception&) {
        // A port in use or an address that does not bind is the client's to hear, not a reason
        // to end its connection.
        Log::debug("Remote forwarding on " + request->bindName() + " failed", std::current_exception());
        return false;
    }
    if (portZero) response.writeInt(static_cast<std::uint32_t>(handle->boundPort().value_or(0)));
    return true;
}

bool ConnectionProtocolServer::processForwardCancel(ForwardingRequest::Protocol protocol,
                                                    common::util::ByteArrayReader& reader,
                                                    common::util::ByteArrayWriter& response) {
    std::string address;
    std::int64_t port = -1;
    std::string path;
    switch (protocol) {
        case ForwardingRequest::Protocol::TCP:
            address = reader.readString();
            port = reader.readInt();
            break;
        case ForwardingRequest::Protocol::DOMAIN_SOCKETS:
            path = reader.readString();
            break;
        default:
            throw platform::UnsupportedOperationException(std::string(common::forwarding::toString(protocol)));
    }

    // The TCP listeners are filed as LOCAL (they listen here); the unix-socket ones carry the
    // REMOTE type they were made for.
    auto handles = brenlow::ssh::ForwardingManager::attached(ForwardingType::LOCAL, *this);
    if (protocol == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        auto remote = brenlow::ssh::ForwardingManager::attached(ForwardingType::REMOTE, *this);
        handles.insert(handles.end(), remote.begin(), remote.end());
    }
    std::shared_ptr<common::forwarding::ForwardingHandle> match;
    for (const auto& handle : handles) {
        const auto& request = handle->request();
        if (request.protocol() != protocol) continue;
        if (protocol == ForwardingRequest::Protocol::TCP) {
            if (request.bindAddress() != address) continue;
            // A client that asked for port 0 cancels by the port it was told.
            const bool samePort =
                request.bindPort() == port || (request.bindPort() == 0 && handle->boundPort().value_or(-1) == port);
            if (!samePort) continue;
        } else if (!request.hasBindPath() || request.bindPath() != path) {
            continue;
        }
        match = handle;
        break;
    }
    if (!match) {
        Log::debug("No remote forward to cancel for {}",
                   protocol == ForwardingRequest::Protocol::TCP ? address + ":" + std::to_string(port) : path);
        return false;
    }
    // Connections already forwarded through it stay open.
    match->close(false);
    if (protocol == ForwardingRequest::Protocol::TCP)
        response.writeInt(static_cast<std::uint32_t>(match->boundPort().value_or(0)));
    return true;
}

bool ConnectionProtocolServer::HostKeysProveGlobalRequestHandler::processGlobalRequest(
    brenlow::ssh::GlobalRequest& request, brenlow::ssh::ConnectionProtocol&, bool,
    common::util::ByteArrayWriter& response) {
    const auto announced = protocol_.getAdvertisedHostKeys();
    if (announced.empty()) {
        Log::debug("Received {} but no host keys have been advertised", request.getName());
        return false;
    }

    std::vector<SshKeyPair> requested;
    try {
        const auto data = request.getData().value_or(std::vector<std::uint8_t>());
        common::util::ByteArrayReader reader{std::span<const std::uint8_t>(data)};
        while (reader.available() > 0) {
            const auto blob = reader.readBinaryString();
            const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
            auto found = std::find_if(announced.begin(), announced.end(), [&](const SshKeyPair& pair) {
                return pair.getPublicKey()->getEncoded() == blob;
            });
            if (found == announced.end()) {
                Log::warn("Client requested proof for key {} that was not advertised as a host key",
                          key->getAlgorithm());
                return false;
            }
            requested.push_back(*found);
        }
    } catch (const platform::IOException&) {
        Log::warn("Failed to parse {} request", std::current_exception(), request.getName());
        return false;
    } catch (const common::ssh::SshException&) {
        Log::warn("Failed to parse {} request", std::current_exception(), request.getName());
        return false;
    }

    const std::string_view signedName =
        request.getName() == HOSTKEYS_PROVE_SHORT_REQUEST ? HOSTKEYS_PROVE_SHORT_SIGNED_NAME : HOSTKEYS_PROVE_REQUEST;
    auto transport = protocol_.getServerTransport();
    if (!transport) return false;
    const auto sessionIdentifier = transport->getSessionIdentifier();
    for (const auto& pair : requested) {
        const auto& key = *pair.getPublicKey();
        try {
            const auto payload = createHostKeysProofPayload(signedName, sessionIdentifier, key.getEncoded());
            response.writeBinaryString(pair.sign(key, protocol_.proofSigningAlgorithm(key), payload));
        } catch (const std::exception&) {
            Log::warn("Failed to create proof signature for key {}", std::current_exception(), key.getAlgorithm());
            return false;
        }
    }
    return true;
}

std::vector<std::string> ConnectionProtocolServer::HostKeysProveGlobalRequestHandler::supportedRequests() {
    return {std::string(HOSTKEYS_PROVE_SHORT_REQUEST), std::string(HOSTKEYS_PROVE_REQUEST)};
}

}  // namespace server
