#pragma once
// The configuration and shared services of every SSH connection made with one context:
// algorithm preferences and the component registries negotiation draws from, protocol limits
// and time-outs, the identification comments, policies, the socket engine and the process-wide
// executor (inherited). Abstract: the client and server contexts supply the role-specific parts.
//
// Construction is two-step because the key-exchange hook is virtual: a derived constructor
// runs the protected constructor, then calls initializeComponents() as its last statement.
// Until then the registries are empty.
//
// Threads: transports read the settings from selector and executor threads while setters may
// run. Numbers and flags are atomics; texts and the connection listener sit under the context's
// own mutex, which is never held while calling out. The registries lock themselves; the
// references handed out stay valid for the life of the context.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/nio/ProtocolContext.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/compression/SshCompression.h"

namespace brenlow::nio {
class DefaultSocketConnectionFactory;
class SshEngine;
}  // namespace brenlow::nio
namespace common::events {
class EventListener;
}
namespace common::forwarding {
class ForwardingPolicy;
}

namespace brenlow::ssh {

class ConnectionManager;
class ForwardingManager;
class GlobalRequestHandler;

class SshContext : public brenlow::nio::ProtocolContext {
public:
    static constexpr std::string_view DEFAULT_CIPHER = "aes256-ctr";
    static constexpr std::string_view DEFAULT_MAC = "hmac-sha2-256";
    static constexpr std::string_view DEFAULT_COMPRESSION = "none";
    static constexpr std::string_view DEFAULT_PUBLIC_KEY = "ssh-ed25519";
    static constexpr std::string_view DEFAULT_KEY_EXCHANGE = "sntrup761x25519-sha512";
    static constexpr std::string_view DEFAULT_SOFTWARE_VERSION_COMMENTS = "TolvaneBrenlow";
    static constexpr std::int32_t DEFAULT_IDLE_CONNECTION_TIMEOUT_SECONDS = 600;
    static constexpr std::int32_t DEFAULT_IDLE_AUTHENTICATION_TIMEOUT_SECONDS = 30;
    static constexpr std::int32_t DEFAULT_KEEP_ALIVE_INTERVAL = 30;
    static constexpr std::int32_t DEFAULT_KEEP_ALIVE_DATA_MAX_LENGTH = 128;
    static constexpr std::int64_t DEFAULT_MAX_NUM_BYTES_BEFORE_REKEY = 1073741824;
    static constexpr std::int64_t DEFAULT_MAX_NUM_PACKETS_BEFORE_REKEY = 2147483647;
    static constexpr std::int64_t MINIMUM_BYTES_BEFORE_REKEY = 1024000;
    static constexpr std::int32_t MINIMUM_PACKETS_BEFORE_REKEY = 100;
    static constexpr std::int32_t DEFAULT_MIN_DH_GROUP_EXCHANGE_KEY_SIZE = 2048;
    static constexpr std::int32_t DEFAULT_PREFERRED_DH_GROUP_EXCHANGE_KEY_SIZE = 2048;
    static constexpr std::int32_t DEFAULT_MAX_DH_GROUP_EXCHANGE_KEY_SIZE = 8192;
    static constexpr std::int32_t DEFAULT_CHANNEL_LIMIT = 100;
    // Sixty-four session windows of the default size, or four of SFTP's.
    static constexpr std::int64_t DEFAULT_CONNECTION_WINDOW_LIMIT = 64 * 1024 * 1024;
    static constexpr std::int32_t DEFAULT_COMPRESSION_LEVEL = 6;
    static constexpr std::int32_t DEFAULT_FORWARDING_LISTEN_BACKLOG = 50;

    ~SshContext() override;

    // ---- Algorithm preferences. A preferred name the registry lacks is simply not offered.
    std::string getPreferredCipherCS() const;
    void setPreferredCipherCS(std::string_view name);
    std::string getPreferredCipherSC() const;
    void setPreferredCipherSC(std::string_view name);
    std::string getPreferredMacCS() const;
    void setPreferredMacCS(std::string_view name);
    std::string getPreferredMacSC() const;
    void setPreferredMacSC(std::string_view name);
    std::string getPreferredCompressionCS() const;
    // A name the client-to-server compression registry does not hold throws
    // platform::IOException "<name> is not supported" and keeps the preference.
    void setPreferredCompressionCS(std::string_view name);
    std::string getPreferredCompressionSC() const;
    // As setPreferredCompressionCS, against the server-to-client registry.
    void setPreferredCompressionSC(std::string_view name);
    std::string getPreferredPublicKey() const;
    std::string getPreferredKeyExchange() const;
    void setPreferredKeyExchange(std::string_view name);

    // ---- Identification. The comments with every space and '-' replaced by '_' while the
    // sanitisation is on (the stored value is left as set).
    std::string getSoftwareVersionComments() const;
    void setSoftwareVersionComments(std::string_view comments);
    bool isExtendedIdentificationSanitization() const noexcept { return extendedIdentificationSanitization_.load(); }
    void setExtendedIdentificationSanitization(bool sanitize) noexcept {
        extendedIdentificationSanitization_.store(sanitize);
    }

    // ---- Time-outs and keep-alive (seconds; bytes for the keep-alive data).
    std::int32_t getIdleConnectionTimeoutSeconds() const noexcept { return idleConnectionTimeout_.load(); }
    void setIdleConnectionTimeoutSeconds(std::int32_t seconds) noexcept { idleConnectionTimeout_.store(seconds); }
    std::int32_t getIdleAuthenticationTimeoutSeconds() const noexcept { return idleAuthenticationTimeout_.load(); }
    void setIdleAuthenticationTimeoutSeconds(std::int32_t seconds) noexcept {
        idleAuthenticationTimeout_.store(seconds);
    }
    std::int32_t getKeepAliveInterval() const noexcept { return keepAliveInterval_.load(); }
    void setKeepAliveInterval(std::int32_t seconds) noexcept { keepAliveInterval_.store(seconds); }
    std::int32_t getKeepAliveDataMaxLength() const noexcept { return keepAliveDataMaxLength_.load(); }
    void setKeepAliveDataMaxLength(std::int32_t length) noexcept { keepAliveDataMaxLength_.store(length); }
    bool isSendIgnorePacketOnIdle() const noexcept { return sendIgnorePacketOnIdle_.load(); }
    void setSendIgnorePacketOnIdle(bool send) noexcept { sendIgnorePacketOnIdle_.store(send); }

    // ---- Re-key limits. Below the minimum (1024000 bytes, 100 packets) the setters throw
    // platform::IllegalArgumentException and keep the limit.
    std::int64_t getMaxNumBytesBeforeRekey() const noexcept { return maxNumBytesBeforeRekey_.load(); }
    void setKeyExchangeTransferLimit(std::int64_t bytes);
    std::int64_t getMaxNumPacketsBeforeRekey() const noexcept { return maxNumPacketsBeforeRekey_.load(); }
    void setKeyExchangePacketLimit(std::int32_t packets);

    // ---- Group-exchange key sizes (bits), read by the group-exchange key exchanges.
    std::int32_t getMinDHGroupExchangeKeySize() const noexcept { return minDHGroupExchangeKeySize_.load(); }
    void setMinDHGroupExchangeKeySize(std::int32_t bits) noexcept { minDHGroupExchangeKeySize_.store(bits); }
    std::int32_t getPreferredDHGroupExchangeKeySize() const noexcept { return preferredDHGroupExchangeKeySize_.load(); }
    void setPreferredDHGroupExchangeKeySize(std::int32_t bits) noexcept {
        preferredDHGroupExchangeKeySize_.store(bits);
    }
    std::int32_t getMaxDHGroupExchangeKeySize() const noexcept { return maxDHGroupExchangeKeySize_.load(); }
    void setMaxDHGroupExchangeKeySize(std::int32_t bits) noexcept { maxDHGroupExchangeKeySize_.store(bits); }

    // ---- Other limits and flags.
    std::int32_t getChannelLimit() const noexcept { return channelLimit_.load(); }
    void setChannelLimit(std::int32_t limit) noexcept { channelLimit_.store(limit); }
    // The most the local windows of one connection's channels may add up to, which bounds what a
    // peer can make the connection hold in received and unread data (ChannelWindowBudget); each
    // channel still gets ChannelWindowBudget::MINIMUM_CHANNEL_WINDOW beyond it. 0 or less: no bound.
    // Read when a connection's connection service starts.
    std::int64_t getConnectionWindowLimit() const noexcept { return connectionWindowLimit_.load(); }
    void setConnectionWindowLimit(std::int64_t bytes) noexcept { connectionWindowLimit_.store(bytes); }
    // The zlib level used once compression is negotiated.
    std::int32_t getCompressionLevel() const noexcept { return compressionLevel_.load(); }
    void setCompressionLevel(std::int32_t level) noexcept { compressionLevel_.store(level); }
    // When false, the server leaves "ssh-rsa" out of its "server-sig-algs".
    bool isSHA1SignaturesSupported() const noexcept { return sha1SignaturesSupported_.load(); }
    void setSHA1SignaturesSupported(bool supported) noexcept { sha1SignaturesSupported_.store(supported); }
    // Backlog of the listening sockets opened for port forwarding.
    std::int32_t getForwardingListenBacklog() const noexcept { return DEFAULT_FORWARDING_LISTEN_BACKLOG; }
    // The program's global locale when the context was made.
    std::locale getLocale() const { return locale_; }

    // ---- Component registries. Owned by the context; callers may reorder or prune them, which
    // affects every connection of the context from its next key exchange on.
    common::ssh::components::ComponentFactory<common::ssh::components::SshCipher>& supportedCiphersCS() noexcept {
        return ciphersCS_;
    }
    common::ssh::components::ComponentFactory<common::ssh::components::SshCipher>& supportedCiphersSC() noexcept {
        return ciphersSC_;
    }
    common::ssh::components::ComponentFactory<common::ssh::components::SshHmac>& supportedMacsCS() noexcept {
        return macsCS_;
    }
    common::ssh::components::ComponentFactory<common::ssh::components::SshHmac>& supportedMacsSC() noexcept {
        return macsSC_;
    }
    common::ssh::components::ComponentFactory<common::ssh::compression::SshCompression>&
    supportedCompressionsCS() noexcept {
        return compressionsCS_;
    }
    common::ssh::components::ComponentFactory<common::ssh::compression::SshCompression>&
    supportedCompressionsSC() noexcept {
        return compressionsSC_;
    }
    common::ssh::components::ComponentFactory<common::ssh::components::SshPublicKey>& supportedPublicKeys() noexcept {
        return publicKeys_;
    }
    common::ssh::components::ComponentFactory<SshKeyExchange>& supportedKeyExchanges() noexcept {
        return keyExchanges_;
    }
    // The manager given at construction (the key-exchange and compression registries are bound
    // to it, and KEXINIT cookies come from its random source).
    common::ssh::components::ComponentManager& getComponentManager() const noexcept { return componentManager_; }

    // Moves the public-key algorithm to `position` (past the end means last) and makes the name
    // now first the preferred public key. A name the registry does not hold throws SshException
    // "<name> is not a supported algorithm" and changes nothing.
    void setPublicKeyPreferredPosition(std::string_view name, std::size_t position);
    // The comma-separated list of `names` in their order, except that each name equal to the
    // preferred public key goes to the front. Empty for no names.
    std::string listPublicKeys(const std::vector<std::string>& names) const;

    // ---- Policies (getPolicy<P>(), getPolicy<P>(default) and setPolicy are inherited).
    // The forwarding policy, a default one made on first use.
    std::shared_ptr<common::forwarding::ForwardingPolicy> getForwardingPolicy();
    // The context's one forwarding manager; its registries start empty and the client and
    // server contexts fill them at construction.
    ForwardingManager& getForwardingManager() noexcept { return *forwardingManager_; }

    // Context-level global-request handlers, asked before a connection's own; the handler is
    // filed under every name it supports, replacing an earlier one. Null for none.
    void addGlobalRequestHandler(const std::shared_ptr<GlobalRequestHandler>& handler);
    std::shared_ptr<GlobalRequestHandler> getGlobalRequestHandler(std::string_view name) const;

    // Added to the listeners of every connection registered for this context; null for none.
    void setConnectionListener(std::shared_ptr<common::events::EventListener> listener);
    std::shared_ptr<common::events::EventListener> getConnectionListener() const;

    // The socket engine the context's connections run on; null until the derived context set it.
    brenlow::nio::SshEngine* getEngine() const noexcept { return engine_.load(); }
    // The context's own DefaultSocketConnectionFactory.
    std::shared_ptr<brenlow::nio::SocketConnectionFactory> getSocketConnectionFactory() override;

    // ---- Supplied by the client and server contexts.
    // The name of the adaptive configuration the transports read ("ssh.cfg", "sshd.cfg").
    virtual std::string getConfigName() = 0;
    // The registry of this role's live connections.
    virtual ConnectionManager& getConnectionManager() = 0;
    // The host-key algorithm name-list this side offers in KEXINIT.
    virtual std::string getSupportedPublicKeys() = 0;

    // Stops the process-wide executor at once (running tasks are interrupted, queued ones
    // dropped) and forgets it; the next getExecutorService() makes a new pool. Any thread.
    static void shutdown();

protected:
    // Defaults for every setting, a new socket connection factory, empty registries. `manager`
    // is not owned and must outlive the context. Call initializeComponents() next.
    SshContext(common::ssh::components::ComponentManager& manager, common::ssh::components::SecurityLevel level);

    // Fills the registries and switches the socket options on; derived constructors call it
    // once, last. In order: an empty key-exchange registry bound to the manager, then
    // configureKeyExchanges(), then the security level applied to it (skipped when the hook left
    // it empty); copies of the process-wide manager's cipher, MAC and public-key registries,
    // each filtered by the level; the compression registries ("none" first, never filtered);
    // SocketKeepAlive and SocketTcpNoDelay on. A level that leaves no algorithm of a kind throws
    // SshException "No algorithms supported"; a failure building the compression registries
    // throws platform::IOException. A second call throws platform::IllegalStateException.
    void initializeComponents();

    // Installs this role's key exchanges with setKeyExchanges; runs inside initializeComponents.
    virtual void configureKeyExchanges() = 0;
    void setKeyExchanges(common::ssh::components::ComponentFactory<SshKeyExchange> keyExchanges);
    // For the server context's setPreferredPublicKey; no check here.
    void setPreferredPublicKeyName(std::string_view name);
    // Not owned; the engine must outlive the context's connections.
    void setEngine(brenlow::nio::SshEngine* engine) noexcept { engine_.store(engine); }

private:
    mutable std::mutex settingsMutex_;
    common::ssh::components::ComponentManager& componentManager_;
    const common::ssh::components::SecurityLevel securityLevel_;
    bool componentsInitialized_ = false;

    std::string preferredCipherCS_{DEFAULT_CIPHER};
    std::string preferredCipherSC_{DEFAULT_CIPHER};
    std::string preferredMacCS_{DEFAULT_MAC};
    std::string preferredMacSC_{DEFAULT_MAC};
    std::string preferredCompressionCS_{DEFAULT_COMPRESSION};
    std::string preferredCompressionSC_{DEFAULT_COMPRESSION};
    std::string preferredPublicKey_{DEFAULT_PUBLIC_KEY};
    std::string preferredKeyExchange_{DEFAULT_KEY_EXCHANGE};
    std::string softwareVersionComments_{DEFAULT_SOFTWARE_VERSION_COMMENTS};
    std::shared_ptr<common::events::EventListener> connectionListener_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>, std::less<>> globalRequestHandlers_;

    std::atomic<bool> extendedIdentificationSanitization_{true};
    std::atomic<std::int32_t> idleConnectionTimeout_{DEFAULT_IDLE_CONNECTION_TIMEOUT_SECONDS};
    std::atomic<std::int32_t> idleAuthenticationTimeout_{DEFAULT_IDLE_AUTHENTICATION_TIMEOUT_SECONDS};
    std::atomic<std::int32_t> keepAliveInterval_{DEFAULT_KEEP_ALIVE_INTERVAL};
    std::atomic<std::int32_t> keepAliveDataMaxLength_{DEFAULT_KEEP_ALIVE_DATA_MAX_LENGTH};
    std::atomic<bool> sendIgnorePacketOnIdle_{false};
    std::atomic<std::int64_t> maxNumBytesBeforeRekey_{DEFAULT_MAX_NUM_BYTES_BEFORE_REKEY};
    std::atomic<std::int64_t> maxNumPacketsBeforeRekey_{DEFAULT_MAX_NUM_PACKETS_BEFORE_REKEY};
    std::atomic<std::int32_t> minDHGroupExchangeKeySize_{DEFAULT_MIN_DH_GROUP_EXCHANGE_KEY_SIZE};
    std::atomic<std::int32_t> preferredDHGroupExchangeKeySize_{DEFAULT_PREFERRED_DH_GROUP_EXCHANGE_KEY_SIZE};
    std::atomic<std::int32_t> maxDHGroupExchangeKeySize_{DEFAULT_MAX_DH_GROUP_EXCHANGE_KEY_SIZE};
    std::atomic<std::int32_t> channelLimit_{DEFAULT_CHANNEL_LIMIT};
    std::atomic<std::int64_t> connectionWindowLimit_{DEFAULT_CONNECTION_WINDOW_LIMIT};
    std::atomic<std::int32_t> compressionLevel_{DEFAULT_COMPRESSION_LEVEL};
    std::atomic<bool> sha1SignaturesSupported_{true};
    const std::locale locale_;

    std::atomic<brenlow::nio::SshEngine*> engine_{nullptr};
    const std::shared_ptr<brenlow::nio::DefaultSocketConnectionFactory> socketConnectionFactory_;
    const std::unique_ptr<ForwardingManager> forwardingManager_;

    common::ssh::components::ComponentFactory<common::ssh::components::SshCipher> ciphersCS_;
    common::ssh::components::ComponentFactory<common::ssh::components::SshCipher> ciphersSC_;
    common::ssh::components::ComponentFactory<common::ssh::components::SshHmac> macsCS_;
    common::ssh::components::ComponentFactory<common::ssh::components::SshHmac> macsSC_;
    common::ssh::components::ComponentFactory<common::ssh::compression::SshCompression> compressionsCS_;
    common::ssh::components::ComponentFactory<common::ssh::compression::SshCompression> compressionsSC_;
    common::ssh::components::ComponentFactory<common::ssh::components::SshPublicKey> publicKeys_;
    common::ssh::components::ComponentFactory<SshKeyExchange> keyExchanges_;
};

}  // namespace brenlow::ssh
