#pragma once
// The "publickey" method (RFC 4252 section 7) over keys a subclass supplies: each key is first
// offered without a signature; when the server answers PK_OK the same key is sent again signed,
// and on FAILURE the next key is tried. RSA keys and RSA certificates are moved to rsa-sha2-512 or
// rsa-sha2-256 signatures when the server has named the signature algorithms it accepts.
//
// Threads: authenticate runs where the protocol client starts the attempt; processMessage and the
// requests it posts run on the incoming-message task. The key hooks are called from those same
// threads, one at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/SimpleClientAuthenticator.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayWriter.h"

namespace brenlow::ssh {
class Connection;
}

namespace client {

class PublicKeyAuthenticator : public SimpleClientAuthenticator {
public:
    static constexpr const char* NAME = "publickey";
    static constexpr std::uint8_t SSH_MSG_USERAUTH_PK_OK = 60;
    // RSA keys below this size keep "ssh-rsa" signatures whatever the server lists.
    static constexpr int MINIMUM_RSA_UPGRADE_BITS = 1024;

    // A failure of getNextKey (a key file that cannot be decoded) passes to the caller as
    // platform::IOException.
    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() override { return NAME; }
    bool processMessage(common::util::ByteArrayReader& reader) override;

    // The key algorithm name and blob as two strings.
    static void writePublicKey(common::util::ByteArrayWriter& writer, const common::ssh::components::SshPublicKey& key);

    // What is offered now; null before the first key.
    std::shared_ptr<common::ssh::components::SshPublicKey> getOfferedKey() const { return key_; }
    const std::string& getSigningAlgorithm() const noexcept { return signingAlgorithm_; }

protected:
    // The pair whose private key signs for the key in hand; asked only for a signed request.
    virtual const common::ssh::components::SshKeyPair& getAuthenticatingKey() = 0;
    // The public key of the key in hand. May load it; throws platform::IOException.
    virtual std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() = 0;
    // Whether another key can be taken; true moves to it.
    virtual bool hasCredentialsRemaining() = 0;
    // First thing in every authenticate; may block.
    virtual void onStartAuthentication(const std::shared_ptr<brenlow::ssh::Connection>& connection) {}

    std::vector<std::uint8_t> generateSignatureData();
    std::vector<std::uint8_t> generateAuthenticationRequest(std::span<const std::uint8_t> signatureData);
    void doPublicKeyAuth();
    void setupNextKey();

private:
    bool signing_ = false;
    std::weak_ptr<TransportProtocolClient> transport_;
    std::string username_;
    std::shared_ptr<common::ssh::components::SshPublicKey> key_;
    std::string signingAlgorithm_;
};

}  // namespace client
