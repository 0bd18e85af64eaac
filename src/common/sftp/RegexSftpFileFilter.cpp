#include "common/sftp/RegexSftpFileFilter.h"

#include <string>

#include "common/sftp/PatternSyntaxException.h"
#include "platform/Errors.h"

namespace common::sftp {

using common::config::Pattern;

Pattern RegexSftpFileFilter::compile(std::string_view expression) {
    try {
        return Pattern(expression);
    } catch (const platform::IllegalArgumentException& e) {
        throw PatternSyntaxException(e.what(), std::current_exception());
    }
}

RegexSftpFileFilter::RegexSftpFileFilter(std::string_view expression) : pattern_(compile(expression)) {}

bool RegexSftpFileFilter::matches(std::string_view filename) const {
    const int rc = pattern_.tryMatch(filename);
    if (rc >= 0) return rc == 1;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
    // The name may come from a peer: its length is enough to place the failure.
    throw PatternSyntaxException("Regular expression [" + pattern_.pattern() +
                                 "] could not be matched against a name of " + std::to_string(filename.size()) +
                                 " bytes: " + common::config::pcre2ErrorText(rc));
}

}  // namespace common::sftp
