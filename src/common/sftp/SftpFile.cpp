#include "common/sftp/SftpFile.h"

#include <functional>
#include <utility>

namespace common::sftp {

SftpFile::SftpFile(std::string_view path, SftpFileAttributes attributes) : attributes_(std::move(attributes)) {
    // Only one trailing "/" goes: "a//" keeps "a/" and so names an entry with an empty name.
    if (path != "/" && !path.empty() && path.back() == '/') path.remove_suffix(1);
    absolutePath_ = std::string(path);
    const std::size_t slash = absolutePath_.rfind('/');
    filename_ = slash == std::string::npos ? absolutePath_ : absolutePath_.substr(slash + 1);
}

std::size_t SftpFile::hashCode() const noexcept {
    return std::hash<std::string>{}(absolutePath_);
}

}  // namespace common::sftp
