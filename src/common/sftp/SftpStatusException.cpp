#include "common/sftp/SftpStatusException.h"

#include <algorithm>
#include <array>
#include <optional>

namespace common::sftp {
namespace {

struct StatusEntry {
    std::string_view name;
    std::string_view text;
};

// Index = code, for the protocol's codes 0 to 31.
constexpr std::array<StatusEntry, 32> kProtocolStatuses = {{
    {"SSH_FX_OK", "OK"},
    {"SSH_FX_EOF", "EOF"},
    {"SSH_FX_NO_SUCH_FILE", "No such file"},
    {"SSH_FX_PERMISSION_DENIED", "Permission denied"},
    {"SSH_FX_FAILURE", "Server responded with an unknown failure"},
    {"SSH_FX_BAD_MESSAGE", "Server responded to a bad message"},
    {"SSH_FX_NO_CONNECTION", "No connection available"},
    {"SSH_FX_CONNECTION_LOST", "Connection lost"},
    {"SSH_FX_OP_UNSUPPORTED", "The operation is unsupported"},
    {"SSH_FX_INVALID_HANDLE", "Invalid file handle"},
    {"SSH_FX_NO_SUCH_PATH", "No such path"},
    {"SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
    {"SSH_FX_WRITE_PROTECT", "Write protect error"},
    {"SSH_FX_NO_MEDIA", "No media at location"},
    {"SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
    {"SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
    {"SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
    {"SSH_FX_LOCK_CONFLICT", "Lock conflict"},
    {"SSH_FX_DIR_NOT_EMPTY", "Dir not empty"},
    {"SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
    {"SSH_FX_INVALID_FILENAME", "Invalid filename"},
    {"SSH_FX_LINK_LOOP", "Link loop"},
    {"SSH_FX_CANNOT_DELETE", "Cannot delete"},
    {"SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
    {"SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
    {"SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
    {"SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
    {"SSH_FX_DELETE_PENDING", "Delete pending"},
    {"SSH_FX_FILE_CORRUPT", "File corrupt"},
    {"SSH_FX_OWNER_INVALID", "Owner invalid"},
    {"SSH_FX_GROUP_INVALID", "Group invalid"},
    {"SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
}};

std::optional<StatusEntry> lookup(std::int32_t status) {
    if (status >= 0 && status < static_cast<std::int32_t>(kProtocolStatuses.size()))
        return kProtocolStatuses[static_cast<std::size_t>(status)];
    switch (status) {
        case SftpStatusException::INVALID_HANDLE:
            return kProtocolStatuses[SftpStatusException::SSH_FX_INVALID_HANDLE];
        case SftpStatusException::INVALID_RESUME_STATE:
            return StatusEntry{"INVALID_RESUME_STATE", "Invalid resume state"};
        case SftpStatusException::ATTRIBUTE_BITS_NOT_AVAILABLE:
            return StatusEntry{"ATTRIBUTE_BITS_NOT_AVAILABLE",
                               "Attribute bits field is not available. Did you check hasAttributeBits()?"};
        case SftpStatusException::BAD_API_USAGE:
            return StatusEntry{"BAD_API_USAGE", "Bad API usage"};
        default:
            return std::nullopt;
    }
}

// ASCII letters only: every status text is ASCII, so nothing else could ever match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string messageFor(std::int32_t status, std::string_view message) {
    std::string text = SftpStatusException::getStatusText(status);
    if (equalsIgnoreCase(text, message)) return text;
    text += ": ";
    text += message;
    return text;
}

}  // namespace

SftpStatusException::SftpStatusException(std::int32_t status) : SftpStatusException(status, getStatusText(status)) {}

SftpStatusException::SftpStatusException(std::int32_t status, std::string_view message)
    : platform::Exception(messageFor(status, message)), status_(status) {}

std::string SftpStatusException::getStatusMessage(std::int32_t status) {
    if (auto entry = lookup(status)) return std::string(entry->name);
    return "SSH_FX_UNKNOWN/" + std::to_string(status);
}

std::string SftpStatusException::getStatusText(std::int32_t status) {
    if (auto entry = lookup(status)) return std::string(entry->text);
    return "Unknown status type " + std::to_string(status);
}

}  // namespace common::sftp
