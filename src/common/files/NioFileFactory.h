#pragma once
// The file factory over the local file system: relative texts resolve against the home
// directory, which is also the sandbox root when the sandbox is on. A value; copies are cheap.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/files/AbstractFileFactory.h"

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

private:
    NioFileFactory(std::filesystem::path home, bool sandbox) : home_(std::move(home)), sandbox_(sandbox) {}

    std::filesystem::path home_;
    bool sandbox_;
};

using NioFileFactoryBuilder = NioFileFactory::NioFileFactoryBuilder;

}  // namespace common::files
