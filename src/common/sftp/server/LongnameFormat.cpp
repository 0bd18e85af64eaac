// Owns: LongnameFormat (decimalId, construction, format, modificationTime, formatDate).
#include "common/sftp/server/LongnameFormat.h"

#include <stdexcept>

namespace common::sftp::server {

std::string LongnameFormat::decimalId(std::int32_t id) {
    return std::to_string(id);
}

LongnameFormat::LongnameFormat(std::string datePattern, std::string dateWithTimePattern, const platform::Clock& clock,
                               IdText uidText, IdText gidText)
    : datePattern_(std::move(datePattern)),
      dateWithTimePattern_(std::move(dateWithTimePattern)),
      clock_(clock),
      uidText_(std::move(uidText)),
      gidText_(std::move(gidText)) {}

std::string LongnameFormat::format(const common::sftp::SftpFileAttributes& attributes, std::string_view name) const {
    throw std::logic_error("not built yet");
}

std::string LongnameFormat::modificationTime(const std::optional<common::sftp::FileTime>& time) const {
    throw std::logic_error("not built yet");
}

std::string LongnameFormat::formatDate(std::string_view pattern, std::int64_t epochSeconds) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
