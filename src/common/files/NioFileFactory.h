#pragma once
// The file factory over the local file system: relative texts resolve against the home
// directory, which is also the sandbox root when the sandbox is on. A value; copies are cheap.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/files/AbstractFileFactory.h"
#include "platform/FileSystem.h"

namespace common::files {

class NioFileFactory : public AbstractFileFactory {
public:
    class NioFileFactoryBuilder {
    public:
        NioFileFactoryBuilder& withHome(std::filesystem::path home);
        // Confines every file of the factory to its home directory.
        NioFileFactoryBuilder& withSandbox(bool sandbox);
        // Without a home, the "user.home" property is the home.
        NioFileFactory build() const;

    private:
        std::optional<std::filesystem::path> home_;
        bool sandbox_ = false;
    };

    std::unique_ptr<AbstractFile> getFile(std::string_view path) const override;
    std::unique_ptr<AbstractFile> getDefaultPath() const override;

    const std::filesystem::path& getHome() const noexcept { return home_; }
    bool isSandbox() const noexcept { return sandbox_; }

    // The sandbox root as every file of the factory checks against it: its canonical path and
    // the directory held open beneath which the kernel resolves. Worked out once, when first
    // asked for after the home exists (none before), and shared by every copy of the factory; a
    // home replaced later is not followed. Throws what platform::realPath throws. Any thread.
    struct SandboxRoot {
        std::filesystem::path canonical;
        std::shared_ptr<const platform::DirectoryDescriptor> directory;
    };
    std::optional<SandboxRoot> sandboxRoot() const;

private:
    NioFileFactory(std::filesystem::path home, bool sandbox)
        : home_(std::move(home)), sandbox_(sandbox), root_(std::make_shared<RootCache>()) {}

    struct RootCache {
        std::mutex mutex;
        std::optional<SandboxRoot> root;  // guarded by mutex
    };

    std::filesystem::path home_;
    bool sandbox_;
    std::shared_ptr<RootCache> root_;
};

using NioFileFactoryBuilder = NioFileFactory::NioFileFactoryBuilder;

}  // namespace common::files
