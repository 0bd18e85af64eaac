#include "common/files/NioFileFactory.h"

#include "common/files/NioFile.h"
#include "platform/Properties.h"

namespace common::files {

NioFileFactory::NioFileFactoryBuilder& NioFileFactory::NioFileFactoryBuilder::withHome(std::filesystem::path home) {
    home_ = std::move(home);
    return *this;
}

NioFileFactory::NioFileFactoryBuilder& NioFileFactory::NioFileFactoryBuilder::withSandbox(bool sandbox) {
    sandbox_ = sandbox;
    return *this;
}

NioFileFactory NioFileFactory::NioFileFactoryBuilder::build() const {
    std::filesystem::path home =
        home_ ? *home_ : std::filesystem::path(platform::SystemProperties::get("user.home", ""));
    return NioFileFactory(std::move(home), sandbox_);
}

std::unique_ptr<AbstractFile> NioFileFactory::getFile(std::string_view path) const {
    return std::make_unique<NioFile>(std::string(path), *this, home_, sandbox_);
}

std::optional<NioFileFactory::SandboxRoot> NioFileFactory::sandboxRoot() const {
    {
        std::lock_guard lock(root_->mutex);
        if (root_->root) return root_->root;
    }
    // Looked up with the lock let go; two threads that race both find the same directory.
    const std::filesystem::path home = std::filesystem::absolute(home_).lexically_normal();
    if (!platform::fileStatus(home, true)) return std::nullopt;
    SandboxRoot found{platform::realPath(home), nullptr};
    found.directory =
        std::make_shared<const platform::DirectoryDescriptor>(platform::DirectoryDescriptor::open(found.canonical));
    std::lock_guard lock(root_->mutex);
    if (!root_->root) {
        platform::confineBeneath(found.canonical, found.directory);
        root_->root = std::move(found);
    }
    return root_->root;
}

std::unique_ptr<AbstractFile> NioFileFactory::getDefaultPath() const {
    return getFile("");
}

}  // namespace common::files
