#pragma once
// How the SFTP client's requests report failures: an I/O failure while building, sending or
// decoding becomes an SshException of reason 5 with the I/O error as cause, an SshIOException
// gives up the SshException it carries, and SFTP statuses and SshExceptions pass unchanged.
#include <exception>
#include <string>
#include <string_view>

#include "client/sftp/SftpMessage.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "platform/Errors.h"

namespace client::sftp {

// Listings keep no message of their own: the I/O failure is the whole story.
enum class IOMessage { KEEP, NONE };

template <typename F>
auto guarded(F&& f, IOMessage message = IOMessage::KEEP) -> decltype(f()) {
    try {
        return f();
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const platform::IOException& e) {
        if (message == IOMessage::NONE)
            throw common::ssh::SshException(std::current_exception(), common::ssh::SshException::INTERNAL_ERROR);
        throw common::ssh::SshException(std::string(e.what()), common::ssh::SshException::INTERNAL_ERROR,
                                        std::current_exception());
    }
}

// Decodes a reply: one cut short or holding a length beyond its end fails as SshException reason 5
// whose message names the reply, the request and what was wrong (malformedReplyText).
template <typename F>
auto decodingReply(const SftpMessage& reply, std::string_view path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const common::ssh::SshIOException&) {
        throw;
    } catch (const platform::IOException& e) {
        throw common::ssh::SshException(malformedReplyText(reply, path, e), common::ssh::SshException::INTERNAL_ERROR,
                                        std::current_exception());
    }
}

}  // namespace client::sftp
