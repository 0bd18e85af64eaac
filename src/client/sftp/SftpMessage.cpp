#include "client/sftp/SftpMessage.h"

#include <utility>

namespace client::sftp {

SftpMessage::SftpMessage(std::vector<std::uint8_t> packet)
    : ByteArrayReader(std::move(packet)), type_(read()), requestId_(static_cast<std::int32_t>(readInt())) {}

std::string sftpMessageName(std::int32_t type) {
    static constexpr std::pair<std::int32_t, const char*> names[] = {
        {1, "SSH_FXP_INIT"},    {2, "SSH_FXP_VERSION"},   {3, "SSH_FXP_OPEN"},       {4, "SSH_FXP_CLOSE"},
        {5, "SSH_FXP_READ"},    {6, "SSH_FXP_WRITE"},     {7, "SSH_FXP_LSTAT"},      {8, "SSH_FXP_FSTAT"},
        {9, "SSH_FXP_SETSTAT"}, {10, "SSH_FXP_FSETSTAT"}, {11, "SSH_FXP_OPENDIR"},   {12, "SSH_FXP_READDIR"},
        {13, "SSH_FXP_REMOVE"}, {14, "SSH_FXP_MKDIR"},    {15, "SSH_FXP_RMDIR"},     {16, "SSH_FXP_REALPATH"},
        {17, "SSH_FXP_STAT"},   {18, "SSH_FXP_RENAME"},   {19, "SSH_FXP_READLINK"},  {20, "SSH_FXP_SYMLINK"},
        {21, "SSH_FXP_LINK"},   {101, "SSH_FXP_STATUS"},  {102, "SSH_FXP_HANDLE"},   {103, "SSH_FXP_DATA"},
        {104, "SSH_FXP_NAME"},  {105, "SSH_FXP_ATTRS"},   {200, "SSH_FXP_EXTENDED"}, {201, "SSH_FXP_EXTENDED_REPLY"},
    };
    for (const auto& [value, name] : names)
        if (value == type) return name;
    return "message type " + std::to_string(type);
}

std::string malformedReplyText(const SftpMessage& reply, std::string_view path, const std::exception& failure) {
    std::string text = "Malformed " + sftpMessageName(reply.getType()) + " reply";
    if (reply.getRequestType() != 0) text += " to " + sftpMessageName(reply.getRequestType());
    if (!path.empty()) text += " for " + std::string(path);
    const std::string what = failure.what();
    return text + ": " + (what.empty() ? std::string("the reply ended early") : what);
}

}  // namespace client::sftp
