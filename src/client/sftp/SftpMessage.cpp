#include "client/sftp/SftpMessage.h"

#include <utility>

namespace client::sftp {

SftpMessage::SftpMessage(std::vector<std::uint8_t> packet)
    : ByteArrayReader(std::move(packet)), type_(read()), requestId_(static_cast<std::int32_t>(readInt())) {}

std::string sftpMessageName(std::int32_t type) {
    switch (type) {
        case 1: return "SSH_FXP_INIT";
        case 2: return "SSH_FXP_VERSION";
        case 3: return "SSH_FXP_OPEN";
        case 4: return "SSH_FXP_CLOSE";
        case 5: return "SSH_FXP_READ";
        case 6: return "SSH_FXP_WRITE";
        case 7: return "SSH_FXP_LSTAT";
        case 8: return "SSH_FXP_FSTAT";
        case 9: return "SSH_FXP_SETSTAT";
        case 10: return "SSH_FXP_FSETSTAT";
        case 11: return "SSH_FXP_OPENDIR";
        case 12: return "SSH_FXP_READDIR";
        case 13: return "SSH_FXP_REMOVE";
        case 14: return "SSH_FXP_MKDIR";
        case 15: return "SSH_FXP_RMDIR";
        case 16: return "SSH_FXP_REALPATH";
        case 17: return "SSH_FXP_STAT";
        case 18: return "SSH_FXP_RENAME";
        case 19: return "SSH_FXP_READLINK";
        case 20: return "SSH_FXP_SYMLINK";
        case 21: return "SSH_FXP_LINK";
        case 101: return "SSH_FXP_STATUS";
        case 102: return "SSH_FXP_HANDLE";
        case 103: return "SSH_FXP_DATA";
        case 104: return "SSH_FXP_NAME";
        case 105: return "SSH_FXP_ATTRS";
        case 200: return "SSH_FXP_EXTENDED";
        case 201: return "SSH_FXP_EXTENDED_REPLY";
        default: return "message type " + std::to_string(type);
    }
}

std::string malformedReplyText(const SftpMessage& reply, std::string_view path, const std::exception& failure) {
    std::string text = "Malformed " + sftpMessageName(reply.getType()) + " reply";
    if (reply.getRequestType() != 0) text += " to " + sftpMessageName(reply.getRequestType());
    if (!path.empty()) text += " for " + std::string(path);
    const std::string what = failure.what();
    return text + ": " + (what.empty() ? std::string("the reply ended early") : what);
}

}  // namespace client::sftp
