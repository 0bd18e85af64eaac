/*
 * Builds directory entries and takes owner and group names out of a listing's long name. The
 * constructor derives the file name from a text path, and ofListing goes through it before putting
 * the server's own name and raw bytes in place. Text and bytes are trimmed alike, because the text
 * is shown and the bytes go back to the server.
 */
#include "client/sftp/SftpFile.h"

#include <utility>
#include <vector>

#include "platform/Properties.h"

namespace client::sftp {

SftpFile::SftpFile(std::string_view path, common::sftp::SftpFileAttributes attributes,
                   std::optional<std::string> longname)
    : longname_(std::move(longname)), attributes_(std::move(attributes)) {
    if (path == "/") {
        filename_ = absolutePath_ = "/";
        return;
    }
    std::string p(path);
    if (!p.empty() && p.back() == '/' && !platform::SystemProperties::getBoolean("tolvane.disableSlashRemoval"))
        p.pop_back();
    const auto slash = p.rfind('/');
    // With removal on, "/home/a/" gives the path "/home/a" and the name "a". A path without "/" is
    // its own name, and an empty path leaves both empty.
    filename_ = slash == std::string::npos ? p : p.substr(slash + 1);
    absolutePath_ = std::move(p);
}

SftpFile SftpFile::ofListing(std::string_view parent, std::vector<std::uint8_t> parentBytes, std::string name,
                             std::vector<std::uint8_t> nameBytes, common::sftp::SftpFileAttributes attributes,
                             std::optional<std::string> longname) {
    std::string path(parent);
    path += name;
    SftpFile file(path, std::move(attributes), std::move(longname));
    std::vector<std::uint8_t> bytes = std::move(parentBytes);
    bytes.insert(bytes.end(), nameBytes.begin(), nameBytes.end());
    // The same trailing "/" rule as the text, so both name one file.
    if (path != "/" && !path.empty() && path.back() == '/' && file.absolutePath_.size() + 1 == path.size() &&
        !bytes.empty() && bytes.back() == '/')
        bytes.pop_back();
    // For "x/y" under "/d/" the constructor has cut the name down to "y"; this puts "x/y" back.
    file.filename_ = std::move(name);
    file.pathBytes_ = std::move(bytes);
    file.filenameBytes_ = std::move(nameBytes);
    return file;
}

void ownerAndGroupFromLongname(const std::string& longname,
                               common::sftp::SftpFileAttributes::SftpFileAttributesBuilder& builder) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : longname) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Empty fields are dropped, so a run of blanks between columns counts as one separator
            // and the field positions hold.
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    if (fields.size() < 4) return;
    builder.withUsername(fields[2]);
    builder.withGroup(fields[3]);
}

}  // namespace client::sftp
