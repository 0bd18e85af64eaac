// File-name globs as a user or agent writes them for SFTP listings, matched in both letter-case
// modes. The input is the glob (a length byte and its bytes), then the name.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/sftp/GlobMatcher.h"
#include "common/sftp/PatternSyntaxException.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using common::sftp::GlobMatcher;
    fuzz::Pieces in(data, size);
    const std::string glob(in.text());
    const std::string name(in.restText());
    try {
        GlobMatcher(glob, GlobMatcher::Case::INSENSITIVE).matches(name);
        GlobMatcher(glob, GlobMatcher::Case::SENSITIVE).matches(name);
    } catch (const common::sftp::PatternSyntaxException&) {
        // A malformed glob; a refused input is expected.
    }
    return 0;
}
