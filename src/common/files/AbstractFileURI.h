#pragma once
// A validated "abfs" URI: scheme "abfs", an authority naming a registered file system, a
// non-empty path, and neither query nor fragment. An immutable value.
#include <string>
#include <string_view>

namespace common::files {

class AbstractFileURI {
public:
    // Validates, then keeps the authority and the path.
    explicit AbstractFileURI(std::string_view uri);

    // Throws platform::IllegalArgumentException naming the first rule the URI breaks.
    static void validate(std::string_view uri);

    const std::string& getAuthority() const noexcept { return authority_; }
    const std::string& getPath() const noexcept { return path_; }

private:
    std::string authority_;
    std::string path_;
};

}  // namespace common::files
