#include "client/scp/GlobRegExpMatching.h"

#include "common/files/AbstractFile.h"
#include "common/sftp/GlobMatcher.h"

namespace client::scp {

namespace {

// Upload patterns compare names exactly, letter case included; the file-name glob of the SFTP
// types serves both, so one matcher keeps to linear time whatever the pattern.
common::sftp::GlobMatcher compile(std::string_view pattern) {
    return common::sftp::GlobMatcher(pattern, common::sftp::GlobMatcher::Case::SENSITIVE);
}

}  // namespace

void GlobRegExpMatching::validate(std::string_view pattern) {
    compile(pattern);
}

bool GlobRegExpMatching::matches(std::string_view pattern, std::string_view name) {
    return compile(pattern).matches(name);
}

std::vector<std::string> GlobRegExpMatching::matchFileNamesWithPattern(
    const std::vector<std::unique_ptr<common::files::AbstractFile>>& files, std::string_view pattern) const {
    const auto matcher = compile(pattern);
    std::vector<std::string> matched;
    for (const auto& file : files)
        if (matcher.matches(file->getName())) matched.push_back(file->getAbsolutePath());
    return matched;
}

}  // namespace client::scp
