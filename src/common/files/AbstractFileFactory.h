#pragma once
// Resolves path texts to files against a home directory. One factory serves one connection;
// factories are immutable and may be shared between threads.
#include <memory>
#include <string_view>

namespace common::files {

class AbstractFile;

class AbstractFileFactory {
public:
    virtual ~AbstractFileFactory() = default;
    // The text resolved against the home directory; "" is the home itself. Throws
    // common::permissions::PermissionDeniedException when the sandbox refuses the path.
    virtual std::unique_ptr<AbstractFile> getFile(std::string_view path) const = 0;
    virtual std::unique_ptr<AbstractFile> getDefaultPath() const = 0;
};

}  // namespace common::files
