#pragma once
// The veto an event listener raises to refuse an SFTP operation. It carries the SFTP status the
// operation answers with; the event service passes it to the code that fired the event.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/events/EventException.h"

namespace common::sftp {

class SftpStatusEventException : public common::events::EventException {
public:
    // The message is the status's event text, ": " and `message`; status 4 with "Zero length
    // file is not allowed" gives "Server responded with an unknown failure.: Zero length file
    // is not allowed".
    SftpStatusEventException(std::int32_t status, std::string_view message);

    std::int32_t getStatus() const noexcept { return status_; }
    bool isVeto() const noexcept override { return true; }

    // The text a veto of that status starts with: SftpStatusException::getStatusText, except
    // "Server responded with an unknown failure." for 4.
    static std::string getEventText(std::int32_t status);

private:
    std::int32_t status_;
};

}  // namespace common::sftp
