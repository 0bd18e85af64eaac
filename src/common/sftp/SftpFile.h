#pragma once
// A directory entry as the SFTP server reports it: a path with its attributes. (The SFTP client
// has its own entry type with a long name; the two do not mix.)
//
// Immutable, so entries may be shared between threads. There is deliberately no value equality:
// two entries are the same entry only when they are one object. hashCode hashes the path alone.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/sftp/SftpFileAttributes.h"

namespace common::sftp {

class SftpFile {
public:
    // The absolute path is `path` less one trailing "/" (except for "/" itself); the file name
    // is what follows its last "/", empty for "/".
    SftpFile(std::string_view path, SftpFileAttributes attributes);

    const std::string& getFilename() const noexcept { return filename_; }
    const std::string& getAbsolutePath() const noexcept { return absolutePath_; }
    const SftpFileAttributes& getAttributes() const noexcept { return attributes_; }
    std::size_t hashCode() const noexcept;

private:
    std::string absolutePath_;
    std::string filename_;
    SftpFileAttributes attributes_;
};

}  // namespace common::sftp
