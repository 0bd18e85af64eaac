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
};

}  // namespace common::files
