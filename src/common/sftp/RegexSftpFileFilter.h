#pragma once
// Accepts the names that a regular expression (PCRE2 dialect, case-sensitive, UTF-8) matches as a
// whole; a match of part of a name is not enough.
#include <string_view>

#include "common/config/Pattern.h"
#include "common/sftp/SftpFileFilter.h"

namespace common::sftp {

class RegexSftpFileFilter : public SftpFileFilter {
public:
    // Throws PatternSyntaxException, with the compiler's failure as its cause, when the
    // expression does not compile.
    explicit RegexSftpFileFilter(std::string_view expression);

    // A name that is not valid UTF-8 does not match. Throws PatternSyntaxException when the
    // expression exhausts its backtracking limits on this name: the listing must fail rather
    // than silently leave the name out.
    bool matches(std::string_view filename) const override;

private:
    static common::config::Pattern compile(std::string_view expression);

    common::config::Pattern pattern_;
};

}  // namespace common::sftp
