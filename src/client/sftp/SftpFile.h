#pragma once
// The client's directory entry: what a listing returns and what every open handle carries. Not
// the server-side entry of common/sftp; the two are not interchangeable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/sftp/SftpFileAttributes.h"

namespace client::sftp {

class SftpFile {
public:
    // "/" stays "/"; otherwise one trailing "/" is dropped unless "tolvane.disableSlashRemoval"
    // is true. The file name is what follows the last "/".
    SftpFile(std::string_view path, common::sftp::SftpFileAttributes attributes,
             std::optional<std::string> longname = std::nullopt);

    const std::string& getFilename() const noexcept { return filename_; }
    const std::string& getAbsolutePath() const noexcept { return absolutePath_; }
    // The server's ls-style line (versions below 4), "" for a directory opened by path, or absent.
    const std::optional<std::string>& getLongname() const noexcept { return longname_; }
    const common::sftp::SftpFileAttributes& getAttributes() const noexcept { return attributes_; }

    bool operator==(const SftpFile& other) const noexcept { return absolutePath_ == other.absolutePath_; }
    std::size_t hashCode() const noexcept { return std::hash<std::string>{}(absolutePath_); }
    const std::string& toString() const noexcept { return absolutePath_; }

private:
    std::string filename_;
    std::string absolutePath_;
    std::optional<std::string> longname_;
    common::sftp::SftpFileAttributes attributes_;
};

// The owner and group of a version-3 long name ("-rw-r--r-- 1 alice staff ..."): the third and
// fourth fields; a short or empty long name leaves the builder as it is, so it never fails a
// listing.
void ownerAndGroupFromLongname(const std::string& longname,
                               common::sftp::SftpFileAttributes::SftpFileAttributesBuilder& builder);

}  // namespace client::sftp
