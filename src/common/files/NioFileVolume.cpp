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

NioFileVolume::Figures NioFileVolume::figuresOf(const platform::VolumeStatus& s) const {
    Figures f;
    f.blockSize = s.blockSize;
    f.underlyingBlockSize = s.blockSize;
    f.blocks = s.blockSize ? s.totalBytes / s.blockSize : 0;
    f.freeBlocks = s.blockSize ? s.freeBytes / s.blockSize : 0;
    f.userFreeBlocks = s.blockSize ? s.userFreeBytes / s.blockSize : 0;
    f.files = s.files;
    f.freeFiles = s.freeFiles;
    f.userFreeFiles = s.userFreeFiles;
    if (factory_.isSandbox()) {
        f.id = textHash(factory_.getHome().lexically_normal().string());
    } else {
        f.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.id ^ (s.id >> 32)));
    }
    f.flags = s.readOnly ? 1 : 0;
    return f;
}

NioFileVolume::Figures NioFileVolume::figures() const {
    return figuresOf(status());
}

std::int64_t NioFileVolume::blockSize() const {
    return status().blockSize;
}

std::int64_t NioFileVolume::blocks() const {
    return figuresOf(status()).blocks;
}

std::int64_t NioFileVolume::freeBlocks() const {
    return figuresOf(status()).freeBlocks;
}

std::int64_t NioFileVolume::userFreeBlocks() const {
    return figuresOf(status()).userFreeBlocks;
}

std::int32_t NioFileVolume::id() const {
    // A sandbox's identifier needs no reading of the store.
    if (factory_.isSandbox()) return textHash(factory_.getHome().lexically_normal().string());
    return figuresOf(status()).id;
}

std::int64_t NioFileVolume::flags() const {
    return status().readOnly ? 1 : 0;
}

}  // namespace common::files
