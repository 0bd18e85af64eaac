#include "client/AuthenticationMessage.h"

#include <utility>

#include "common/logger/Log.h"

namespace client {

using common::logger::Log;

AuthenticationMessage::AuthenticationMessage(std::string_view username, std::string_view serviceName,
                                             std::string_view methodName, common::util::SecretBytes methodFields)
    : username_(username), serviceName_(serviceName), methodName_(methodName), methodFields_(std::move(methodFields)) {}

void AuthenticationMessage::messageSent(std::uint64_t) {
    if (Log::isDebugEnabled())
        Log::info("SSH_MSG_USERAUTH_REQUEST sent method=" + methodName_ + " username=" + username_);
}

void AuthenticationMessage::writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) {
    buffer.write(SSH_MSG_USERAUTH_REQUEST);
    buffer.writeString(username_, "UTF-8");
    buffer.writeString(serviceName_, "UTF-8");
    buffer.writeString(methodName_, "UTF-8");
    buffer.write(methodFields_.span());
}

}  // namespace client
