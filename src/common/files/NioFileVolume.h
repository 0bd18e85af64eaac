#pragma once
// The figures of the file store holding a file, read afresh on every call.
#include <filesystem>

#include "common/files/FileVolume.h"
#include "common/files/NioFileFactory.h"
#include "platform/FileSystem.h"

namespace common::files {

class NioFileVolume : public FileVolume {
public:
    NioFileVolume(std::filesystem::path path, NioFileFactory factory)
        : path_(std::move(path)), factory_(std::move(factory)) {}

    std::int64_t blockSize() const override;
    std::int64_t underlyingBlockSize() const override { return blockSize(); }
    std::int64_t blocks() const override;
    std::int64_t freeBlocks() const override;
    std::int64_t userFreeBlocks() const override;
    // A hash of the home path when the factory is sandboxed, else of the store's id.
    std::int64_t files() const override { return status().files; }
    std::int64_t freeFiles() const override { return status().freeFiles; }
    std::int64_t userFreeFiles() const override { return status().userFreeFiles; }
    std::int32_t id() const override;
    // 1 for a read-only store.
    std::int64_t flags() const override;
    // One statvfs for them all.
    Figures figures() const override;

private:
    platform::VolumeStatus status() const;
    Figures figuresOf(const platform::VolumeStatus& s) const;

    std::filesystem::path path_;
    NioFileFactory factory_;
};

}  // namespace common::files
