#pragma once
// SSH_MSG_USERAUTH_REQUEST: user, service and method, followed by the method's own fields. The
// method fields may hold a password or a signature, so they are kept in a holder that wipes
// itself when the message goes away.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/SshMessage.h"
#include "common/util/SecretBytes.h"

namespace client {

class AuthenticationMessage : public brenlow::ssh::SshMessage {
public:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_REQUEST = 50;
    static constexpr std::string_view CONNECTION_SERVICE = "ssh-connection";

    AuthenticationMessage(std::string_view username, std::string_view serviceName, std::string_view methodName,
                          common::util::SecretBytes methodFields = {});

    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override;
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_REQUEST"; }

    const std::string& getUsername() const noexcept { return username_; }
    const std::string& getServiceName() const noexcept { return serviceName_; }
    const std::string& getMethodName() const noexcept { return methodName_; }

private:
    const std::string username_;
    const std::string serviceName_;
    const std::string methodName_;
    const common::util::SecretBytes methodFields_;
};

}  // namespace client
