#include "common/files/NioFileVolume.h"

#include "common/files/TextHash.h"
#include "platform/FileSystem.h"

namespace common::files {

platform::VolumeStatus NioFileVolume::status() const {
    try {
        return platform::volumeStatus(path_);
    } catch (const platform::IOException& e) {
        throw platform::Exception(e.what(), std::current_exception());
    }
}

std::int64_t NioFileVolume::blockSize() const {
    return status().blockSize;
}

std::int64_t NioFileVolume::blocks() const {
    auto s = status();
    return s.blockSize ? s.totalBytes / s.blockSize : 0;
}

std::int64_t NioFileVolume::freeBlocks() const {
    auto s = status();
    return s.blockSize ? s.freeBytes / s.blockSize : 0;
}

std::int64_t NioFileVolume::userFreeBlocks() const {
    auto s = status();
    return s.blockSize ? s.userFreeBytes / s.blockSize : 0;
}

std::int32_t NioFileVolume::id() const {
    if (factory_.isSandbox()) return textHash(factory_.getHome().lexically_normal().string());
    auto fsid = status().id;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(fsid ^ (fsid >> 32)));
}

std::int64_t NioFileVolume::flags() const {
    return status().readOnly ? 1 : 0;
}

}  // namespace common::files
