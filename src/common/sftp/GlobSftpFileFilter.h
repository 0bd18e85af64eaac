#pragma once
// Accepts the names that match a glob as a whole, case-insensitively (GlobMatcher has the syntax).
#include <string_view>

#include "common/sftp/GlobMatcher.h"
#include "common/sftp/SftpFileFilter.h"

namespace common::sftp {

class GlobSftpFileFilter : public SftpFileFilter {
public:
    // Throws PatternSyntaxException when the glob is malformed.
    explicit GlobSftpFileFilter(std::string_view glob) : matcher_(glob) {}

    // Never throws for a name; bytes that are not UTF-8 match only themselves or a wildcard.
    bool matches(std::string_view filename) const override { return matcher_.matches(filename); }

private:
    GlobMatcher matcher_;
};

}  // namespace common::sftp
