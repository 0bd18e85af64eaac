#pragma once
// The client's directory entry: what a listing returns and what every open handle carries. Not
// the server-side entry of common/sftp; the two are not interchangeable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/SftpFileAttributes.h"

namespace client::sftp {

class SftpFile {
public:
    // "/" stays "/"; otherwise one trailing "/" is dropped unless "tolvane.disableSlashRemoval"
    // is true. The file name is what follows the last "/".
    SftpFile(std::string_view path, common::sftp::SftpFileAttributes attributes,
             std::optional<std::string> longname = std::nullopt);

    // An entry of a listing: `name` joined to `parent` (which ends in "/"), keeping the bytes the
    // server sent beside the display text. The file name is the entry's name as sent, so a name
    // holding "/" stays visible as one name rather than passing for its last component.
    static SftpFile ofListing(std::string_view parent, std::vector<std::uint8_t> parentBytes, std::string name,
                              std::vector<std::uint8_t> nameBytes, common::sftp::SftpFileAttributes attributes,
                              std::optional<std::string> longname);

    const std::string& getFilename() const noexcept { return filename_; }
    const std::string& getAbsolutePath() const noexcept { return absolutePath_; }
    // The server's ls-style line (versions below 4), "" for a directory opened by path, or absent.
    const std::optional<std::string>& getLongname() const noexcept { return longname_; }
    const common::sftp::SftpFileAttributes& getAttributes() const noexcept { return attributes_; }
    // The absolute path and the file name exactly as the server sent them, for entries that came
    // from the server; absent for a path the caller wrote. Requests about this entry send these
    // bytes, so a name the character set cannot decode still reaches the very same file.
    const std::optional<std::vector<std::uint8_t>>& getPathBytes() const noexcept { return pathBytes_; }
    const std::optional<std::vector<std::uint8_t>>& getFilenameBytes() const noexcept { return filenameBytes_; }

    bool operator==(const SftpFile& other) const noexcept { return absolutePath_ == other.absolutePath_; }
    std::size_t hashCode() const noexcept { return std::hash<std::string>{}(absolutePath_); }
    const std::string& toString() const noexcept { return absolutePath_; }

private:
    std::string filename_;
    std::string absolutePath_;
    std::optional<std::string> longname_;
    common::sftp::SftpFileAttributes attributes_;
    std::optional<std::vector<std::uint8_t>> pathBytes_;
    std::optional<std::vector<std::uint8_t>> filenameBytes_;
};

// The owner and group of a version-3 long name ("-rw-r--r-- 1 alice staff ..."): the third and
// fourth fields; a short or empty long name leaves the builder as it is, so it never fails a
// listing.
void ownerAndGroupFromLongname(const std::string& longname,
                               common::sftp::SftpFileAttributes::SftpFileAttributesBuilder& builder);

}  // namespace client::sftp
