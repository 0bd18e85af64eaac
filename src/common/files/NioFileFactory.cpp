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

std::unique_ptr<AbstractFile> NioFileFactory::getDefaultPath() const {
    return getFile("");
}

}  // namespace common::files
