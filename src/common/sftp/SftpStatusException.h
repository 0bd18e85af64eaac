#pragma once
// A failure that carries an SFTP status code: a failed STATUS reply, or one of the library's
// own checks. It is deliberately not an SshException, so handlers of SSH failures do not take it.
// It keeps no cause. This type also owns the one table of status names and texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Errors.h"

namespace common::sftp {

class SftpStatusException : public platform::Exception {
public:
    // The protocol's codes, as SSH_FXP_STATUS carries them.
    static constexpr std::int32_t SSH_FX_OK = 0;
    static constexpr std::int32_t SSH_FX_EOF = 1;
    static constexpr std::int32_t SSH_FX_NO_SUCH_FILE = 2;
    static constexpr std::int32_t SSH_FX_PERMISSION_DENIED = 3;
    static constexpr std::int32_t SSH_FX_FAILURE = 4;
    static constexpr std::int32_t SSH_FX_BAD_MESSAGE = 5;
    static constexpr std::int32_t SSH_FX_NO_CONNECTION = 6;
    static constexpr std::int32_t SSH_FX_CONNECTION_LOST = 7;
    static constexpr std::int32_t SSH_FX_OP_UNSUPPORTED = 8;
    static constexpr std::int32_t SSH_FX_INVALID_HANDLE = 9;
    static constexpr std::int32_t SSH_FX_NO_SUCH_PATH = 10;
    static constexpr std::int32_t SSH_FX_FILE_ALREADY_EXISTS = 11;
    static constexpr std::int32_t SSH_FX_WRITE_PROTECT = 12;
    static constexpr std::int32_t SSH_FX_NO_MEDIA = 13;
    static constexpr std::int32_t SSH_FX_NO_SPACE_ON_FILESYSTEM = 14;
    static constexpr std::int32_t SSH_FX_QUOTA_EXCEEDED = 15;
    static constexpr std::int32_t SSH_FX_UNKNOWN_PRINCIPAL = 16;
    static constexpr std::int32_t SSH_FX_LOCK_CONFLICT = 17;
    static constexpr std::int32_t SSH_FX_DIR_NOT_EMPTY = 18;
    static constexpr std::int32_t SSH_FX_NOT_A_DIRECTORY = 19;
    static constexpr std::int32_t SSH_FX_INVALID_FILENAME = 20;
    static constexpr std::int32_t SSH_FX_LINK_LOOP = 21;
    static constexpr std::int32_t SSH_FX_CANNOT_DELETE = 22;
    static constexpr std::int32_t SSH_FX_INVALID_PARAMETER = 23;
    static constexpr std::int32_t SSH_FX_FILE_IS_A_DIRECTORY = 24;
    static constexpr std::int32_t SSH_FX_BYTE_RANGE_LOCK_CONFLICT = 25;
    static constexpr std::int32_t SSH_FX_BYTE_RANGE_LOCK_REFUSED = 26;
    static constexpr std::int32_t SSH_FX_DELETE_PENDING = 27;
    static constexpr std::int32_t SSH_FX_FILE_CORRUPT = 28;
    static constexpr std::int32_t SSH_FX_OWNER_INVALID = 29;
    static constexpr std::int32_t SSH_FX_GROUP_INVALID = 30;
    static constexpr std::int32_t SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK = 31;

    // The library's own codes; they never travel on the wire. INVALID_HANDLE shares the name and
    // text of SSH_FX_INVALID_HANDLE and differs only by number.
    static constexpr std::int32_t INVALID_HANDLE = 100;
    static constexpr std::int32_t INVALID_RESUME_STATE = 101;
    static constexpr std::int32_t ATTRIBUTE_BITS_NOT_AVAILABLE = 9999;
    static constexpr std::int32_t BAD_API_USAGE = 2147483647;

    // The message is the status's text.
    explicit SftpStatusException(std::int32_t status);
    // The message is the status's text, then ": " and `message`, unless `message` already equals
    // that text ignoring letter case, in which case it is the text alone.
    SftpStatusException(std::int32_t status, std::string_view message);

    std::int32_t getStatus() const noexcept { return status_; }

    // "SSH_FX_OK", "BAD_API_USAGE", ...; "SSH_FX_UNKNOWN/N" for a code outside the table.
    static std::string getStatusMessage(std::int32_t status);
    // "OK", "No such file", ...; "Unknown status type N" for a code outside the table.
    static std::string getStatusText(std::int32_t status);

private:
    std::int32_t status_;
};

}  // namespace common::sftp
