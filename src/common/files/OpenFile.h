#pragma once
// A file opened for an SFTP handle. One position is shared by all users; a caller that shares
// it between threads serialises each seek with the read or write that follows.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/util/UnsignedInteger32.h"

namespace common::events {
class Event;
}

namespace common::files {

class AbstractFile;

class OpenFile {
public:
    virtual ~OpenFile() = default;
    // Up to buffer.size() bytes from the position; -1 at the end of the file.
    virtual std::int64_t read(std::span<std::uint8_t> buffer) = 0;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::int64_t getFilePointer() const = 0;
    virtual void seek(std::int64_t position) = 0;
    // A read or write at `position` as one step, which may leave the shared position anywhere;
    // a file that has no such step seeks first. Not for appending.
    virtual std::int64_t readAt(std::int64_t position, std::span<std::uint8_t> buffer) {
        if (getFilePointer() != position) seek(position);
        return read(buffer);
    }
    virtual void writeAt(std::int64_t position, std::span<const std::uint8_t> bytes) {
        if (getFilePointer() != position) seek(position);
        write(bytes);
    }
    virtual void close() = 0;
    virtual void processEvent(common::events::Event& event) const = 0;

    virtual const std::vector<std::uint8_t>& getHandle() const noexcept = 0;
    virtual const common::util::UnsignedInteger32& getFlags() const noexcept = 0;
    virtual const std::optional<common::util::UnsignedInteger32>& getDesiredAccess() const noexcept = 0;
    virtual const AbstractFile& getFile() const noexcept = 0;
    virtual bool isTextMode() const noexcept = 0;
};

}  // namespace common::files
