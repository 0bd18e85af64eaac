#pragma once
// The file factory of a test SFTP server over one local directory: the directory is the home of
// every connection and a sandbox it cannot leave. Clients name files by their absolute paths under
// the directory or by paths relative to it.
#include <filesystem>
#include <memory>

#include "common/files/NioFileFactory.h"
#include "common/policy/FileFactory.h"

namespace test_support {

// Hands every connection the same factory.
class FixedFileFactory : public common::policy::FileFactory {
public:
    explicit FixedFileFactory(std::shared_ptr<common::files::AbstractFileFactory> factory)
        : factory_(std::move(factory)) {}
    std::shared_ptr<common::files::AbstractFileFactory> getFileFactory(common::ssh::Connection&) override {
        return factory_;
    }

private:
    std::shared_ptr<common::files::AbstractFileFactory> factory_;
};

// Every connection served from `root` (taken as it is: make it canonical first when clients are
// to see the paths the file system shows).
inline std::shared_ptr<FixedFileFactory> rootFileFactory(const std::filesystem::path& root, bool sandbox = true) {
    return std::make_shared<FixedFileFactory>(std::make_shared<common::files::NioFileFactory>(
        common::files::NioFileFactory::NioFileFactoryBuilder().withHome(root).withSandbox(sandbox).build()));
}

}  // namespace test_support
