#pragma once
// Decides whether one file name belongs in a filtered directory listing. Implementations are
// immutable once built, so one filter may be shared by any number of threads.
#include <string_view>

namespace common::sftp {

class SftpFileFilter {
public:
    virtual ~SftpFileFilter() = default;

    // True when the whole name is accepted. Throws PatternSyntaxException only when the pattern
    // proves unusable on this name (a regular expression that exhausts its match limits).
    virtual bool matches(std::string_view filename) const = 0;

protected:
    SftpFileFilter() = default;
    SftpFileFilter(const SftpFileFilter&) = default;
    SftpFileFilter& operator=(const SftpFileFilter&) = default;
};

}  // namespace common::sftp
