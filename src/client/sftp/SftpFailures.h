#pragma once
// How the SFTP client's requests report failures: an I/O failure while building, sending or
// decoding becomes an SshException of reason 5 with the I/O error as cause, an SshIOException
// gives up the SshException it carries, and SFTP statuses and SshExceptions pass unchanged.
#include <exception>
#include <string>

#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "platform/Errors.h"

namespace client::sftp {

template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const platform::IOException& e) {
        throw common::ssh::SshException(std::string(e.what()), common::ssh::SshException::INTERNAL_ERROR,
                                        std::current_exception());
    }
}

}  // namespace client::sftp
