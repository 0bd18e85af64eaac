#pragma once
// The figures of the file store holding a file. A failure to read them is raised as a
// platform::Exception whose cause is the I/O failure.
#include <cstdint>

namespace common::files {

class FileVolume {
public:
    virtual ~FileVolume() = default;
    virtual std::int64_t blockSize() const = 0;
    virtual std::int64_t underlyingBlockSize() const = 0;
    virtual std::int64_t blocks() const = 0;
    virtual std::int64_t freeBlocks() const = 0;
    virtual std::int64_t userFreeBlocks() const = 0;
    // Inode figures; 0 where the store has none to give.
    virtual std::int64_t files() const { return 0; }
    virtual std::int64_t freeFiles() const { return 0; }
    virtual std::int64_t userFreeFiles() const { return 0; }
    virtual std::int32_t id() const = 0;
    virtual std::int64_t flags() const = 0;

    // Every figure from one reading of the store. Each accessor above may read the store afresh,
    // and other processes move its free counts in between, so a reply that puts several figures
    // side by side takes them from here to keep them consistent (free never above total).
    struct Figures {
        std::int64_t blockSize = 0, underlyingBlockSize = 0, blocks = 0, freeBlocks = 0, userFreeBlocks = 0;
        std::int64_t files = 0, freeFiles = 0, userFreeFiles = 0;
        std::int32_t id = 0;
        std::int64_t flags = 0;
    };
    virtual Figures figures() const {
        return {blockSize(), underlyingBlockSize(), blocks(),        freeBlocks(), userFreeBlocks(),
                files(),     freeFiles(),           userFreeFiles(), id(),         flags()};
    }
};

}  // namespace common::files
